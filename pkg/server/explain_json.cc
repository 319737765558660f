/*
 * Turns a set of explanations into a JSON list and keeps the latest unfiltered text for sharing.
 * Both forms of encodeExplanations go through encode, which walks the CSes in the set's order and
 * nests appendCS, appendCheck and appendInput. A check finds its inputs and missing names through
 * its CS, so the two are passed together. explainAnswer encodes with its mutex released: making_
 * tells other requests which sets are in work, and encoded_ wakes those that wait.
 */
#include "pkg/server/explain_json.h"

#include <algorithm>

#include "pkg/platform/json/writer.h"
#include "pkg/platform/log/timestamp.h"

namespace diskmon::server {

namespace {

namespace explain = analyzer::explain;

bool selects(const CSFilter& f, const explain::CS& cs) {
  // Without this test a filter that names nothing would select nothing, as both searches below
  // would fail.
  if (f.IDs.empty() && f.Nodes.empty()) return true;
  return std::find(f.IDs.begin(), f.IDs.end(), cs.CSID()) != f.IDs.end() ||
         std::find(f.Nodes.begin(), f.Nodes.end(), cs.Node()) != f.Nodes.end();
}

void appendInput(json::Writer& w, const explain::Input& in) {
  w.BeginObject();
  w.Key("Metric").String(in.Metric().Text());
  w.Key("Value").Float(in.Value());
  switch (in.Thresholds()) {
    case explain::Input::Kind::kPair:
      w.Key("Ok").Float(in.Ok());
      w.Key("Fatal").Float(in.Fatal());
      break;
    case explain::Input::Kind::kLimit:
      w.Key("Limit").Float(in.Limit());
      break;
    case explain::Input::Kind::kPlain:
      break;
  }
  w.EndObject();
}

void appendCheck(json::Writer& w, const explain::CS& cs, const explain::Check& c) {
  w.BeginObject();
  w.Key("Checker").String(c.Checker().Text());
  w.Key("Health");
  if (std::optional<double> h = c.Health()) {
    w.Float(*h);
  } else {
    w.Null();
  }
  w.Key("Inputs");
  std::span<const explain::Input> inputs = cs.Inputs(c);
  if (inputs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const explain::Input& in : inputs) appendInput(w, in);
    w.EndArray();
  }
  w.Key("Missing");
  std::span<const explain::Name> missing = cs.Missing(c);
  if (missing.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (explain::Name m : missing) w.String(m.Text());
    w.EndArray();
  }
  w.Key("Lost").Bool(c.Lost());
  w.EndObject();
}

// The devices of cs, each an element of the list being written.
void appendCS(json::Writer& w, const explain::CS& cs) {
  // Node and time are the same for all devices of a CS, so they are formatted once, outside the
  // loop.
  std::string node;
  cs.Node().AppendTo(node);
  std::string updated;
  log::AppendRFC3339Nano(updated, cs.Updated());
  for (const explain::Device& d : cs.Devices()) {
    w.BeginObject();
    w.Key("CSID").Int(cs.CSID());
    w.Key("Node").String(node);
    w.Key("Device").String(d.Name());
    w.Key("Health").Float(d.Health());
    w.Key("Updated").String(updated);
    w.Key("Checks");
    std::span<const explain::Check> checks = cs.Checks(d);
    if (checks.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const explain::Check& c : checks) appendCheck(w, cs, c);
      w.EndArray();
    }
    w.EndObject();
  }
}

std::string encode(const explain::Set& set, const CSFilter* filter) {
  std::string out;
  json::Writer w(out);
  bool any = false;
  for (const auto& cs : set.CSes) {
    // A CS without devices is skipped before the list is opened: it would leave an empty list
    // instead of null, and the size estimate below would divide by zero.
    if (cs->Devices().empty() || (filter && !selects(*filter, *cs))) continue;
    if (!any) {
      any = true;
      w.BeginArray();
      appendCS(w, *cs);
      // Devices of one cluster are alike: size the answer after the first
      // CS's.
      const size_t devices = filter ? selectedDevices(set, *filter) : set.DeviceCount;
      // If the first CS has 2 devices in 600 bytes and the answer has 4 devices, this reserves 600
      // / 2 * 5 * 9 / 8 = 1687 bytes: 300 a device, with one device and an eighth to spare. A low
      // estimate costs only a reallocation.
      out.reserve(out.size() / cs->Devices().size() * (devices + 1) * 9 / 8);
      continue;
    }
    appendCS(w, *cs);
  }
  if (any) {
    w.EndArray();
  } else {
    w.Null();
  }
  out.push_back('\n');
  return out;
}

}  // namespace

std::string encodeExplanations(const explain::Set& set) { return encode(set, nullptr); }

std::string encodeExplanations(const explain::Set& set, const CSFilter& filter) {
  return encode(set, &filter);
}

size_t selectedDevices(const explain::Set& set, const CSFilter& filter) {
  size_t n = 0;
  for (const auto& cs : set.CSes) {
    if (selects(filter, *cs)) n += cs->Devices().size();
  }
  return n;
}

std::shared_ptr<const http::SharedBody> explainAnswer::Answer(
    const std::shared_ptr<const Set>& set) {
  sync::MutexLock lock(mu_);
  while (true) {
    // Sets are compared by address. readySet_ keeps its set alive, so a new set cannot turn up at
    // the same address and be taken for it.
    if (ready_ && readySet_ == set) return ready_;
    // When nobody encodes this very set, the request leaves the loop and does it itself; different
    // sets may be encoded at the same time.
    if (std::find(making_.begin(), making_.end(), set.get()) == making_.end()) break;
    // Another request encodes it now: the answer made before, if any, rather
    // than a wait; else wait for that encoding rather than make another copy
    // beside it.
    if (ready_) return ready_;
    if (waitingHookForTest) waitingHookForTest();
    // The wait gives up mu_. Waking proves only that some encoding ended, perhaps of another set
    // or by an exception, so the loop checks everything again.
    encoded_.Wait(mu_);
  }
  // The set is entered before the unlock, so that the next request to take the mutex sees the work
  // is under way.
  making_.push_back(set.get());
  lock.Unlock();
  std::shared_ptr<const http::SharedBody> body;
  try {
    body = std::make_shared<const http::SharedBody>(encodeExplanations(*set));
  } catch (...) {
    // A request that waits for this encoding tries again itself.
    lock.Lock();
    // If the set stayed in making_, later requests for it would wait for an encoding that nobody
    // is doing.
    std::erase(making_, set.get());
    encoded_.NotifyAll();
    throw;
  }
  if (encodedHookForTest) encodedHookForTest();
  lock.Lock();
  std::erase(making_, set.get());
  // A slower request for an older set must not replace a newer answer.
  std::shared_ptr<const Set> oldSet;
  std::shared_ptr<const http::SharedBody> old;
  // With the answer of version 5 kept, a late one of version 4 is not stored, but its own caller
  // still gets it below.
  if (!readySet_ || readySet_->Version <= set->Version) {
    oldSet = std::exchange(readySet_, set);
    old = std::exchange(ready_, body);
  }
  encoded_.NotifyAll();
  lock.Unlock();  // the old answer goes here, outside the lock
  return body;
}

std::shared_ptr<const http::SharedBody> explainAnswer::Ready() const {
  sync::MutexLock lock(mu_);
  return ready_;
}

void explainAnswer::Trim(const std::shared_ptr<const Set>& latest) {
  // Declared before the lock and so destroyed after it: the old answer is freed once the mutex is
  // released.
  std::shared_ptr<const Set> oldSet;
  std::shared_ptr<const http::SharedBody> old;
  sync::MutexLock lock(mu_);
  if (readySet_ && readySet_ != latest) {
    oldSet = std::exchange(readySet_, nullptr);
    old = std::exchange(ready_, nullptr);
  }
}

}  // namespace diskmon::server
