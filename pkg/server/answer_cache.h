// The answers of /v1/cs and /v1/health without filters, built once per change
// of the records and shared read-only by every request until the next one.
//
//   answerCache cache(encoders);
//   cache.Update(records);                 // by the task that watches the records
//   auto body = cache.Answer(answerCache::kHealth);   // on a request's thread
//   if (body) body->Serve(req, resp);      // null: no records held
//
// An answer is encoded by the first request that asks for it after the
// records changed. A request that comes while another one encodes it takes
// the answer made before (of the records before), whole, and does not wait;
// only when there is none does it wait for that encoding. Answers of
// records that have been replaced twice are let go.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/monitor/cs.h"
#include "pkg/platform/http/shared_body.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::server {

using csList = std::vector<std::shared_ptr<const monitor::CS>>;

class answerCache {
 public:
  enum Kind { kCSList, kHealth, kKinds };
  // Encodes the answer of one kind from records.
  using Encoder = std::function<std::string(const csList&)>;

  explicit answerCache(std::array<Encoder, kKinds> encoders) : encoders_(std::move(encoders)) {}
  answerCache(const answerCache&) = delete;
  answerCache& operator=(const answerCache&) = delete;

  // Holds cses from now on unless they are the records held already, the
  // same in the same order; true when they were not (the answers will be
  // encoded again). The list held already, given again, is told apart
  // without looking at its records.
  bool Update(std::shared_ptr<const csList> cses);
  bool Update(csList cses) { return Update(std::make_shared<const csList>(std::move(cses))); }
  // Holds no records any more: Answer gives null until the next Update.
  void Clear();
  // The records held, or null.
  std::shared_ptr<const csList> Records() const;

  // The answer of kind for the records held, or null when none are held.
  std::shared_ptr<const http::SharedBody> Answer(Kind kind);

  // Called with the kind each time an answer is encoded; set before use.
  std::function<void(Kind)> encodedHookForTest;
  // Called with the kind when a request waits for another one's encoding.
  std::function<void(Kind)> waitingHookForTest;

 private:
  struct slot {
    enum State : int { kNone, kMaking, kReady };
    std::atomic<int> state{kNone};
    std::shared_ptr<const http::SharedBody> body;  // set once, before state becomes kReady
  };
  struct snapshot {
    explicit snapshot(std::shared_ptr<const csList> c) : cses(std::move(c)) {}
    const std::shared_ptr<const csList> cses;
    std::array<slot, kKinds> slots;
  };

  std::shared_ptr<const http::SharedBody> encode(Kind kind, const csList& cses);

  // Constant after construction.
  const std::array<Encoder, kKinds> encoders_;

  mutable sync::Mutex mu_;  // held only to read or swap the members below
  std::shared_ptr<snapshot> current_ GUARDED_BY(mu_);
  // The answer of each kind made last, of these records or of the ones just
  // before: kept to answer requests while the answer of new records is
  // encoded, and let go when the records change again without a request
  // for it (an idle service keeps no answer for long).
  std::array<std::shared_ptr<const http::SharedBody>, kKinds> last_ GUARDED_BY(mu_);
};

}  // namespace diskmon::server
