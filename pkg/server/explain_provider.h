// The source of the health explanations for /v1/explain: the Analyzer's
// explain::Holder behind a small interface, so the web server can be tested
// with a fake.
//
//   auto holder = std::make_shared<analyzer::explain::Holder>();   // the Analyzer's
//   std::shared_ptr<explanationProvider> p = holderExplanationProvider(holder);
//   std::shared_ptr<const analyzer::explain::Set> s = p->Explanations();
#pragma once

#include <memory>

#include "pkg/analyzer/explain/explanation.h"

namespace diskmon::server {

class explanationProvider {
 public:
  virtual ~explanationProvider() = default;
  // The latest explanation of every CS; never null (an empty set before the
  // first). The same pointer until they change, so that a caller tells
  // "unchanged" by comparing pointers. Safe from any thread; never waits for
  // the analysis.
  virtual std::shared_ptr<const analyzer::explain::Set> Explanations() = 0;
};

// The holder's Latest as an explanationProvider; it keeps the holder alive.
std::shared_ptr<explanationProvider> holderExplanationProvider(
    std::shared_ptr<const analyzer::explain::Holder> holder);

}  // namespace diskmon::server
