/*
 * Turns the service's account of its disk checks into a text listing for the terminal. The
 * command's action passes its flags to explainHealths, which fetches and decodes the answer
 * through getExplanations and hands the disks to printExplanations. That one filters, sorts and
 * formats them with the helpers in the unnamed namespace. A failure at any step is returned at
 * once, before anything is written. No state is shared between calls: the disks are moved from
 * step to step.
 */
#include "cmd/dravik-disks-monitor/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cmd/dravik-disks-monitor/app.h"
#include "cmd/dravik-disks-monitor/health.h"
#include "cmd/dravik-disks-monitor/http_get.h"

namespace diskmon::cmd {

namespace {

constexpr std::string_view kHealthPath = "/v1/health";

// The metric keys whose values are seconds.
bool inSeconds(std::string_view metric) {
  return metric == "cs_op_time" || metric == "disk_read_time" || metric == "disk_write_time";
}

// A number as a person reads it: whole numbers without a fraction, others
// to four significant digits.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 70 gives "70" and 0.11349 gives "0.1135"; from 1e15 on, whole numbers too take the short form,
  // as in "1e+15".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{:.4g}", v);
}

std::string number(const std::optional<double>& v) { return v ? number(*v) : "n/a"; }

// "disk_read_time 0.113 s: ok below 0.05, fatal at 0.2", "scsi_failures 3:
// limit 70", "smart_device_enabled 1".
std::string inputText(const ExplainedInput& in) {
  std::string out = in.Metric + " " + number(in.Value);
  if (in.Value && inSeconds(in.Metric)) out += " s";
  if (in.Ok || in.Fatal) {
    // Ok above Fatal means that low values are the bad ones: Ok 100 and Fatal 20 give "ok above
    // 100, fatal at 20". With only one of the two present the text says "below" and shows the
    // other as n/a.
    const bool above = in.Ok && in.Fatal && *in.Ok > *in.Fatal;
    out += fmt::format(": ok {} {}, fatal at {}", above ? "above" : "below", number(in.Ok),
                       number(in.Fatal));
  } else if (in.Limit) {
    out += ": limit " + number(*in.Limit);
  }
  return out;
}

std::string checkLine(const ExplainedCheck& c) {
  std::string out = "  " + c.Checker + ": ";
  // Without a health the inputs are left out, but printExplanations still lists the metrics in
  // Missing.
  if (!c.Health) return out + (c.Lost ? "lost (judged before, no input now)" : "not judged");
  out += number(*c.Health);
  if (!c.Inputs.empty()) {
    out += " (";
    for (size_t i = 0; i < c.Inputs.size(); ++i) {
      if (i > 0) out += "; ";
      out += inputText(c.Inputs[i]);
    }
    out += ")";
  }
  return out;
}

bool anyLost(const ExplainedDevice& d) {
  return std::any_of(d.Checks.begin(), d.Checks.end(), [](const auto& c) { return c.Lost; });
}

// Shown without --all: below 1, of unknown health, or with a lost checker.
bool wanted(const ExplainedDevice& d) { return !(d.Health && *d.Health >= 1) || anyLost(d); }

// The health to sort by: a missing or NaN one before all others.
double sortHealth(const ExplainedDevice& d) {
  // NaN must not reach the comparison in the sort: it compares false with everything, which breaks
  // the strict weak ordering std::stable_sort requires.
  return d.Health && !std::isnan(*d.Health) ? *d.Health : -INFINITY;
}

}  // namespace

Result<std::string> explainURL(std::string_view address, std::optional<int64_t> id) {
  // The address is read as the health command reads it.
  Result<std::string> health = healthURL(address);
  if (!health) return Fail(health.error());
  std::string url = *health;
  // Cuts the health path off the end, if it is there, so that the explain path can take its place.
  url.resize(url.size() - (url.ends_with(kHealthPath) ? kHealthPath.size() : 0));
  url += "/v1/explain";
  // An id of 0 is still sent, as "?id=0"; only an empty optional asks for all.
  if (id) url += fmt::format("?id={}", *id);
  return url;
}

Result<std::vector<ExplainedDevice>> getExplanations(const Context& ctx, const std::string& address,
                                                     std::optional<int64_t> id) {
  Result<std::string> url = explainURL(address, id);
  if (!url) return Fail(url.error());
  auto body = httpGet(ctx, *url);
  if (!body) return Fail(body.error());
  return decodeExplanations(std::move(*body));
}

Error printExplanations(std::vector<ExplainedDevice> devices, bool all, io::Writer& out) {
  // Counted before the filter, to tell an empty answer from one whose disks were all filtered out.
  const size_t total = devices.size();
  // A NaN health stays in the list, since NaN >= 1 is false and wanted negates that test.
  if (!all) std::erase_if(devices, [](const ExplainedDevice& d) { return !wanted(d); });
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    const double ha = sortHealth(a), hb = sortHealth(b);
    // Two disks without a usable health both have -INFINITY here, so they compare equal and fall
    // through to CS ID and disk.
    if (ha != hb) return ha < hb;
    if (a.CSID != b.CSID) return a.CSID < b.CSID;
    return a.Device < b.Device;
  });
  std::string text;
  if (total == 0) {
    text = "The service has explained no disk yet.\n";
  } else if (devices.empty()) {
    text =
        fmt::format("All {} disks have health 1 and no lost checker (--all shows them).\n", total);
  }
  for (const ExplainedDevice& d : devices) {
    if (&d != &devices.front()) text += "\n";
    text += fmt::format("CS {}, node {}, disk {}: health {}\n", d.CSID, d.Node, d.Device,
                        number(d.Health));
    // Gathered over all checks of the disk, so that the missing metrics form one line after the
    // check lines, each with its checker in parentheses.
    std::string missing;
    for (const ExplainedCheck& c : d.Checks) {
      text += checkLine(c) + "\n";
      for (const std::string& m : c.Missing) {
        missing += fmt::format("{}{} ({})", missing.empty() ? "" : ", ", m, c.Checker);
      }
    }
    if (!missing.empty()) text += "  missing: " + missing + "\n";
  }
  // The whole listing goes out in one Write, whose error becomes the result.
  return out.Write(text);
}

Error explainHealths(const Context& ctx, const std::string& address, std::optional<int64_t> id,
                     bool all, io::Writer& out) {
  auto devices = getExplanations(ctx, address, id);
  if (!devices) return devices.error();
  // A stop requested while the answer came in: the listing is not wanted.
  if (Error err = ctx.Err()) return err;
  return printExplanations(std::move(*devices), all, out);
}

cli::Command explainCommand() {
  return {
      .name = "explain",
      .usage = "explain each disk's health: the checks, their inputs and thresholds",
      .flags = {cli::Flag::Text("monitor.address", "127.0.0.1:9988",
                                "address on which disk monitor API listen"),
                cli::Flag::Integer(
                    "id", 0, "explain only the disks of this CS ID (all CSes when not given)"),
                cli::Flag::Switch("all", false,
                                  "show every disk, not only those below health 1 or with a lost "
                                  "checker")},
      .action = exitOnError([](cli::CommandContext& c) -> Error {
        std::optional<int64_t> id;
        // The flag's default of 0 can't stand for "not given", so IsSet decides whether an id is
        // passed on.
        if (c.IsSet("id")) id = c.Int("id");
        Error err =
            explainHealths(c.Context(), c.String("monitor.address"), id, c.Bool("all"), c.Stdout());
        // Any error counts as a stop once the context has ended, because an aborted fetch may
        // report an error of its own.
        if (err && c.Context().Err()) return {};  // a requested stop
        return err;
      }),
  };
}

}  // namespace diskmon::cmd
