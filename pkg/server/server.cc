#include "pkg/server/server.h"

#include "pkg/platform/group/group.h"

namespace diskmon::server {

Result<std::unique_ptr<Server>> Server::New(log::Logger log, Settings settings) {
  std::unique_ptr<Server> s(new Server(std::move(log), std::move(settings)));
  // Components join here in their order: the configuration watcher, the
  // monitor, the analyzer, the alert logger, the fencer, the web server.
  return s;
}

Error Server::Run(const Context& ctx) {
  auto [run, cancel] = WithCancel(ctx);
  group::Group g;
  for (const Component& c : components_) {
    g.Add([&c, run = run] { return c.run(run); },
          [&c, run = run, cancel = cancel](const Error&) {
            if (c.stop) {
              c.stop(run);
            } else {
              cancel();
            }
          });
  }
  Error first = g.Run();
  cancel();
  return first;
}

}  // namespace diskmon::server
