#include "pkg/platform/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace diskmon::log {
namespace {

bool isTerminal(const io::Writer* w) {
  const auto* fd = dynamic_cast<const io::FdWriter*>(w);
  return fd != nullptr && ::isatty(fd->Fd()) == 1;
}

}  // namespace

class Logger::Core {
 public:
  explicit Core(Options o)
      : now_(o.now ? std::move(o.now) : std::function<Timestamp()>(&log::Now)),
        start_(now_()),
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
    std::lock_guard lock(mu_);
    formatter_ = std::move(f);
  }

  void setOutput(std::shared_ptr<io::Writer> w) {
    if (!w) w = std::make_shared<io::FdWriter>(STDERR_FILENO);
    std::lock_guard lock(mu_);
    terminal_ = isTerminal(w.get());
    output_ = std::move(w);
  }

  void write(Level level, std::string_view msg, const std::vector<Field>& fields) {
    std::lock_guard lock(mu_);
    Entry e;
    e.time = now_();
    e.level = level;
    e.message = msg;
    e.fields = fields;
    e.terminal = terminal_;
    e.secondsSinceStart =
        std::chrono::duration_cast<std::chrono::seconds>(e.time.instant - start_.instant).count();
    buf_.clear();
    formatter_->Format(e, buf_);
    if (diskmon::Error err = output_->Write(buf_)) {
      buf_.assign("Failed to write to log, ");
      buf_.append(err.Text());
      buf_.push_back('\n');
      (void)errorOutput_->Write(buf_);
    }
  }

 private:
  // Constant after construction.
  const std::function<Timestamp()> now_;
  const Timestamp start_;

  std::atomic<Level> level_;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<io::Writer> output_;
  bool terminal_;
  std::shared_ptr<io::Writer> errorOutput_;
  std::string buf_;  // reused for every record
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
  if (core_->enabled(level)) core_->write(level, msg, *fields_);
}

void Logger::Panic(std::string_view msg) const {
  Log(Level::kPanic, msg);
  std::abort();
}

void Logger::Fatal(std::string_view msg) const {
  Log(Level::kFatal, msg);
  std::fflush(nullptr);
  std::_Exit(1);
}

Level Logger::GetLevel() const { return core_->level(); }
void Logger::SetLevel(Level level) { core_->setLevel(level); }
void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  core_->setFormatter(std::move(formatter));
}
void Logger::SetOutput(std::shared_ptr<io::Writer> output) { core_->setOutput(std::move(output)); }

}  // namespace diskmon::log
