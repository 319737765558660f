/*
 * Sets the flag first, then wakes the poll under the mutex that Detach takes to clear the handle.
 */
#include "pkg/platform/curl/multi_waker.h"

#include <curl/curl.h>

namespace diskmon::curl {

void MultiWaker::Fire() {
  fired_.store(true);
  sync::MutexLock lock(mu_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void MultiWaker::Detach() {
  sync::MutexLock lock(mu_);
  multi_ = nullptr;
}

}  // namespace diskmon::curl
