#include "pkg/promext/body_pool.h"

#include <utility>

namespace diskmon::promext {
namespace {

constexpr size_t kMinKeptBytes = 4096;

}  // namespace

std::string BodyPool::Take() {
  sync::MutexLock lock(mu_);
  if (kept_.empty()) return std::string();
  std::string b = std::move(kept_.back());
  kept_.pop_back();
  bytes_ -= b.capacity();
  return b;
}

void BodyPool::Give(std::string&& body) {
  std::string b = std::move(body);
  const size_t cap = b.capacity();
  // Too large to keep, or too small to be worth keeping: freed here,
  // outside the lock.
  if (cap > maxBufferBytes_ || cap < kMinKeptBytes) return;
  b.clear();
  sync::MutexLock lock(mu_);
  if (kept_.size() >= maxBuffers_ || bytes_ + cap > maxTotalBytes_) return;
  bytes_ += cap;
  kept_.push_back(std::move(b));
}

size_t BodyPool::Buffers() const {
  sync::MutexLock lock(mu_);
  return kept_.size();
}

size_t BodyPool::Bytes() const {
  sync::MutexLock lock(mu_);
  return bytes_;
}

BodyPool& AnswerBodies() {
  static BodyPool* pool =
      new BodyPool(8, size_t{16} << 20, size_t{64} << 20);  // lives as long as the process
  return *pool;
}

}  // namespace diskmon::promext
