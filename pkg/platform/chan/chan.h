// Go-style channels and select.
//
// Chan<T> is a handle (cheap to copy, all copies share one channel) to a FIFO
// of capacity >= 0. Capacity 0 is a hand-off: a send completes only when a
// receiver takes the value. Close() ends the channel: pending and later
// receives drain the buffer and then report "closed" (ok == false); sending on
// a closed channel is a programming error and aborts.
//
// Select waits for the first ready case among receives and sends:
//
//   int v;
//   bool ok;
//   switch (Select(Recv(values, &v, &ok), Send(out, 42), Recv(ctx.Done()))) {
//     case 0: ...  // v holds a value (or ok == false: values is closed)
//     case 1: ...  // 42 was delivered
//     case 2: ...  // ctx ended
//   }
//
// Semantics follow Go: a value is never lost or delivered twice; a send case
// that does not win did not deliver; when several cases are ready, one of
// them is chosen at random. TrySelect returns -1 at once when no case is
// ready (Go's default case).
//
// All channels share one process-wide mutex. Every operation holds it only to
// move one value, so contention stays low, and select over several channels
// needs no lock ordering.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace diskmon {

// The value carried by signal-only channels (context Done, timers' ticks are
// time points).
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace chan_internal {

std::mutex& Mu();

// One blocked Select call. Guarded by Mu().
struct Waiter {
  std::condition_variable cv;
  int fired = -1;  // index of the case that completed
};

// A Select case parked on a channel. `slot` points at the receiver's
// destination (T*, optional ok flag) or at the sender's value (T*).
struct Parked {
  Waiter* waiter;
  int index;
  void* slot;
  bool* ok;
};

// Removes entries of waiters that already fired from the front of q.
inline void DropFired(std::deque<Parked>& q) {
  while (!q.empty() && q.front().waiter->fired != -1) q.pop_front();
}

inline void Fire(const Parked& p) {
  p.waiter->fired = p.index;
  p.waiter->cv.notify_one();
}

// Type-erased case interface used by Select. All calls hold Mu().
class CaseBase {
 public:
  // Completes the case now if it can.
  virtual bool TryNow() = 0;
  virtual void Park(Waiter* w, int index) = 0;
  virtual void Unpark(Waiter* w) = 0;

 protected:
  ~CaseBase() = default;
};

int SelectImpl(CaseBase* const* cases, int n, bool block);

template <class T>
struct State {
  explicit State(size_t cap) : cap(cap) {}
  const size_t cap;
  std::deque<T> buf;
  std::deque<Parked> recvq;  // blocked receivers
  std::deque<Parked> sendq;  // blocked senders
  bool closed = false;
};

inline void Erase(std::deque<Parked>& q, Waiter* w) {
  std::erase_if(q, [w](const Parked& p) { return p.waiter == w; });
}

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  // A channel with the given capacity (0 = hand-off).
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<chan_internal::State<T>>(capacity)) {}

  // Blocks until the value is delivered.
  void Send(T v) const;
  // Blocks until a value arrives; nullopt when the channel is closed and empty.
  std::optional<T> Recv() const;
  // Non-blocking forms.
  bool TrySend(T v) const;
  std::optional<T> TryRecv() const;

  // Wakes every blocked receiver. Idempotent.
  void Close() const;

  size_t Cap() const { return s_->cap; }
  size_t Len() const {
    std::lock_guard lock(chan_internal::Mu());
    return s_->buf.size();
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <class U>
  friend class RecvCase;
  template <class U>
  friend class SendCase;

  std::shared_ptr<chan_internal::State<T>> s_;
};

template <class T>
class RecvCase final : public chan_internal::CaseBase {
 public:
  RecvCase(Chan<T> c, T* out, bool* ok) : s_(c.s_), out_(out), ok_(ok) {}

  bool TryNow() override {
    using namespace chan_internal;
    State<T>& s = *s_;
    DropFired(s.sendq);
    if (!s.buf.empty()) {
      Deliver(std::move(s.buf.front()), true);
      s.buf.pop_front();
      // A blocked sender can now move its value into the buffer.
      if (!s.sendq.empty()) {
        Parked p = s.sendq.front();
        s.sendq.pop_front();
        s.buf.push_back(std::move(*static_cast<T*>(p.slot)));
        Fire(p);
      }
      return true;
    }
    if (!s.sendq.empty()) {
      Parked p = s.sendq.front();
      s.sendq.pop_front();
      Deliver(std::move(*static_cast<T*>(p.slot)), true);
      Fire(p);
      return true;
    }
    if (s.closed) {
      if (out_) *out_ = T{};
      if (ok_) *ok_ = false;
      return true;
    }
    return false;
  }
  void Park(chan_internal::Waiter* w, int index) override {
    s_->recvq.push_back({w, index, out_, ok_});
  }
  void Unpark(chan_internal::Waiter* w) override { chan_internal::Erase(s_->recvq, w); }

 private:
  void Deliver(T&& v, bool ok) {
    if (out_) *out_ = std::move(v);
    if (ok_) *ok_ = ok;
  }

  std::shared_ptr<chan_internal::State<T>> s_;
  T* out_;
  bool* ok_;
};

template <class T>
class SendCase final : public chan_internal::CaseBase {
 public:
  SendCase(Chan<T> c, T v) : s_(c.s_), v_(std::move(v)) {}

  bool TryNow() override {
    using namespace chan_internal;
    State<T>& s = *s_;
    assert(!s.closed && "send on closed channel");
    if (s.closed) std::abort();
    DropFired(s.recvq);
    if (!s.recvq.empty()) {
      Parked p = s.recvq.front();
      s.recvq.pop_front();
      if (p.slot) *static_cast<T*>(p.slot) = std::move(v_);
      if (p.ok) *p.ok = true;
      Fire(p);
      return true;
    }
    if (s.buf.size() < s.cap) {
      s.buf.push_back(std::move(v_));
      return true;
    }
    return false;
  }
  void Park(chan_internal::Waiter* w, int index) override {
    s_->sendq.push_back({w, index, &v_, nullptr});
  }
  void Unpark(chan_internal::Waiter* w) override { chan_internal::Erase(s_->sendq, w); }

 private:
  std::shared_ptr<chan_internal::State<T>> s_;
  T v_;
};

// A receive case; out and ok may be null when the value or the flag is not
// wanted.
template <class T>
RecvCase<T> Recv(const Chan<T>& c, T* out = nullptr, bool* ok = nullptr) {
  return RecvCase<T>(c, out, ok);
}

template <class T, class V>
SendCase<T> Send(const Chan<T>& c, V&& v) {
  return SendCase<T>(c, T(std::forward<V>(v)));
}

// Blocks until one case completes; returns its index (argument order).
template <class... Cases>
int Select(Cases&&... cases) {
  chan_internal::CaseBase* all[] = {&cases...};
  return chan_internal::SelectImpl(all, sizeof...(Cases), true);
}

// Like Select, but returns -1 at once when no case is ready.
template <class... Cases>
int TrySelect(Cases&&... cases) {
  chan_internal::CaseBase* all[] = {&cases...};
  return chan_internal::SelectImpl(all, sizeof...(Cases), false);
}

template <class T>
void Chan<T>::Send(T v) const {
  Select(SendCase<T>(*this, std::move(v)));
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  T v{};
  bool ok = false;
  Select(RecvCase<T>(*this, &v, &ok));
  if (!ok) return std::nullopt;
  return v;
}

template <class T>
bool Chan<T>::TrySend(T v) const {
  return TrySelect(SendCase<T>(*this, std::move(v))) == 0;
}

template <class T>
std::optional<T> Chan<T>::TryRecv() const {
  T v{};
  bool ok = false;
  if (TrySelect(RecvCase<T>(*this, &v, &ok)) != 0 || !ok) return std::nullopt;
  return v;
}

template <class T>
void Chan<T>::Close() const {
  using namespace chan_internal;
  std::lock_guard lock(Mu());
  State<T>& s = *s_;
  if (s.closed) return;
  s.closed = true;
  // Buffered values stay for later receives; blocked receivers only exist
  // when the buffer is empty, so they all see the end.
  for (const Parked& p : s.recvq) {
    if (p.waiter->fired != -1) continue;
    if (p.slot) *static_cast<T*>(p.slot) = T{};
    if (p.ok) *p.ok = false;
    Fire(p);
  }
  s.recvq.clear();
  for (const Parked& p : s.sendq) {
    assert(p.waiter->fired != -1 && "close of channel with a blocked sender");
    if (p.waiter->fired == -1) std::abort();
  }
}

}  // namespace diskmon
