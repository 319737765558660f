#include "pkg/server/answer_cache.h"

namespace diskmon::server {

bool answerCache::Update(std::shared_ptr<const csList> cses) {
  std::shared_ptr<snapshot> old;
  {
    sync::MutexLock lock(mu_);
    if (current_ && (current_->cses == cses || *current_->cses == *cses)) return false;
  }
  auto fresh = std::make_shared<snapshot>(std::move(cses));
  std::array<std::shared_ptr<const http::SharedBody>, kKinds> stale;
  {
    sync::MutexLock lock(mu_);
    old = std::exchange(current_, std::move(fresh));
    // An answer made before the records now replaced was asked for by
    // nobody since: it bridges no encoding any more, so its bytes go.
    for (int k = 0; k < kKinds; ++k) {
      const bool ofOld = old &&
                         old->slots[k].state.load(std::memory_order_acquire) == slot::kReady &&
                         old->slots[k].body == last_[k];
      if (!ofOld) stale[k] = std::exchange(last_[k], nullptr);
    }
  }
  return true;  // old and stale go here, outside the lock
}

void answerCache::Clear() {
  std::shared_ptr<snapshot> old;
  sync::MutexLock lock(mu_);
  old = std::exchange(current_, nullptr);
  last_ = {};
}

std::shared_ptr<const csList> answerCache::Records() const {
  sync::MutexLock lock(mu_);
  return current_ ? current_->cses : nullptr;
}

std::shared_ptr<const http::SharedBody> answerCache::Answer(Kind kind) {
  std::shared_ptr<snapshot> snap;
  {
    sync::MutexLock lock(mu_);
    snap = current_;
  }
  if (!snap) return nullptr;
  slot& s = snap->slots[kind];
  while (true) {
    int state = s.state.load(std::memory_order_acquire);
    if (state == slot::kReady) return s.body;
    if (state == slot::kNone) {
      if (!s.state.compare_exchange_strong(state, slot::kMaking, std::memory_order_acq_rel)) {
        continue;
      }
      try {
        s.body = encode(kind, *snap->cses);
      } catch (...) {
        // A request that waits for this encoding tries again itself.
        s.state.store(slot::kNone, std::memory_order_release);
        s.state.notify_all();
        throw;
      }
      s.state.store(slot::kReady, std::memory_order_release);
      s.state.notify_all();
      sync::MutexLock lock(mu_);
      // A slower request for older records must not replace a newer answer.
      if (current_ == snap) last_[kind] = s.body;
      return s.body;
    }
    // Another request encodes it now.
    {
      sync::MutexLock lock(mu_);
      if (last_[kind]) return last_[kind];
    }
    // No answer made before: wait for that encoding rather than make
    // another copy of tens of megabytes beside it (every handler thread
    // would, at the first requests after a quiet spell).
    if (waitingHookForTest) waitingHookForTest(kind);
    s.state.wait(slot::kMaking, std::memory_order_acquire);
  }
}

std::shared_ptr<const http::SharedBody> answerCache::encode(Kind kind, const csList& cses) {
  auto body = std::make_shared<const http::SharedBody>(encoders_[kind](cses));
  if (encodedHookForTest) encodedHookForTest(kind);
  return body;
}

}  // namespace diskmon::server
