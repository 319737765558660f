/*
 * Adapts a Monitor to csProvider by forwarding each call to it, and supplies the GetAllCSes
 * inherited by providers that do not override it.
 */
#include "pkg/server/cs_provider.h"

#include "pkg/monitor/monitor.h"

namespace diskmon::server {

namespace {

class monitorProvider final : public csProvider {
 public:
  explicit monitorProvider(std::shared_ptr<monitor::Monitor> m) : m_(std::move(m)) {}

  Result<std::vector<std::shared_ptr<const monitor::CS>>> GetCSes(
      const Context& ctx, std::shared_ptr<events::Matcher> matcher) override {
    return m_->GetCSes(ctx, std::move(matcher));
  }

  // Passes on the pointer AllCSes gives; the inherited version would wrap a new list on each call,
  // and a caller comparing pointers would see a change every time.
  Result<std::shared_ptr<const std::vector<std::shared_ptr<const monitor::CS>>>> GetAllCSes(
      const Context& ctx) override {
    return m_->AllCSes(ctx);
  }

  std::optional<Chan<Unit>> Changes() override { return m_->Changes(); }

 private:
  const std::shared_ptr<monitor::Monitor> m_;
};

}  // namespace

Result<std::shared_ptr<const std::vector<std::shared_ptr<const monitor::CS>>>>
csProvider::GetAllCSes(const Context& ctx) {
  auto cses = GetCSes(ctx, nullptr);
  if (!cses) return Fail(cses.error());
  // Moves the vector out of the local result, so the records' pointers are not copied one by one.
  return std::make_shared<const std::vector<std::shared_ptr<const monitor::CS>>>(std::move(*cses));
}

std::shared_ptr<csProvider> monitorCSProvider(std::shared_ptr<monitor::Monitor> m) {
  return std::make_shared<monitorProvider>(std::move(m));
}

}  // namespace diskmon::server
