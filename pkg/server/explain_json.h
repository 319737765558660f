// The answer of /v1/explain: why each disk has the health it has.
//
//   std::string body = encodeExplanations(*set);            // every device
//   std::string some = encodeExplanations(*set, filter);    // the CSes filter selects
//
// A JSON list, one object per device, sorted by CS ID, then device name,
// followed by a newline; null when there is no device:
//
//   [{"CSID":7,"Node":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Device":"sda",
//     "Health":0.42,"Updated":"2026-12-16T21:02:12.5+03:00",
//     "Checks":[{"Checker":"Slow Disk Checker","Health":0.42,
//                "Inputs":[{"Metric":"disk_read_time","Value":0.113,"Ok":0.05,"Fatal":0.2}],
//                "Missing":["disk_write_time"],"Lost":false}, ...]}, ...]
//
// Node is the node's UUID; Health of the device is the value of its gauge
// diskmon_cs_disk_health, Health of a check the checker's value before
// clamping, or null when the checker did not judge the device; Updated is the
// time of the scrape (RFC 3339 in the service's zone, as last_scrape of
// /v1/cs). An input carries "Ok" and "Fatal" (a pair of thresholds),
// "Limit" (a count held against a limit) or neither (a value held against no
// threshold). "Lost" is true when the checker judged the device before, in
// the service's life, and could not now for lack of input. Empty lists are
// null; NaN and the infinities are the strings "NaN", "+Inf" and "-Inf"; the
// rest as /v1/cs writes it (compact, UTF-8).
//
// The answer without a filter is encoded once per change of the
// explanations and shared by every request (explainAnswer below).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/analyzer/explain/explanation.h"
#include "pkg/platform/http/shared_body.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/server/cs_filter.h"

namespace diskmon::server {

// The answer for every device of set.
std::string encodeExplanations(const analyzer::explain::Set& set);
// The answer for the devices of the CSes that filter selects: a CS with any
// of its IDs or on any of its nodes (every CS when it names none).
std::string encodeExplanations(const analyzer::explain::Set& set, const CSFilter& filter);
// The number of devices of the CSes that filter selects.
size_t selectedDevices(const analyzer::explain::Set& set, const CSFilter& filter);

// The unfiltered answer of the latest explanations, encoded once per change
// and shared read-only by every request until the next one.
//
// The first request for a set encodes its answer. A request that comes while
// another one encodes it takes the answer made before (of the set before),
// whole, and does not wait; only when there is none does it wait for that
// encoding. Trim lets go of an answer once its set is no longer the latest,
// so that a service nobody asks keeps no answer for long.
class explainAnswer {
 public:
  using Set = analyzer::explain::Set;

  explainAnswer() = default;
  explainAnswer(const explainAnswer&) = delete;
  explainAnswer& operator=(const explainAnswer&) = delete;

  // The answer for set (not null).
  std::shared_ptr<const http::SharedBody> Answer(const std::shared_ptr<const Set>& set);
  // The answer made last, of whichever set, or null.
  std::shared_ptr<const http::SharedBody> Ready() const;
  // Lets go of the answer made last unless it is latest's (all of it when
  // latest is null).
  void Trim(const std::shared_ptr<const Set>& latest);

  // Called each time an answer is encoded; set before use.
  std::function<void()> encodedHookForTest;
  // Called when a request waits for another one's encoding.
  std::function<void()> waitingHookForTest;

 private:
  mutable sync::Mutex mu_;  // held only to read or change the members below
  sync::CondVar encoded_;   // an encoding has ended
  std::shared_ptr<const Set> readySet_ GUARDED_BY(mu_);  // the set of ready_
  std::shared_ptr<const http::SharedBody> ready_ GUARDED_BY(mu_);
  std::vector<const Set*> making_ GUARDED_BY(mu_);  // the sets being encoded now
};

}  // namespace diskmon::server
