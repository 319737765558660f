/*
 * Packs what checkers report about the devices of a record into one immutable block, and publishes
 * the blocks to readers as versioned sets. Builder gathers devices, checks, inputs and missing
 * names in growing lists between Start and Finish; Finish orders the devices by name, groups the
 * checks by device and copies everything into room taken from a chunk. Holder merges the resulting
 * CSes by ID into a new Set and swaps it in under its mutex, so a Set that a reader already holds
 * does not change. While building, parts refer to each other by offset and index, because the
 * lists may move as they grow.
 */
#include "pkg/analyzer/explain/explanation.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace diskmon::analyzer::explain {

namespace {

// The interned texts. A node-based set: an element never moves, so the
// pointers handed out stay valid for the life of the process.
struct internTable {
  sync::Mutex mu;
  std::unordered_set<std::string> texts GUARDED_BY(mu);
};

// Built on first use, so a static Name in another source file can be made before the statics of
// this one.
internTable& table() {
  static internTable* t = new internTable();  // never destroyed: Names outlive statics
  return *t;
}

// Equal texts must give the same pointer, since Names compare by pointer alone: emplace returns
// the element already there for a repeated text. The set keeps its own copy, so the caller's text
// may go away afterwards.
const std::string* intern(std::string_view text) {
  if (text.empty()) return nullptr;  // the empty Name
  internTable& t = table();
  sync::MutexLock lock(t.mu);
  return &*t.texts.emplace(text).first;
}

// The parts of a CS's block are laid out one after the other, each at a
// multiple of 8 bytes.
constexpr size_t roundUp(size_t n) { return (n + 7) & ~size_t{7}; }

// The room a Builder places its CSes in.
constexpr size_t kChunkSize = 64 << 10;

// Chunks are freed as plain bytes and no destructor runs for what was placed in them. A member
// that owns memory, such as a std::string, would leak, so these checks have to hold for every type
// put in a block.
static_assert(std::is_trivially_destructible_v<CS>, "a CS is dropped with its chunk");
static_assert(std::is_trivially_copyable_v<Check> && std::is_trivially_destructible_v<Check>);
static_assert(std::is_trivially_copyable_v<Input> && std::is_trivially_destructible_v<Input>);
static_assert(std::is_trivially_copyable_v<Name> && std::is_trivially_destructible_v<Name>);
static_assert(std::is_trivially_destructible_v<Device>);
// roundUp aligns each part to 8 bytes only; a type with a stricter alignment would be misplaced.
static_assert(alignof(Device) <= 8 && alignof(Check) <= 8 && alignof(Input) <= 8);
// Check fills its 32 bytes without padding: 8 + 8 + 4 + 4 + 2 + 2 + 2 + 1 + 1. Even one more bool
// makes it 40.
static_assert(sizeof(Input) == 32 && sizeof(Check) == 32, "the sizes the cost is counted by");

}  // namespace

Name::Name(std::string_view text) : text_(intern(text)) {}

// The binary search relies on Finish having sorted the devices by the same byte order, in which
// "sda10" comes before "sda2". The pointer returned lies in the CS's block and is good only while
// the CS is held.
const Device* CS::Find(std::string_view device) const {
  auto it = std::lower_bound(devices_.begin(), devices_.end(), device,
                             [](const Device& d, std::string_view n) { return d.Name() < n; });
  return it != devices_.end() && it->Name() == device ? &*it : nullptr;
}

// Leaves the current chunk and its fill mark alone, so the next CS is placed after the earlier
// ones instead of over them.
void Builder::Start(int64_t csid, const uuid::UUID& node, const log::Timestamp& updated) {
  csid_ = csid;
  node_ = node;
  updated_ = updated;
  devices_.clear();
  names_.clear();
  checks_.clear();
  inputs_.clear();
  missing_.clear();
  next_ = 0;
}

// Walks the list once around, starting at next_. With sda, sdb, sdc and next_ at 1, a lookup of
// sdb hits on the first probe and moves next_ to 2; a hit on sdc wraps it to 0. So next_ stays
// below the number of devices whenever there are any.
uint16_t Builder::deviceIndex(std::string_view device) {
  const size_t n = devices_.size();
  // A CS has a handful of disks: a walk is quicker than a map.
  for (size_t k = 0, i = next_; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
    if (nameOf(devices_[i]) == device) {
      next_ = static_cast<uint16_t>(i + 1 == n ? 0 : i + 1);
      return static_cast<uint16_t>(i);
    }
  }
  const uint16_t added = AddDevice(device);
  // After the first checker has added the last device, the next checker is expected to begin again
  // with the first.
  next_ = 0;
  return added;
}

// Notes the name as an offset into names_, since appending may move the string's buffer. Health
// starts at 1, and the limit keeps every index within 16 bits.
uint16_t Builder::AddDevice(std::string_view device) {
  const size_t n = devices_.size();
  assert(n < 0xFFFF && "too many devices in one CS");
  devices_.push_back(
      pendingDevice{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(device.size()), 1});
  names_ += device;
  return static_cast<uint16_t>(n);
}

void Builder::Add(std::string_view device, Name checker, std::optional<double> health,
                  std::span<const Input> inputs, std::span<const Name> missing, bool lost) {
  AddAt(deviceIndex(device), checker, health, inputs, missing, lost);
}

// The spans must not point into this Builder's own input or missing lists, because the inserts
// below may move those; AddNotedAt is the way to add what is already there.
void Builder::AddAt(uint16_t device, Name checker, std::optional<double> health,
                    std::span<const Input> inputs, std::span<const Name> missing, bool lost) {
  assert(device < devices_.size());
  explain::Check& c = checks_.emplace_back();
  c.checker_ = checker;
  c.judged_ = health.has_value();
  // The 0 is only a filler: judged_ is what tells "not judged" from a real health of 0.
  c.health_ = health.value_or(0);
  c.lost_ = lost;
  // Taken before the insert below. With 5 inputs listed and 2 given, the check gets first 5 and
  // count 2, which are entries 5 and 6.
  c.firstInput_ = static_cast<uint32_t>(inputs_.size());
  assert(inputs.size() <= 0xFFFF && missing.size() <= 0xFFFF);
  c.inputCount_ = static_cast<uint16_t>(inputs.size());
  c.firstMissing_ = static_cast<uint32_t>(missing_.size());
  c.missingCount_ = static_cast<uint16_t>(missing.size());
  c.device_ = device;
  inputs_.insert(inputs_.end(), inputs.begin(), inputs.end());
  missing_.insert(missing_.end(), missing.begin(), missing.end());
}

void Builder::AddNotedAt(uint16_t device, Name checker, std::optional<double> health,
                         uint32_t firstInput, uint32_t inputCount, uint32_t firstMissing,
                         uint32_t missingCount, bool lost) {
  assert(device < devices_.size());
  // Widened to size_t so that a large first plus count cannot wrap around in 32 bits and pass.
  assert(size_t{firstInput} + inputCount <= inputs_.size());
  assert(size_t{firstMissing} + missingCount <= missing_.size());
  explain::Check& c = checks_.emplace_back();
  c.checker_ = checker;
  c.judged_ = health.has_value();
  c.health_ = health.value_or(0);
  c.lost_ = lost;
  c.firstInput_ = firstInput;
  assert(inputCount <= 0xFFFF && missingCount <= 0xFFFF);
  c.inputCount_ = static_cast<uint16_t>(inputCount);
  c.firstMissing_ = firstMissing;
  c.missingCount_ = static_cast<uint16_t>(missingCount);
  c.device_ = device;
}

// Adds the device if it is new, so a device without checks still appears in the CS.
void Builder::SetHealth(std::string_view device, double health) {
  devices_[deviceIndex(device)].health = health;
}

std::shared_ptr<const CS> Builder::Finish() {
  const size_t n = devices_.size();
  // order[r]: the device added order[r]-th is the r-th by name; place is its
  // inverse; first[r]: where the checks of the device at r start.
  scratch_.assign(3 * n + 1, 0);
  // Three views of the one scratch vector, which must not be resized while they are in use. The
  // counts in first rely on the zero fill.
  std::span<uint32_t> order(scratch_.data(), n), place(scratch_.data() + n, n),
      first(scratch_.data() + 2 * n, n + 1);
  std::iota(order.begin(), order.end(), 0);
  auto byName = [&](uint32_t a, uint32_t b) { return nameOf(devices_[a]) < nameOf(devices_[b]); };
  if (!std::is_sorted(order.begin(), order.end(), byName)) {
    std::sort(order.begin(), order.end(), byName);
  }
  // For devices added as sdb, sdc, sda, order is 2, 0, 1 and place is 1, 2, 0.
  for (uint32_t r = 0; r < n; ++r) place[order[r]] = r;
  // Counts go one slot to the right, so that the running sum turns them into starts. Checks at
  // places 1, 0, 1 give 0, 1, 2 and then 0, 1, 3: place 0 has one check at 0, place 1 has two from
  // 1 on.
  for (const explain::Check& c : checks_) ++first[place[c.device_] + 1];
  for (size_t r = 0; r < n; ++r) first[r + 1] += first[r];

  // One block: the CS, devices, checks, inputs, missing names, device names.
  const size_t devicesAt = roundUp(sizeof(CS));
  const size_t checksAt = devicesAt + roundUp(n * sizeof(Device));
  const size_t inputsAt = checksAt + roundUp(checks_.size() * sizeof(explain::Check));
  const size_t missingAt = inputsAt + roundUp(inputs_.size() * sizeof(Input));
  const size_t namesAt = missingAt + roundUp(missing_.size() * sizeof(Name));
  // Names are plain characters and come last, so they need no rounding of their own; the total is
  // rounded when room is asked for, which keeps the next CS aligned.
  const size_t size = namesAt + names_.size();

  std::shared_ptr<std::byte[]> owner;
  std::byte* block = room(roundUp(size), &owner);
  CS* out = new (block) CS(CS::token{});
  out->csid_ = csid_;
  out->node_ = node_;
  out->updated_ = updated_;
  char* names = reinterpret_cast<char*>(block + namesAt);
  std::copy(names_.begin(), names_.end(), names);

  auto* devices = reinterpret_cast<Device*>(block + devicesAt);
  for (size_t r = 0; r < n; ++r) {
    const pendingDevice& p = devices_[order[r]];
    Device* d = new (devices + r) Device();
    d->name_ = names + p.nameOffset;
    d->nameSize_ = p.nameSize;
    d->health_ = p.health;
    // Must be read before the checks are placed, as that loop advances first.
    d->firstCheck_ = first[r];
    d->checkCount_ = first[r + 1] - first[r];
  }
  // Checks grouped by device in that order, each device's in the order
  // added (a counting sort); their inputs and missing names keep their
  // places.
  auto* checks = reinterpret_cast<explain::Check*>(block + checksAt);
  for (const explain::Check& c : checks_)
    new (checks + first[place[c.device_]]++) explain::Check(c);
  // uninitialized_copy returns the end of what it wrote; stepping back by the count gives the
  // start, also for an empty list.
  auto* inputs = std::uninitialized_copy(inputs_.begin(), inputs_.end(),
                                         reinterpret_cast<Input*>(block + inputsAt)) -
                 inputs_.size();
  auto* missing = std::uninitialized_copy(missing_.begin(), missing_.end(),
                                          reinterpret_cast<Name*>(block + missingAt)) -
                  missing_.size();
  out->devices_ = std::span<const Device>(devices, n);
  out->checks_ = std::span<const explain::Check>(checks, checks_.size());
  out->inputs_ = std::span<const Input>(inputs, inputs_.size());
  out->missing_ = std::span<const Name>(missing, missing_.size());

  Start(0, uuid::UUID{}, log::Timestamp{});
  // Points at the CS but shares ownership of the whole chunk, so the chunk is freed when the
  // Builder and the last CS in it have let go.
  return std::shared_ptr<const CS>(std::move(owner), out);
}

// Hands out bytes past those already given, so filling a new CS does not touch earlier ones that
// other threads may be reading.
std::byte* Builder::room(size_t size, std::shared_ptr<std::byte[]>* owner) {
  // Above 16,384 bytes a CS gets its own allocation and the current chunk stays in use. This also
  // bounds the tail given up on a chunk change to less than that size.
  if (size > kChunkSize / 4) {
    // A CS of its own.
    *owner = std::shared_ptr<std::byte[]>(new std::byte[size]);
    return owner->get();
  }
  // With 60,000 bytes used, 5,536 are left, so a request for 8,000 starts a new chunk.
  if (!chunk_ || kChunkSize - chunkUsed_ < size) {
    chunk_ = std::shared_ptr<std::byte[]>(new std::byte[kChunkSize]);
    chunkUsed_ = 0;
  }
  std::byte* at = chunk_.get() + chunkUsed_;
  chunkUsed_ += size;
  *owner = chunk_;
  return at;
}

std::shared_ptr<const Set> OnlyCSes(const std::shared_ptr<const Set>& set,
                                    std::span<const int64_t> ids) {
  auto listed = [&](const std::shared_ptr<const CS>& cs) {
    return std::binary_search(ids.begin(), ids.end(), cs->CSID());
  };
  // Returning the same pointer keeps "unchanged" visible to readers who compare pointers. An empty
  // set also ends here.
  if (std::all_of(set->CSes.begin(), set->CSes.end(), listed)) return set;
  auto out = std::make_shared<Set>();
  out->Version = set->Version;
  for (const auto& cs : set->CSes) {
    if (!listed(cs)) continue;
    out->CSes.push_back(cs);
    out->DeviceCount += cs->Devices().size();
  }
  return out;
}

// Starts with an empty Set, so the code that dereferences latest_ need not test for null.
Holder::Holder() : latest_(std::make_shared<const Set>()) {}

std::shared_ptr<const Set> Holder::Latest() const {
  sync::MutexLock lock(mu_);
  return latest_;
}

void Holder::Update(std::vector<std::shared_ptr<const CS>> fresh) {
  if (fresh.empty()) return;
  // By CS ID, the later of two for one CS first, so that it is the one kept.
  std::vector<size_t> order(fresh.size());
  std::iota(order.begin(), order.end(), 0);
  // Ties go to the higher index, which puts the later explanation first; the merge then skips the
  // rest of that ID.
  auto before = [&](size_t a, size_t b) {
    if (fresh[a]->CSID() != fresh[b]->CSID()) return fresh[a]->CSID() < fresh[b]->CSID();
    return a > b;
  };
  // Records mostly come in the order of their IDs.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  // The lock is released once the pointer is copied, so readers are not held up during the merge.
  const std::shared_ptr<const Set> old = Latest();  // written only by this caller
  std::vector<std::shared_ptr<const CS>> merged;
  merged.reserve(old->CSes.size() + fresh.size());
  auto held = old->CSes.begin();
  // Merges two ascending lists. Held 1, 3, 5 with fresh 3, 4 and a second 3 gives 1, the second 3,
  // 4, 5.
  for (size_t k = 0; k < order.size(); ++k) {
    std::shared_ptr<const CS>& cs = fresh[order[k]];
    assert(cs);
    // An earlier explanation of a CS given twice.
    if (k > 0 && fresh[order[k - 1]]->CSID() == cs->CSID()) continue;
    while (held != old->CSes.end() && (*held)->CSID() < cs->CSID()) merged.push_back(*held++);
    if (held != old->CSes.end() && (*held)->CSID() == cs->CSID()) ++held;
    merged.push_back(cs);
  }
  merged.insert(merged.end(), held, old->CSes.end());
  publish(std::move(merged));
}

// The IDs may come in any order, and unknown ones are ignored. When nothing was dropped the sizes
// match and the version stays.
void Holder::Forget(std::span<const int64_t> csids) {
  const std::shared_ptr<const Set> old = Latest();
  std::vector<std::shared_ptr<const CS>> kept;
  kept.reserve(old->CSes.size());
  for (const auto& cs : old->CSes) {
    if (std::find(csids.begin(), csids.end(), cs->CSID()) == csids.end()) kept.push_back(cs);
  }
  if (kept.size() != old->CSes.size()) publish(std::move(kept));
}

void Holder::publish(std::vector<std::shared_ptr<const CS>> cses) {
  auto set = std::make_shared<Set>();
  // Counted before the list is moved into the set, which leaves cses without its elements.
  for (const auto& cs : cses) set->DeviceCount += cs->Devices().size();
  set->CSes = std::move(cses);
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference
  // to the old Set, freeing it does not make readers wait.
  std::shared_ptr<const Set> old;
  sync::MutexLock lock(mu_);
  set->Version = latest_->Version + 1;
  old = std::exchange(latest_, std::move(set));
}

}  // namespace diskmon::analyzer::explain
