// Collector: a Collectable that can also name the metric families it
// exposes, before any of them has a metric to collect.
//
// prometheus::Collectable only offers Collect(), and an empty family collects
// as nothing, so a registry cannot see a name clash with a family that has no
// metric yet. Collectables of this package implement Collector so that
// Registry::Register checks every name they will ever expose. Any plain
// Collectable can still be registered; it is then known by what it collects at
// registration time.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/labels.h>

#include <memory>
#include <string>
#include <vector>

namespace diskmon::metrics {

class Collector : public prometheus::Collectable {
 public:
  // Names of every family that Collect may return. Must not change over the
  // collector's life.
  virtual std::vector<std::string> Describe() const = 0;

  // What makes two registrations the same collector. A collector that only
  // decorates another one (adding labels) answers with the inner one's
  // identity, so registering the same collector twice is noticed through any
  // number of decorations.
  virtual const void* Identity() const { return this; }
};

// A collector of one family that keeps the family's text exposition
// ready-made (text.h), so that a gather takes the shared text instead of
// collecting and encoding every metric again.
class TextCollector : public Collector {
 public:
  // The text exposition of what Collect gives, with the labels of extra
  // added to every metric, the labels of each line sorted by name and the
  // lines sorted as Registry::Gather sorts metrics: byte for byte what
  // SerializeText makes of the gathered family. "" for a family without
  // metrics; null when this collector cannot make it (the gatherer then
  // collects it). Never changed once handed out.
  virtual std::shared_ptr<const std::string> CollectText(const prometheus::Labels& extra) const = 0;
};

// The identity of any collectable: Identity() for a Collector, the object's
// address otherwise.
inline const void* IdentityOf(const prometheus::Collectable& c) {
  if (const auto* col = dynamic_cast<const Collector*>(&c)) return col->Identity();
  return &c;
}

}  // namespace diskmon::metrics
