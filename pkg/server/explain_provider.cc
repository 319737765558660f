/*
 * Adapts an explain::Holder to the explanationProvider interface: the provider shares ownership of
 * the holder and passes each Explanations call on to its Latest, keeping no set of its own.
 */
#include "pkg/server/explain_provider.h"

namespace diskmon::server {

namespace {

class holderProvider final : public explanationProvider {
 public:
  explicit holderProvider(std::shared_ptr<const analyzer::explain::Holder> h) : h_(std::move(h)) {}

  std::shared_ptr<const analyzer::explain::Set> Explanations() override { return h_->Latest(); }

 private:
  const std::shared_ptr<const analyzer::explain::Holder> h_;
};

}  // namespace

std::shared_ptr<explanationProvider> holderExplanationProvider(
    std::shared_ptr<const analyzer::explain::Holder> holder) {
  return std::make_shared<holderProvider>(std::move(holder));
}

}  // namespace diskmon::server
