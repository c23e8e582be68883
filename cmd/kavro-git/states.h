#pragma once

#include "control/worker_api.h"

// The words for the worker's state that its watchers see: the probes' status
// file, the metrics' cycle outcomes and the service manager's status line.
// The service's own status words, the very constants the cycle reports, and
// three that only the worker's watchers hear.
namespace kavro::cmd::state {

using control::status::kFailed;
using control::status::kIdle;
using control::status::kStarting;
using control::status::kSynced;
using control::status::kSyncing;

// The post-sync command is running for the commit the checkout moved to.
inline constexpr const char kPostSync[] = "post-sync";
// The worker is stopping on request.
inline constexpr const char kStopping[] = "stopping";
// The service accepted no report in the cycle (it was not heard, or refused
// one while the checkout was not at the commit it named).
inline constexpr const char kError[] = "error";

}  // namespace kavro::cmd::state
