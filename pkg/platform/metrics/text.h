// The Prometheus text exposition format, version 0.0.4.
//
// For every family that has metrics:
//
//   # HELP name help text
//   # TYPE name gauge
//   name{label="value",other="x"} 42
//
// Help texts escape backslash and line feed; label values also escape the
// double quote. Labels appear in the order the metric lists them. Values use
// the shortest form that reads back exactly ("NaN", "+Inf", "-Inf" for the
// special values). A summary adds a "quantile" label per quantile line and
// writes name_sum and name_count; a histogram writes name_bucket lines with
// an "le" label (ending with le="+Inf", added when missing), name_sum and
// name_count. Counts print as integers. A metric with a timestamp gets it
// after the value, in milliseconds.
#pragma once

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <string>
#include <string_view>
#include <vector>

namespace diskmon::metrics {

// The content type of SerializeText's output, for the HTTP answer.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The families in the order given, as text exposition.
std::string SerializeText(const std::vector<prometheus::MetricFamily>& families);

// "# HELP name help\n# TYPE name type\n": the lines that open a family.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                        prometheus::MetricType type);

// The start of a sample line up to its value: the name and, when there are
// any, the labels in the order given ("name{a=\"1\",b=\"x\"} ").
void AppendSampleStart(std::string& out, std::string_view name,
                       const std::vector<prometheus::ClientMetric::Label>& labels);

// "counter", "gauge", "summary", "untyped" or "histogram".
std::string_view MetricTypeName(prometheus::MetricType type);

}  // namespace diskmon::metrics
