// Receive buffers for answer bodies, kept between requests.
//
//   std::string body = bodies.Take();      // empty, with room when one was kept
//   ... receive into body, decode it ...
//   bodies.Give(std::move(body));          // kept for a later Take, or freed
//
// A scrape receives a score of answers of much the same sizes every few
// seconds; growing a fresh buffer for each costs a copy per doubling and a
// page fault per page. The pool keeps a few buffers instead, within bounds:
// at most maxBuffers of them, none larger than maxBufferBytes (a buffer
// that grew past it for one huge answer is freed, so it does not stay
// resident), and at most maxTotalBytes together. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/platform/sync/mutex.h"

namespace diskmon::promext {

class BodyPool {
 public:
  BodyPool(size_t maxBuffers, size_t maxBufferBytes, size_t maxTotalBytes)
      : maxBuffers_(maxBuffers), maxBufferBytes_(maxBufferBytes), maxTotalBytes_(maxTotalBytes) {}

  // An empty buffer: the one given back last, or a new one.
  std::string Take();
  // Keeps body (emptied) for a later Take when the bounds allow, else frees
  // it. Buffers of less than a page are not worth keeping.
  void Give(std::string&& body);

  // The buffers kept and their capacity in all.
  size_t Buffers() const;
  size_t Bytes() const;

 private:
  const size_t maxBuffers_;
  const size_t maxBufferBytes_;
  const size_t maxTotalBytes_;
  mutable sync::Mutex mu_;
  std::vector<std::string> kept_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

// The pool the Prometheus client receives answers into and that decoded
// query results give their bodies back to: eight buffers (at most one per
// answer a scrape has in flight; a transfer takes one only once the answer
// arrives, so fewer are in use at once) of up to 16 MiB, 64 MiB in all.
BodyPool& AnswerBodies();

}  // namespace diskmon::promext
