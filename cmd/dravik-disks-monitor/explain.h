// The "explain" command: why each disk of a running service has the health
// it has. Fetches http://<monitor.address>/v1/explain (the address as for
// the health command; with --id the one CS) and prints one block per disk,
// lowest health first:
//
//   CS 7, node 6ba7b810-9dad-11d1-80b4-00c04fd430c8, disk sda: health 0.42
//     Slow Disk Checker: 0.58 (disk_read_time 0.113 s: ok below 0.05, fatal at 0.2)
//     SMART Checker: lost (judged before, no input now)
//     Slow CS checker: 0.72 (cs_op_time 0.105 s: ok below 0.03, fatal at 0.3)
//     missing: disk_write_time (Slow Disk Checker), smart_device_enabled (SMART Checker)
//
// Without --all only the disks below health 1 or with a lost checker are
// shown, and a line says so when there are none. Failures are those of the
// health command: the HTTP client's error, naming the URL, or the decoder's,
// whatever the status code; nothing is printed then. SIGINT or SIGTERM
// aborts the fetch, and the command ends with status 0 without printing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/cli/app.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::cmd {

// One input of a check, as /v1/explain gives it; a number that is absent or
// null is none.
struct ExplainedInput {
  std::string Metric;
  std::optional<double> Value;
  std::optional<double> Ok;
  std::optional<double> Fatal;
  std::optional<double> Limit;
};

struct ExplainedCheck {
  std::string Checker;
  std::optional<double> Health;  // none: the checker did not judge the disk
  std::vector<ExplainedInput> Inputs;
  std::vector<std::string> Missing;
  bool Lost = false;
};

// One disk of /v1/explain.
struct ExplainedDevice {
  int64_t CSID = 0;
  std::string Node;
  std::string Device;
  std::optional<double> Health;
  std::string Updated;
  std::vector<ExplainedCheck> Checks;
};

cli::Command explainCommand();

// The URL of the explanations of the service at address (host:port or
// http://host:port, as healthURL takes it), of CS id when one is given.
Result<std::string> explainURL(std::string_view address, std::optional<int64_t> id);

// Decodes the body of /v1/explain: one JSON value, a list of disks or null
// (none), with nothing but white space around it. Keys are matched without
// regard to ASCII letter case, other keys are ignored (their values must be
// well-formed JSON too), and a key that is absent or null leaves its field
// empty. Numbers may be one of the texts "NaN", "+Inf" and "-Inf". Anything
// else fails with an error that starts with "decoding explanations: " and
// says what was wrong and where:
//   decoding explanations: expected a list of disks, found an object
//   decoding explanations: disk 0: check 1: "Health": expected a number, found "high"
Result<std::vector<ExplainedDevice>> decodeExplanations(std::string body);

// The disks of http://<address>/v1/explain[?id=<id>], in the order the
// service gave them. Fails with the HTTP client's error or the decoder's.
Result<std::vector<ExplainedDevice>> getExplanations(const Context& ctx, const std::string& address,
                                                     std::optional<int64_t> id);

// Prints the blocks of the disks, lowest health first (a missing or NaN
// health first of all; then by CS ID and disk), separated by empty lines;
// without all only those below health 1 or with a lost checker.
Error printExplanations(std::vector<ExplainedDevice> devices, bool all, io::Writer& out);

// The command's action: fetch, then print. On failure, and when ctx ends
// before the answer is in, nothing is printed.
Error explainHealths(const Context& ctx, const std::string& address, std::optional<int64_t> id,
                     bool all, io::Writer& out);

}  // namespace diskmon::cmd
