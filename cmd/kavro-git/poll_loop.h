#pragma once

#include <cstdio>
#include <functional>

#include "base/cancel.h"
#include "base/config.h"
#include "base/error.h"

namespace kavro::cmd {

// One sync cycle, as the loop runs it.
using Cycle = std::function<Status()>;

// Runs `cycle` at once, then again `cfg.pollInterval` after the end of each
// cycle, writing "sync failed: <error>" to `err` for every failed one, as one
// line (see logLine). With `cfg.once` it stops after the first cycle; it also
// stops when `ctx` is cancelled (the worker is asked to stop), and a cycle cut
// short that way is not reported as failed. The token is cancelled when the
// loop ends.
void runPollLoop(CancelToken& ctx, const Config& cfg, const Cycle& cycle, std::FILE* err);

}  // namespace kavro::cmd
