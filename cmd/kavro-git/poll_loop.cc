#include "cmd/kavro-git/poll_loop.h"

#include "base/text.h"

namespace kavro::cmd {

void runPollLoop(CancelToken& ctx, const Config& cfg, const Cycle& cycle, std::FILE* err) {
  for (;;) {
    auto result = cycle();
    // A stop cancels the token: whatever the cycle was doing ended for that
    // reason alone, which is no failure of the sync.
    if (!result && !ctx.cancelled()) {
      const std::string line = "sync failed: " + logLine(result.error().message()) + "\n";
      std::fwrite(line.data(), 1, line.size(), err);
      std::fflush(err);
    }
    if (cfg.once) break;
    if (!ctx.waitFor(cfg.pollInterval)) break;
  }
  ctx.cancel();
}

}  // namespace kavro::cmd
