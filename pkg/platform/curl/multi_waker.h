// MultiWaker: ends the wait of a libcurl multi handle when a context ends.
//
//   auto waker = std::make_shared<curl::MultiWaker>(multi);
//   std::function<bool()> unregister = ctx.AfterFunc([waker] { waker->Fire(); });
//   while (!done && !waker->Fired()) curl_multi_poll(multi, ...);
//   unregister();
//   waker->Detach();  // before the multi handle is cleaned up
//
// Fire may run on any thread, also while or after the transfer ends; once
// Detach returned, it no longer touches the multi handle. The handle is
// taken as void* (curl's CURLM) so that this header needs no curl header.
#pragma once

#include <atomic>

#include "pkg/platform/sync/mutex.h"

namespace diskmon::curl {

class MultiWaker {
 public:
  explicit MultiWaker(void* multi) : multi_(multi) {}

  // Marks the waker fired and wakes the multi handle's poll.
  void Fire();
  bool Fired() const { return fired_.load(); }
  // Forgets the multi handle; later Fire calls only mark the waker.
  void Detach();

 private:
  std::atomic<bool> fired_{false};
  sync::Mutex mu_;
  void* multi_ GUARDED_BY(mu_);
};

}  // namespace diskmon::curl
