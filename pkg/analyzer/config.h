// The analyzer configuration: the thresholds that turn latencies, SCSI
// failure counts and SMART attributes into health values.
//
// The record, AnalyzersConfig, starts from built-in defaults and is overlaid
// with the YAML file the service is given; together with the SMART
// attribute table it resolves to it makes one immutable Rules value:
//
//   Result<std::shared_ptr<const Rules>> rules =
//       readAnalyzersConfig("/etc/disks-monitor/analyzers.yml");
//   if (!rules) return rules.error();
//   double ok = (*rules)->analyzersConfig.SlowCS.Latency.Ok;
//
// The file's format (every key optional):
//
//   SMART:
//     attributes:
//       5: {name: Reallocated Sectors Count, weight: 2, limit: 70}
//   Slow Disk:
//     HDD: {latency: {ok: 0.02, fatal: 0.1}}
//     SSD: {latency: {ok: 0.002, fatal: 0.1}}
//   Slow CS:
//     latency: {ok: 0.03, fatal: 0.3}
//   SCSI Failures: {weight: 4, limit: 70}
//
// Decoding rules: a key left out keeps its default; a key given replaces it,
// also with 0; a key given with an empty value sets 0, or zeroes every value
// of a section; unknown keys are ignored at any level (and reported to the
// caller, who warns about them: a misspelt key would otherwise change
// nothing without a word); a value of the wrong kind (a text or a quoted
// number where a number is expected, NaN or an infinity, a non-integer
// attribute ID, a list where a mapping is expected) and a key given twice in
// one mapping fail the decoding. An attribute entry is decoded from nothing: a weight or limit it
// leaves out is 0. Its name is descriptive and never copied into the table.
//
// Two checks follow the decoding: an attribute ID that is not a row of the
// built-in SMART table (smart_disk_checker.h) is refused, and so is a
// latency pair whose ok equals its fatal (the health line through them would
// be undefined). An ok above its fatal is allowed: the line then rises with
// the latency.
//
// Reading changes nothing but what it returns: the rules in force are those
// their holder (the Analyzer) was given last.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/error/error.h"

namespace diskmon::analyzer {

// The latency (mean seconds per request) at which a health is exactly 1
// (Ok) and exactly 0 (Fatal).
struct latencyThresholds {
  double Ok = 0;
  double Fatal = 0;
  friend bool operator==(const latencyThresholds&, const latencyThresholds&) = default;
};

// The health of latency x on the straight line through (t.Ok, 1) and
// (t.Fatal, 0): x * (-1 / (Fatal - Ok)) + Fatal / (Fatal - Ok), in that
// order. Above 1 below Ok, below 0 beyond Fatal.
double latencyLine(double x, const latencyThresholds& t);

// One entry under "SMART" > "attributes".
struct smartAttributeConfig {
  std::string Name;
  double Weight = 0;
  double Limit = 0;
  friend bool operator==(const smartAttributeConfig&, const smartAttributeConfig&) = default;
};

struct AnalyzersConfig {
  struct smartSection {
    std::map<int, smartAttributeConfig> Attributes;
    friend bool operator==(const smartSection&, const smartSection&) = default;
  };
  struct diskSection {
    latencyThresholds Latency;
    friend bool operator==(const diskSection&, const diskSection&) = default;
  };
  struct slowDiskSection {
    diskSection HDD;
    diskSection SSD;
    friend bool operator==(const slowDiskSection&, const slowDiskSection&) = default;
  };
  struct slowCSSection {
    latencyThresholds Latency;
    friend bool operator==(const slowCSSection&, const slowCSSection&) = default;
  };
  // Weight: health percentage points lost per failure; Limit: most points
  // the failures can take away.
  struct scsiSection {
    double Weight = 0;
    double Limit = 0;
    friend bool operator==(const scsiSection&, const scsiSection&) = default;
  };

  smartSection SMART;        // "SMART"
  slowDiskSection SlowDisk;  // "Slow Disk"
  slowCSSection SlowCS;      // "Slow CS"
  scsiSection SCSIFailures;  // "SCSI Failures"
  friend bool operator==(const AnalyzersConfig&, const AnalyzersConfig&) = default;
};

// The record with the built-in defaults: HDD 0.02/0.1, SSD 0.002/0.1,
// CS 0.03/0.3, SCSI weight 4 and limit 70, no attribute entries.
AnalyzersConfig defaultAnalyzersConfig();

// Writes the built-in defaults into c, leaving its attribute entries alone.
void setDefaults(AnalyzersConfig& c);

// Sets Weight and Limit of the row of table of each attribute entry of c;
// names are not copied, and an entry without a row is skipped
// (decodeAnalyzersConfig refuses such entries).
void setSMARTAttributes(std::map<int, attribute>& table, const AnalyzersConfig& c);

// The analysis rules: the thresholds and the SMART table the checkers judge
// by. One immutable value, shared by whoever judges with it; a change of the
// rules is a new value.
struct Rules {
  // The thresholds: the defaults overlaid with the file.
  AnalyzersConfig analyzersConfig;
  // The built-in rows with the attribute entries of analyzersConfig applied
  // (setSMARTAttributes): only their Weight and Limit differ.
  std::map<int, attribute> smartAttributes;
};

// The rules of config: its thresholds and the table it resolves to.
std::shared_ptr<const Rules> NewRules(AnalyzersConfig config);

// The rules of the built-in defaults.
std::shared_ptr<const Rules> DefaultRules();

// A key the record does not know; it is ignored.
struct unknownKey {
  std::string key;
  std::string path;  // of the mapping that holds it: "Slow CS > latency", or "document"
  int line = 0;      // 1-based; 0 when unknown
  friend bool operator==(const unknownKey&, const unknownKey&) = default;
};

// Decodes text over the built-in defaults by the rules above. Errors:
// "failed to unmarshal: <decoder's text>" for YAML that does not parse, a
// value of the wrong kind (NaN and infinities included: thresholds are
// finite numbers) or a key given twice in one mapping; the texts of the two
// checks above otherwise. On success the keys the record does not know are
// stored in *unknown, in the file's order, when unknown is not null.
Result<AnalyzersConfig> decodeAnalyzersConfig(std::string_view text,
                                              std::vector<unknownKey>* unknown = nullptr);

// Reads the file at path and gives the rules it sets: its text decoded
// over the defaults (decodeAnalyzersConfig) and the built-in SMART rows with
// its attribute entries applied. Errors: "failed to read <path>: <system
// error text>", or those of decodeAnalyzersConfig. The ignored keys go to
// *unknown as with decodeAnalyzersConfig.
Result<std::shared_ptr<const Rules>> readAnalyzersConfig(
    const std::string& path, std::vector<unknownKey>* unknown = nullptr);

}  // namespace diskmon::analyzer
