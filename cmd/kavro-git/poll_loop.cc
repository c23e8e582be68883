#include "cmd/kavro-git/poll_loop.h"

namespace kavro::cmd {

void runPollLoop(CancelToken& ctx, const Config& cfg, const Cycle& cycle, std::FILE* err) {
  for (;;) {
    if (auto result = cycle(); !result) {
      const std::string line = "sync failed: " + result.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), err);
      std::fflush(err);
    }
    if (cfg.once) break;
    if (!ctx.waitFor(cfg.pollInterval)) break;
  }
  ctx.cancel();
}

}  // namespace kavro::cmd
