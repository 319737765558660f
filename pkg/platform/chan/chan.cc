#include "pkg/platform/chan/chan.h"

#include <random>

namespace diskmon::chan_internal {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

namespace {

// Select's fairness needs a cheap random start; one engine per thread.
int RandomStart(int n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<int>(rng() % static_cast<unsigned>(n));
}

}  // namespace

int SelectImpl(CaseBase* const* cases, int n, bool block) {
  std::unique_lock lock(Mu());
  const int start = n > 1 ? RandomStart(n) : 0;
  for (int k = 0; k < n; ++k) {
    int i = (start + k) % n;
    if (cases[i]->TryNow()) return i;
  }
  if (!block) return -1;

  Waiter w;
  for (int i = 0; i < n; ++i) cases[i]->Park(&w, i);
  w.cv.wait(lock, [&] { return w.fired != -1; });
  for (int i = 0; i < n; ++i) {
    if (i != w.fired) cases[i]->Unpark(&w);
  }
  return w.fired;
}

}  // namespace diskmon::chan_internal
