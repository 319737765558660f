#include "pkg/platform/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "pkg/platform/sync/mutex.h"

namespace diskmon::log {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

bool isTerminal(const io::Writer* w) {
  const auto* fd = dynamic_cast<const io::FdWriter*>(w);
  return fd != nullptr && ::isatty(fd->Fd()) == 1;
}

// Sorted by key with unique keys: fields that a record can carry as they
// are.
bool sortedUnique(std::initializer_list<Field> fields) {
  return std::adjacent_find(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
           return a.key >= b.key;
         }) == fields.end();
}

}  // namespace

// What one open Batch has gathered.
struct PendingRecords {
  std::shared_ptr<Logger::Core> core;
  std::string buf;  // whole records
  std::size_t records = 0;
  PendingRecords* outer = nullptr;  // the Batch opened before on this thread
};

namespace {

// The innermost open Batch of this thread.
thread_local PendingRecords* innermost = nullptr;

}  // namespace

class Logger::Core {
 public:
  explicit Core(Options o)
      : now_(std::move(o.now)),
        start_(now_ ? now_() : zoneClock_.Now()),
        level_(o.level),
        formatter_(o.formatter ? std::move(o.formatter) : std::make_shared<TextFormatter>()),
        output_(o.output ? std::move(o.output) : std::make_shared<io::FdWriter>(STDERR_FILENO)),
        terminal_(isTerminal(output_.get())),
        errorOutput_(o.errorOutput ? std::move(o.errorOutput)
                                   : std::make_shared<io::FdWriter>(STDERR_FILENO)) {}

  bool enabled(Level level) const { return level <= level_.load(std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }

  void setFormatter(std::shared_ptr<const Formatter> f) {
    if (!f) f = std::make_shared<TextFormatter>();
    sync::MutexLock lock(mu_);
    formatter_ = std::move(f);
  }

  void setOutput(std::shared_ptr<io::Writer> w) {
    if (!w) w = std::make_shared<io::FdWriter>(STDERR_FILENO);
    sync::MutexLock lock(mu_);
    terminal_ = isTerminal(w.get());
    output_ = std::move(w);
  }

  void write(Level level, std::string_view msg, std::span<const Field> fields,
             std::span<const Field> recordFields) {
    PendingRecords* pending = gathering();
    sync::MutexLock lock(mu_);
    Entry e;
    e.time = now_ ? now_() : zoneClock_.Now();
    e.level = level;
    e.message = msg;
    e.fields = fields;
    e.recordFields = recordFields;
    e.terminal = terminal_;
    e.secondsSinceStart =
        std::chrono::duration_cast<std::chrono::seconds>(e.time.instant - start_.instant).count();
    if (pending == nullptr) {
      buf_.clear();
      formatter_->Format(e, buf_);
      writeLocked(buf_, 1, e.time.instant);
      return;
    }
    formatter_->Format(e, pending->buf);
    ++pending->records;
    if (pending->buf.size() >= Batch::kBatchBytes) flushLocked(*pending);
  }

  // Hands over what p gathered.
  void flush(PendingRecords& p) {
    if (p.records == 0) return;
    sync::MutexLock lock(mu_);
    flushLocked(p);
  }

  // Hands over what this thread's open Batches of this core gathered.
  void flushThread() {
    for (PendingRecords* p = innermost; p != nullptr; p = p->outer) {
      if (p->core.get() == this) flush(*p);
    }
  }

  // The open Batch of this core on this thread, if any.
  PendingRecords* gathering() const {
    for (PendingRecords* p = innermost; p != nullptr; p = p->outer) {
      if (p->core.get() == this) return p;
    }
    return nullptr;
  }

 private:
  void flushLocked(PendingRecords& p) REQUIRES(mu_) {
    writeLocked(p.buf, p.records, nowLocked().instant);
    p.buf.clear();
    p.records = 0;
  }

  Timestamp nowLocked() REQUIRES(mu_) { return now_ ? now_() : zoneClock_.Now(); }

  // Writes data, which holds the given number of whole records, to the
  // output. While earlier records wait, data waits behind them, and the
  // waiting records are written when a try is due.
  void writeLocked(std::string_view data, std::size_t records, TimePoint now) REQUIRES(mu_) {
    if (waiting_.empty()) {
      diskmon::Error err = output_->Write(data);
      if (!err) return;
      keepLocked(data, records);
      failedLocked(err, now);
      return;
    }
    keepLocked(data, records);
    // A clock set back counts as time passed.
    if (now >= lastTry_ && now - lastTry_ < kLogRetryInterval) return;
    if (diskmon::Error err = writeWaitingLocked()) failedLocked(err, now);
  }

  // Adds records to the waiting ones; beyond the limits the oldest go.
  void keepLocked(std::string_view data, std::size_t records) REQUIRES(mu_) {
    // What could never wait is lost alone.
    if (data.size() > kLogWaitingBytes) {
      lost_ += records;
      return;
    }
    waiting_.push_back({std::string(data), records});
    waitingRecords_ += records;
    waitingBytes_ += data.size();
    while (!waiting_.empty() &&
           (waitingRecords_ > kLogWaitingRecords || waitingBytes_ > kLogWaitingBytes)) {
      lost_ += waiting_.front().records;
      waitingRecords_ -= waiting_.front().records;
      waitingBytes_ -= waiting_.front().data.size();
      waiting_.pop_front();
    }
  }

  // Writes the waiting records in order, up to the first failure.
  diskmon::Error writeWaitingLocked() REQUIRES(mu_) {
    while (!waiting_.empty()) {
      if (diskmon::Error err = output_->Write(waiting_.front().data)) return err;
      waitingRecords_ -= waiting_.front().records;
      waitingBytes_ -= waiting_.front().data.size();
      waiting_.pop_front();
    }
    return {};
  }

  // Notes a failed try, and reports it unless a report was made within the
  // last kLogReportInterval.
  void failedLocked(const diskmon::Error& err, TimePoint now) REQUIRES(mu_) {
    lastTry_ = now;
    if (reported_ && now >= lastReport_ && now - lastReport_ < kLogReportInterval) return;
    reported_ = true;
    lastReport_ = now;
    std::string line = fmt::format("Failed to write to log, {} ({} lines lost, {} waiting)\n",
                                   err.Text(), lost_, waitingRecords_);
    lost_ = 0;
    (void)errorOutput_->Write(line);
  }

  // A record that waits for a try.
  struct waitingRecord {
    std::string data;  // whole records
    std::size_t records;
  };

  // Constant after construction.
  const std::function<Timestamp()> now_;  // null: zoneClock_

  sync::Mutex mu_;
  // After construction, which reads the clock once.
  CachedZoneClock zoneClock_ GUARDED_BY(mu_);

  // Constant after construction.
  const Timestamp start_;

  std::atomic<Level> level_;

  std::shared_ptr<const Formatter> formatter_ GUARDED_BY(mu_);
  std::shared_ptr<io::Writer> output_ GUARDED_BY(mu_);
  bool terminal_ GUARDED_BY(mu_);
  std::shared_ptr<io::Writer> errorOutput_ GUARDED_BY(mu_);
  std::string buf_ GUARDED_BY(mu_);  // reused for every record written alone

  // The records that the output failed to take, oldest first, and the
  // state of tries and reports.
  std::deque<waitingRecord> waiting_ GUARDED_BY(mu_);
  std::size_t waitingRecords_ GUARDED_BY(mu_) = 0;
  std::size_t waitingBytes_ GUARDED_BY(mu_) = 0;
  TimePoint lastTry_ GUARDED_BY(mu_){};     // of the last failed try
  bool reported_ GUARDED_BY(mu_) = false;   // a failure was reported
  TimePoint lastReport_ GUARDED_BY(mu_){};  // when
  std::uint64_t lost_ GUARDED_BY(mu_) = 0;  // records dropped since the last report
};

Logger::Logger(Options options)
    : core_(std::make_shared<Core>(std::move(options))),
      fields_(std::make_shared<const std::vector<Field>>()) {}

Logger Logger::withFields(const Field* begin, const Field* end) const {
  auto fields = std::make_shared<std::vector<Field>>(*fields_);
  for (const Field* f = begin; f != end; ++f) {
    auto it = std::lower_bound(fields->begin(), fields->end(), f->key,
                               [](const Field& a, const std::string& key) { return a.key < key; });
    if (it != fields->end() && it->key == f->key) {
      it->value = f->value;
    } else {
      fields->insert(it, *f);
    }
  }
  return Logger(core_, std::move(fields));
}

Logger Logger::WithField(std::string key, Value value) const {
  Field f{std::move(key), std::move(value)};
  return withFields(&f, &f + 1);
}

Logger Logger::WithFields(std::initializer_list<Field> fields) const {
  return withFields(fields.begin(), fields.end());
}

Logger Logger::WithFields(const std::vector<Field>& fields) const {
  return withFields(fields.data(), fields.data() + fields.size());
}

Logger Logger::WithError(diskmon::Error err) const { return WithField("error", std::move(err)); }

bool Logger::IsLevelEnabled(Level level) const { return core_->enabled(level); }

void Logger::Log(Level level, std::string_view msg) const {
  if (core_->enabled(level)) core_->write(level, msg, *fields_, {});
}

void Logger::LogWith(Level level, std::initializer_list<Field> fields, std::string_view msg) const {
  if (!core_->enabled(level)) return;
  if (!sortedUnique(fields)) {
    // Rare: put them in order through a child.
    WithFields(fields).Log(level, msg);
    return;
  }
  core_->write(level, msg, *fields_, std::span<const Field>(fields.begin(), fields.size()));
}

void Logger::Panic(std::string_view msg) const {
  Log(Level::kPanic, msg);
  core_->flushThread();
  std::abort();
}

void Logger::Fatal(std::string_view msg) const {
  Log(Level::kFatal, msg);
  core_->flushThread();
  std::fflush(nullptr);
  std::_Exit(1);
}

Level Logger::GetLevel() const { return core_->level(); }
void Logger::SetLevel(Level level) { core_->setLevel(level); }
void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  core_->setFormatter(std::move(formatter));
}
void Logger::SetOutput(std::shared_ptr<io::Writer> output) { core_->setOutput(std::move(output)); }

Batch::Batch(const Logger& logger) {
  if (logger.core_->gathering() != nullptr) return;
  pending_ = std::make_unique<PendingRecords>();
  pending_->core = logger.core_;
  pending_->outer = innermost;
  innermost = pending_.get();
}

Batch::~Batch() {
  if (!pending_) return;
  assert(innermost == pending_.get() && "a Batch ends on its thread, innermost first");
  innermost = pending_->outer;
  pending_->core->flush(*pending_);
}

}  // namespace diskmon::log
