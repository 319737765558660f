// Explanations of the healths: for every device of a CS record, what each
// checker made of it and from which inputs.
//
// A checker that judges a device states the inputs behind its health: the
// metric key as /v1/cs names it, the value it used and the thresholds it held
// that value against (an "ok"/"fatal" pair, or a limit). It also names the
// inputs it looked for and did not find. The Analyzer collects these in the
// same pass that computes the healths, into one immutable CS per record:
//
//   static const explain::Name kSlowDisk("Slow Disk Checker");
//   static const explain::Name kRead("disk_read_time"), kWrite("disk_write_time");
//   explain::Builder b;                                      // kept for the whole Run
//   b.Start(cs.ID, cs.NodeID, cs.LastScrape);
//   const explain::Input in[] = {explain::Input::Pair(kRead, 0.113, 0.05, 0.2)};
//   const explain::Name missing[] = {kWrite};
//   b.Add("sda", kSlowDisk, 0.58, in, missing);
//   b.Add("sdb", kSlowDisk, std::nullopt, {}, missing);   // not judged
//   b.SetHealth("sda", 0.58);                                // the gauge's value
//   b.SetHealth("sdb", 1);
//   std::shared_ptr<const explain::CS> e = b.Finish();      // b is ready for the next
//   for (const explain::Device& d : e->Devices())            // by device name
//     for (const explain::Check& c : e->Checks(d)) ...        // in the order added
//
// and publishes them through a Holder, which gives readers on any thread the
// latest explanation of every CS as one Set with a version:
//
//   holder.Update({e});                            // the Analyzer's task
//   std::shared_ptr<const explain::Set> s = holder.Latest();   // any thread
//
// Cost. At 10,000 disks the explanations are held all the time and made
// again at every scrape, so they are kept small and cheap to make: names are
// interned once per process (a Name is one pointer); a CS and its devices,
// checks, inputs and missing names live in one block (32 bytes per device,
// 32 per check and per input); a Builder kept from record to record reuses
// its room, and places the blocks of the records it builds one after the
// other in chunks of 64 KiB, which live as long as any CS placed in them, so
// that a record costs no allocation of its own (a CS larger than a quarter
// of a chunk gets a chunk of its own). A CS held for long (one no longer
// updated) keeps its chunk alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/log/timestamp.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::analyzer::explain {

// A checker's registered name or a metric key, interned for the life of the
// process: equal texts give equal Names, and a Name is one pointer. Making a
// Name from a text looks it up under a lock, so a checker makes its Names
// once (static const) and reuses them. Text() needs no lock.
class Name {
 public:
  // The empty text.
  constexpr Name() = default;
  explicit Name(std::string_view text);

  std::string_view Text() const { return text_ ? std::string_view(*text_) : std::string_view(); }

  friend bool operator==(Name a, Name b) { return a.text_ == b.text_; }

 private:
  friend class Input;
  explicit Name(const std::string* text) : text_(text) {}

  const std::string* text_ = nullptr;  // null for the empty text
};

// One input behind a check: a metric value and what it was held against.
class Input {
 public:
  enum class Kind : uint8_t {
    kPair,   // an "ok"/"fatal" pair: health 1 at Ok, 0 at Fatal
    kLimit,  // a count held against a limit
    kPlain,  // a value held against no threshold (a switch such as "SMART on")
  };

  static Input Pair(Name metric, double value, double ok, double fatal) {
    return Input(metric, value, Kind::kPair, ok, fatal);
  }
  static Input WithLimit(Name metric, double value, double limit) {
    return Input(metric, value, Kind::kLimit, limit, 0);
  }
  static Input Plain(Name metric, double value) { return Input(metric, value, Kind::kPlain, 0, 0); }

  Name Metric() const { return Name(reinterpret_cast<const std::string*>(metric_ & ~kKindBits)); }
  double Value() const { return value_; }
  Kind Thresholds() const { return static_cast<Kind>(metric_ & kKindBits); }
  // The pair; 0 for the other kinds.
  double Ok() const { return Thresholds() == Kind::kPair ? a_ : 0; }
  double Fatal() const { return Thresholds() == Kind::kPair ? b_ : 0; }
  // The limit; 0 for the other kinds.
  double Limit() const { return Thresholds() == Kind::kLimit ? a_ : 0; }

  friend bool operator==(const Input&, const Input&) = default;

 private:
  // The kind lives in the low bits of the metric's pointer, which its
  // alignment leaves free: an input is 32 bytes, and a scrape holds
  // thousands of them per thousand disks.
  static constexpr uintptr_t kKindBits = 3;
  static_assert(alignof(std::string) > kKindBits);

  Input(Name metric, double value, Kind kind, double a, double b)
      : metric_(reinterpret_cast<uintptr_t>(metric.text_) | static_cast<uintptr_t>(kind)),
        value_(value),
        a_(a),
        b_(b) {}

  uintptr_t metric_;  // the metric's Name and the Kind
  double value_;
  double a_;
  double b_;
};

// One checker's judgement of one device, or its absence.
class Check {
 public:
  Name Checker() const { return checker_; }
  // The checker's health before clamping; none when it did not judge the
  // device.
  std::optional<double> Health() const {
    return judged_ ? std::optional<double>(health_) : std::nullopt;
  }
  // The checker had judged the device before, in this process's life, and
  // could not judge it now for lack of input.
  bool Lost() const { return lost_; }

 private:
  friend class Builder;
  friend class CS;

  Name checker_;
  double health_ = 0;
  uint32_t firstInput_ = 0;
  uint32_t firstMissing_ = 0;
  uint16_t inputCount_ = 0;
  uint16_t missingCount_ = 0;
  uint16_t device_ = 0;  // while building: the index of the device added
  bool judged_ = false;
  bool lost_ = false;
};

// One device of a CS and its combined health.
class Device {
 public:
  std::string_view Name() const { return {name_, nameSize_}; }
  // The device's combined health: the value the gauge diskmon_cs_disk_health
  // was set to.
  double Health() const { return health_; }

 private:
  friend class Builder;
  friend class CS;

  const char* name_ = nullptr;  // in the block of its CS
  uint32_t nameSize_ = 0;
  uint32_t firstCheck_ = 0;
  uint32_t checkCount_ = 0;
  double health_ = 1;
};

// The explanation of one CS record. Immutable once built; read from any
// thread.
class CS {
 public:
  CS(const CS&) = delete;
  CS& operator=(const CS&) = delete;

  int64_t CSID() const { return csid_; }
  const uuid::UUID& Node() const { return node_; }
  // When the record was scraped (its LastScrape).
  const log::Timestamp& Updated() const { return updated_; }

  // The devices in ascending order of name.
  std::span<const Device> Devices() const { return devices_; }
  // The checks of a device of this CS, in the order they were added.
  std::span<const Check> Checks(const Device& d) const {
    return checks_.subspan(d.firstCheck_, d.checkCount_);
  }
  // The inputs of a check of this CS, in the order given.
  std::span<const Input> Inputs(const Check& c) const {
    return inputs_.subspan(c.firstInput_, c.inputCount_);
  }
  // The inputs the check looked for and did not find, in the order given.
  std::span<const Name> Missing(const Check& c) const {
    return missing_.subspan(c.firstMissing_, c.missingCount_);
  }

  // The device of that name, or null.
  const Device* Find(std::string_view device) const;

 private:
  friend class Builder;
  struct token {};

 public:
  explicit CS(token) {}  // made by a Builder only

 private:
  int64_t csid_ = 0;
  uuid::UUID node_;
  log::Timestamp updated_;
  // The devices, checks, inputs, missing names and device names follow the
  // CS in its Builder's chunk.
  std::span<const Device> devices_;
  std::span<const Check> checks_;
  std::span<const Input> inputs_;
  std::span<const Name> missing_;
};

// Builds the explanations of CS records, one after the other. Checks may be
// added in any order of devices (the Analyzer adds all devices of one
// checker, then the next checker's); each device's checks keep the order in
// which they were added. A device appears once it has a check or a health.
// A CS has at most 65,535 devices, a check at most 65,535 inputs and as many
// missing names. A Builder keeps the room it made from
// one record to the next; it is for one thread at a time.
class Builder {
 public:
  Builder() = default;
  // The same as Start on a new Builder.
  Builder(int64_t csid, const uuid::UUID& node, const log::Timestamp& updated) {
    Start(csid, node, updated);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Starts the explanation of a record; whatever was added since the last
  // Finish is dropped.
  void Start(int64_t csid, const uuid::UUID& node, const log::Timestamp& updated);

  // One checker's judgement of device: health is its value before clamping,
  // none when it did not judge the device; inputs are the values behind it;
  // missing the inputs it looked for and did not find; lost says that the
  // checker had judged the device before and could not now.
  void Add(std::string_view device, Name checker, std::optional<double> health,
           std::span<const Input> inputs, std::span<const Name> missing, bool lost = false);
  // The device's combined health (1 until set).
  void SetHealth(std::string_view device, double health);

  // The same by index, for a caller that keeps its own list of the
  // record's devices: AddDevice adds a device not added before and gives
  // the index that AddAt and SetHealthAt take.
  uint16_t AddDevice(std::string_view device);
  void AddAt(uint16_t device, Name checker, std::optional<double> health,
             std::span<const Input> inputs, std::span<const Name> missing, bool lost = false);
  void SetHealthAt(uint16_t device, double health) { devices_[device].health = health; }

  // The lists AddAt copies inputs and missing names to, for a caller that
  // writes them there itself and then adds the check with AddNotedAt; Start
  // empties them. What is written there and not added is kept unused.
  std::vector<Input>& InputList() { return inputs_; }
  std::vector<Name>& MissingList() { return missing_; }
  // AddAt of the inputs and missing names written to those lists at the
  // given places.
  void AddNotedAt(uint16_t device, Name checker, std::optional<double> health, uint32_t firstInput,
                  uint32_t inputCount, uint32_t firstMissing, uint32_t missingCount,
                  bool lost = false);

  // The explanation of what was added since Start. The Builder is then
  // ready for the next Start.
  std::shared_ptr<const CS> Finish();

 private:
  struct pendingDevice {
    uint32_t nameOffset;  // in names_
    uint32_t nameSize;
    double health;
  };

  // The index of device in devices_, added when new.
  uint16_t deviceIndex(std::string_view device);
  std::string_view nameOf(const pendingDevice& d) const {
    return std::string_view(names_).substr(d.nameOffset, d.nameSize);
  }

  // The room of at least size bytes (a multiple of 8) in the current chunk,
  // or in a new one; the chunk's owner in *owner.
  std::byte* room(size_t size, std::shared_ptr<std::byte[]>* owner);

  int64_t csid_ = 0;
  uuid::UUID node_;
  log::Timestamp updated_;
  std::shared_ptr<std::byte[]> chunk_;  // where the next CS goes, from chunkUsed_ on
  size_t chunkUsed_ = 0;
  std::vector<pendingDevice> devices_;
  std::string names_;  // the device names, one after the other
  std::vector<Check> checks_;
  std::vector<Input> inputs_;
  std::vector<Name> missing_;
  std::vector<uint32_t> scratch_;
  // Where deviceIndex looks first: checkers add the devices of a CS in the
  // same order, so the one after the last found is mostly the next one.
  uint16_t next_ = 0;
};

// The latest explanation of every CS, at one moment.
struct Set {
  // One more at every change; 0 for the empty set made before any.
  uint64_t Version = 0;
  // One per CS, in ascending order of CS ID.
  std::vector<std::shared_ptr<const CS>> CSes;
  // The number of devices of all CSes.
  size_t DeviceCount = 0;
};

// The CSes of set whose IDs are in ids (in ascending order): set itself
// when it holds no other, else a copy of the same version without the
// others.
std::shared_ptr<const Set> OnlyCSes(const std::shared_ptr<const Set>& set,
                                    std::span<const int64_t> ids);

// Keeps the latest explanation of every CS and publishes them as a Set.
// Update and Forget are for one writer at a time (the Analyzer's task);
// Latest is safe from any thread at any time.
class Holder {
 public:
  Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Replaces the explanations of the CSes in fresh (by CS ID; when one CS
  // comes twice, the later one counts) and publishes the result as a new Set,
  // one version up. Nothing changes for an empty list.
  void Update(std::vector<std::shared_ptr<const CS>> fresh);
  // Drops the explanations of the CSes with these IDs; a new Set when any
  // was held.
  void Forget(std::span<const int64_t> csids);

  // The latest Set; never null. The same pointer until the next change, so a
  // reader tells "unchanged" by comparing pointers.
  std::shared_ptr<const Set> Latest() const;

 private:
  void publish(std::vector<std::shared_ptr<const CS>> cses);

  mutable sync::Mutex mu_;  // held only to read or swap latest_
  std::shared_ptr<const Set> latest_ GUARDED_BY(mu_);
};

}  // namespace diskmon::analyzer::explain
