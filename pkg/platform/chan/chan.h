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
// Unbounded channels and held wake-ups. A channel made with capacity
// kUnbounded buffers without limit; Append puts values into it without
// waiting. A thread that appends for many readers (a broadcaster's run loop)
// can hold back the wake-ups it owes them with a WakeHold and hand them out
// later, one at a time, between its other work:
//
//   WakeHold held;               // this thread's Appends now hold their wake-ups
//   stream.Append(values);       // a blocked RecvAll has the values already
//   ...
//   if (!held.Empty()) held.WakeOne();
//
// A receiver that was given values but not woken yet is no longer blocked on
// the channel, so the values appended meanwhile go into the buffer and it
// takes them with its next receive: one wake-up carries everything that
// queued up since. A thread never blocks in Select while it holds wake-ups:
// it wakes them all first.
//
// Each channel has a lock of its own, held only to move the values of one
// case. Select takes the locks of all its channels in one fixed order (by
// address), so selects over overlapping channels never deadlock; the first
// operation that completes one of a blocked Select's cases claims that
// Select (an atomic), so its cases parked on other channels complete no
// more.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pkg/platform/sync/mutex.h"

namespace diskmon {

// The value carried by signal-only channels (context Done, timers' ticks are
// time points).
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// The capacity of a channel that buffers without limit.
inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

namespace chan_internal {

// One blocked Select call. The first channel operation that completes one of
// its cases claims it (fired), moves the values, then wakes it.
struct Waiter {
  std::atomic<int> fired{-1};  // index of the case that completed
  sync::Mutex mu;
  sync::CondVar cv;
  bool woken GUARDED_BY(mu) = false;
};

// A Select case parked on a channel. `slot` points at the receiver's
// destination (T*, optional ok flag) or at the sender's value (T*); for a
// batch case (`all`), at the receiver's std::vector<T> or at the sender's
// Offer<T>.
struct Parked {
  Waiter* waiter;
  int index;
  void* slot;
  bool* ok;
  bool all = false;
};

// The values a blocked SendAll still offers; `sent` counts those taken.
template <class T>
struct Offer {
  std::span<T> values;
  size_t* sent;
  T& Next() { return values[(*sent)++]; }
  bool Empty() const { return *sent == values.size(); }
};

// Makes p's case the one its Select completes: true for the first claim of
// that Select only (its other cases may be parked on other channels, whose
// locks the caller does not hold).
inline bool Claim(const Parked& p) {
  int none = -1;
  return p.waiter->fired.compare_exchange_strong(none, p.index, std::memory_order_acq_rel);
}

// Wakes the Select of a claimed case once its values have moved. The wake
// itself waits until the caller has released the channel locks
// (FlushWakes), so the woken Select does not at once block on them; it
// cannot return before that, as it waits for the wake.
void Wake(const Parked& p);
// Wakes the Selects claimed by this thread. Call with no channel lock held.
void FlushWakes();
// Hands the Selects claimed by this thread to its WakeHold when it has one,
// else wakes them. Call with no channel lock held.
void HoldWakes();
// Wakes everything this thread's WakeHold holds; called before the thread
// blocks.
void ReleaseHeld();

// Type-erased case interface used by Select. Every call holds the lock of
// the case's channel.
class CaseBase {
 public:
  // The lock of the case's channel.
  virtual std::mutex& Mu() = 0;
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
  std::mutex mu;  // guards the rest
  std::deque<T> buf;
  std::deque<Parked> recvq;  // blocked receivers
  std::deque<Parked> sendq;  // blocked senders
  bool closed = false;
  std::function<void()> onDrained;  // see Chan::OnDrained

  // Runs onDrained once the buffer is empty.
  void DrainedLocked() {
    if (!onDrained || !buf.empty()) return;
    std::function<void()> f = std::move(onDrained);
    onDrained = nullptr;
    f();
  }
};

inline void Erase(std::deque<Parked>& q, Waiter* w) {
  std::erase_if(q, [w](const Parked& p) { return p.waiter == w; });
}

// Pops entries off the front of q until one is claimed; entries of Selects
// that completed elsewhere are dropped on the way.
inline std::optional<Parked> PopClaimed(std::deque<Parked>& q) {
  while (!q.empty()) {
    Parked p = q.front();
    q.pop_front();
    if (Claim(p)) return p;
  }
  return std::nullopt;
}

// Hands v to the claimed receiver p and wakes it.
template <class T>
void GiveTo(const Parked& p, T&& v) {
  if (p.all) {
    static_cast<std::vector<T>*>(p.slot)->push_back(std::move(v));
  } else if (p.slot) {
    *static_cast<T*>(p.slot) = std::move(v);
  }
  if (p.ok) *p.ok = true;
  Wake(p);
}

// Takes one value from the claimed sender p (which has one left) and wakes
// it: any progress completes a SendAll.
template <class T>
T TakeFrom(const Parked& p) {
  T v = p.all ? std::move(static_cast<Offer<T>*>(p.slot)->Next())
              : std::move(*static_cast<T*>(p.slot));
  Wake(p);
  return v;
}

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  using value_type = T;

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

  // Puts the values in order into the channel without waiting: to blocked
  // receivers first, the rest into the buffer. The channel must have room
  // for all of them (one made with kUnbounded always has) and must not be
  // closed. The wake-up of a receiver that this completes goes to the
  // calling thread's WakeHold when it has one.
  void Append(std::span<const T> values) const;

  // Runs f once every buffered value has been received: at once (on this
  // thread) when the buffer is empty now, else on the thread whose receive
  // takes the last buffered value, with the channel's lock held, so f must
  // only signal (no channel operation, no lock that is held across one).
  // A later call replaces an f that has not run.
  void OnDrained(std::function<void()> f) const;

  size_t Cap() const { return s_->cap; }
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }

  // The receivers blocked on the channel now.
  size_t ReceiversWaitingForTest() const {
    std::lock_guard lock(s_->mu);
    size_t n = 0;
    for (const chan_internal::Parked& p : s_->recvq) {
      n += p.waiter->fired.load(std::memory_order_acquire) == -1 ? 1 : 0;
    }
    return n;
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <class U>
  friend class RecvCase;
  template <class U>
  friend class SendCase;
  template <class U>
  friend class RecvAllCase;
  template <class U>
  friend class SendAllCase;

  std::shared_ptr<chan_internal::State<T>> s_;
};

template <class T>
class RecvCase final : public chan_internal::CaseBase {
 public:
  RecvCase(Chan<T> c, T* out, bool* ok) : s_(c.s_), out_(out), ok_(ok) {}

  std::mutex& Mu() override { return s_->mu; }
  bool TryNow() override {
    using namespace chan_internal;
    State<T>& s = *s_;
    if (!s.buf.empty()) {
      Deliver(std::move(s.buf.front()), true);
      s.buf.pop_front();
      // A blocked sender can now move a value into the buffer.
      if (std::optional<Parked> p = PopClaimed(s.sendq)) s.buf.push_back(TakeFrom<T>(*p));
      s.DrainedLocked();
      return true;
    }
    if (std::optional<Parked> p = PopClaimed(s.sendq)) {
      Deliver(TakeFrom<T>(*p), true);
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

  std::mutex& Mu() override { return s_->mu; }
  bool TryNow() override {
    using namespace chan_internal;
    State<T>& s = *s_;
    assert(!s.closed && "send on closed channel");
    if (s.closed) std::abort();
    if (std::optional<Parked> p = PopClaimed(s.recvq)) {
      GiveTo(*p, std::move(v_));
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

// Receives every value ready at once; see "Batches" above.
template <class T>
class RecvAllCase final : public chan_internal::CaseBase {
 public:
  RecvAllCase(Chan<T> c, std::vector<T>* out, bool* ok) : s_(c.s_), out_(out), ok_(ok) {}

  std::mutex& Mu() override { return s_->mu; }
  bool TryNow() override {
    using namespace chan_internal;
    State<T>& s = *s_;
    const size_t before = out_->size();
    const bool buffered = !s.buf.empty();
    while (!s.buf.empty()) {
      out_->push_back(std::move(s.buf.front()));
      s.buf.pop_front();
    }
    if (buffered) s.DrainedLocked();
    while (std::optional<Parked> p = PopClaimed(s.sendq)) {
      if (p->all) {
        auto* offer = static_cast<Offer<T>*>(p->slot);
        while (!offer->Empty()) out_->push_back(std::move(offer->Next()));
        Wake(*p);
      } else {
        out_->push_back(TakeFrom<T>(*p));
      }
    }
    if (out_->size() > before) {
      if (ok_) *ok_ = true;
      return true;
    }
    if (s.closed) {
      if (ok_) *ok_ = false;
      return true;
    }
    return false;
  }
  void Park(chan_internal::Waiter* w, int index) override {
    s_->recvq.push_back({w, index, out_, ok_, true});
  }
  void Unpark(chan_internal::Waiter* w) override { chan_internal::Erase(s_->recvq, w); }

 private:
  std::shared_ptr<chan_internal::State<T>> s_;
  std::vector<T>* out_;
  bool* ok_;
};

// Sends values from the front of a span until at least one was taken; see
// "Batches" above.
template <class T>
class SendAllCase final : public chan_internal::CaseBase {
 public:
  SendAllCase(Chan<T> c, std::span<T> values, size_t* sent) : s_(c.s_), offer_{values, sent} {
    *sent = 0;
  }

  std::mutex& Mu() override { return s_->mu; }
  bool TryNow() override {
    using namespace chan_internal;
    State<T>& s = *s_;
    assert(!s.closed && "send on closed channel");
    if (s.closed) std::abort();
    if (offer_.values.empty()) return true;
    // Blocked receivers first (the buffer is empty while any exist), then
    // the room in the buffer.
    while (!offer_.Empty()) {
      std::optional<Parked> p = PopClaimed(s.recvq);
      if (!p) break;
      if (p->all) {
        auto* out = static_cast<std::vector<T>*>(p->slot);
        while (!offer_.Empty()) out->push_back(std::move(offer_.Next()));
        if (p->ok) *p->ok = true;
        Wake(*p);
      } else {
        GiveTo(*p, std::move(offer_.Next()));
      }
    }
    while (!offer_.Empty() && s.buf.size() < s.cap) s.buf.push_back(std::move(offer_.Next()));
    return *offer_.sent > 0;
  }
  void Park(chan_internal::Waiter* w, int index) override {
    s_->sendq.push_back({w, index, &offer_, nullptr, true});
  }
  void Unpark(chan_internal::Waiter* w) override { chan_internal::Erase(s_->sendq, w); }

 private:
  std::shared_ptr<chan_internal::State<T>> s_;
  chan_internal::Offer<T> offer_;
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

// A batch receive case: appends every ready value to *out; ok may be null.
template <class T>
RecvAllCase<T> RecvAll(const Chan<T>& c, std::vector<T>* out, bool* ok = nullptr) {
  return RecvAllCase<T>(c, out, ok);
}

// A batch send case: moves values from the front of `values`; *sent tells
// how many once the case has won. An empty span completes at once.
template <class T>
SendAllCase<T> SendAll(const Chan<T>& c, std::span<T> values, size_t* sent) {
  return SendAllCase<T>(c, values, sent);
}

// Holds back the wake-ups that Append on this thread owes to receivers
// (see "Unbounded channels and held wake-ups" above). One hold per thread at
// a time; it lives on the thread that made it and is used only there.
class WakeHold {
 public:
  WakeHold();
  // Wakes everything still held.
  ~WakeHold();
  WakeHold(const WakeHold&) = delete;
  WakeHold& operator=(const WakeHold&) = delete;

  bool Empty() const { return held_.empty(); }
  size_t Size() const { return held_.size(); }
  // Wakes the receiver held longest. Call with no channel lock held.
  void WakeOne();
  // Wakes every receiver held, longest held first.
  void WakeAll();

 private:
  friend void chan_internal::HoldWakes();
  std::deque<chan_internal::Waiter*> held_;
};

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
  State<T>& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  // Buffered values stay for later receives; blocked receivers only exist
  // when the buffer is empty, so they all see the end.
  while (std::optional<Parked> p = PopClaimed(s.recvq)) {
    if (p->slot && !p->all) *static_cast<T*>(p->slot) = T{};
    if (p->ok) *p->ok = false;
    Wake(*p);
  }
  for (const Parked& p : s.sendq) {
    const bool blocked = p.waiter->fired.load(std::memory_order_acquire) == -1;
    assert(!blocked && "close of channel with a blocked sender");
    if (blocked) std::abort();
  }
  lock.unlock();
  FlushWakes();
}

template <class T>
void Chan<T>::Append(std::span<const T> values) const {
  using namespace chan_internal;
  State<T>& s = *s_;
  {
    std::lock_guard lock(s.mu);
    assert(!s.closed && "append to closed channel");
    if (s.closed) std::abort();
    size_t i = 0;
    while (i < values.size()) {
      std::optional<Parked> p = PopClaimed(s.recvq);
      if (!p) break;
      if (p->all) {
        auto* out = static_cast<std::vector<T>*>(p->slot);
        out->insert(out->end(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
        i = values.size();
        if (p->ok) *p->ok = true;
        Wake(*p);
      } else {
        GiveTo(*p, T(values[i++]));
      }
    }
    const size_t rest = values.size() - i;
    assert(s.cap - s.buf.size() >= rest && "append beyond the capacity");
    if (s.cap - s.buf.size() < rest) std::abort();
    s.buf.insert(s.buf.end(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
  }
  HoldWakes();
}

template <class T>
void Chan<T>::OnDrained(std::function<void()> f) const {
  chan_internal::State<T>& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (!s.buf.empty()) {
      s.onDrained = std::move(f);
      return;
    }
    s.onDrained = nullptr;
  }
  f();
}

}  // namespace diskmon
