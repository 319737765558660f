/*
 * Metric families are turned into text by appending to one string, which no helper clears.
 * SerializeText writes a header per family and hands each metric to appendMetric, which picks the
 * sample lines for the family's type; appendSample then builds each line from name, labels, value
 * and timestamp. The header and sample-start functions are also public, so a caller can build
 * matching text piece by piece. Names are written as given; only help texts and label values are
 * escaped.
 */
#include "pkg/platform/metrics/text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>

#include "pkg/platform/strconv/strconv.h"

namespace diskmon::metrics {
namespace {

// Works in one pass over the input, so a backslash it adds is never escaped again. The text a"b
// becomes a\"b in a label value but stays a"b in a help text, which isn't quoted.
void appendEscaped(std::string& out, std::string_view s, bool escape_quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += escape_quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

// "{a="1",b="x"}" with an optional extra label last; nothing without labels.
void appendLabels(std::string& out, const std::vector<prometheus::ClientMetric::Label>& labels,
                  std::string_view extra_name, std::string_view extra_value) {
  // A metric without labels still needs braces when there is an extra one, as in a histogram's
  // {le="1"}.
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto label = [&](std::string_view n, std::string_view v) {
    // The flag is shared by the metric's own labels and the extra one, so the comma is right even
    // when the extra label is the only one.
    if (!first) out += ',';
    first = false;
    out += n;
    out += "=\"";
    appendEscaped(out, v, true);
    out += '"';
  };
  for (const auto& l : labels) label(l.name, l.value);
  if (!extra_name.empty()) label(extra_name, extra_value);
  out += '}';
}

// A value to print: a float in its shortest form, or an exact count.
struct Value {
  double f = 0;
  // Kept apart from f because a double holds integers exactly only up to 2^53: 9007199254740993
  // would print as 9007199254740992.
  std::uint64_t count = 0;
  bool is_count = false;
};
Value num(double v) { return Value{.f = v}; }
Value count(std::uint64_t v) { return Value{.count = v, .is_count = true}; }

// One sample line: name+suffix, the metric's labels plus an optional extra
// one, the value and the timestamp if set.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const prometheus::ClientMetric& m, std::string_view extra_name,
                  std::string_view extra_value, Value value) {
  out += name;
  out += suffix;
  appendLabels(out, m.label, extra_name, extra_value);
  out += ' ';
  if (value.is_count) {
    fmt::format_to(std::back_inserter(out), "{}", value.count);
  } else {
    strconv::AppendFloatG(out, value.f);
  }
  // Zero stands for "no timestamp", so a metric stamped exactly 0 prints without one.
  if (m.timestamp_ms != 0) fmt::format_to(std::back_inserter(out), " {}", m.timestamp_ms);
  out += '\n';
}

void appendMetric(std::string& out, const prometheus::MetricFamily& f,
                  const prometheus::ClientMetric& m) {
  switch (f.type) {
    case prometheus::MetricType::Counter:
      appendSample(out, f.name, "", m, "", "", num(m.counter.value));
      break;
    case prometheus::MetricType::Gauge:
      appendSample(out, f.name, "", m, "", "", num(m.gauge.value));
      break;
    case prometheus::MetricType::Untyped:
      appendSample(out, f.name, "", m, "", "", num(m.untyped.value));
      break;
    case prometheus::MetricType::Summary:
      // Each quantile becomes its own line under the plain family name, for example
      // name{quantile="0.5"} 3, after the metric's own labels.
      for (const auto& q : m.summary.quantile) {
        appendSample(out, f.name, "", m, "quantile", strconv::FormatFloatG(q.quantile),
                     num(q.value));
      }
      appendSample(out, f.name, "_sum", m, "", "", num(m.summary.sample_sum));
      appendSample(out, f.name, "_count", m, "", "", count(m.summary.sample_count));
      break;
    case prometheus::MetricType::Histogram: {
      bool has_inf = false;
      for (const auto& b : m.histogram.bucket) {
        // isinf is also true for negative infinity, which doesn't close the histogram, hence the
        // sign check.
        if (std::isinf(b.upper_bound) && b.upper_bound > 0) has_inf = true;
        appendSample(out, f.name, "_bucket", m, "le", strconv::FormatFloatG(b.upper_bound),
                     count(b.cumulative_count));
      }
      // Every observation is at most +Inf, so this bucket equals the sample count: buckets le="1"
      // with 3 and le="5" with 7, and a sample count of 9, gain le="+Inf" with 9.
      if (!has_inf) {
        appendSample(out, f.name, "_bucket", m, "le", "+Inf", count(m.histogram.sample_count));
      }
      appendSample(out, f.name, "_sum", m, "", "", num(m.histogram.sample_sum));
      appendSample(out, f.name, "_count", m, "", "", count(m.histogram.sample_count));
      break;
    }
  }
}

}  // namespace

std::string_view MetricTypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    // Leaves the switch for the shared return below, which also covers a value that matches none
    // of the cases.
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                        prometheus::MetricType type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += MetricTypeName(type);
  out += '\n';
}

// Gives the same bytes as appendSample up to the value when there is no suffix or extra label; the
// caller appends the value and the line feed.
void AppendSampleStart(std::string& out, std::string_view name,
                       const std::vector<prometheus::ClientMetric::Label>& labels) {
  out += name;
  appendLabels(out, labels, "", "");
  out += ' ';
}

std::string SerializeText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const prometheus::MetricFamily& f : families) {
    // Skipped before the header is written, so a family without metrics leaves no HELP or TYPE
    // lines behind.
    if (f.metric.empty()) continue;
    AppendFamilyHeader(out, f.name, f.help, f.type);
    for (const prometheus::ClientMetric& m : f.metric) appendMetric(out, f, m);
  }
  return out;
}

}  // namespace diskmon::metrics
