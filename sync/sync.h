#pragma once

#include "base/cancel.h"
#include "base/config.h"
#include "base/error.h"
#include "control/client.h"

namespace kavro::sync {

// One sync cycle: fetches the desired state, brings the checkout to the
// desired commit when it is elsewhere, and reports "idle", "syncing",
// "synced" or "failed". Returns the error that ended the cycle, if any.
Status syncOnce(const CancelToken& ctx, const control::Client& client, Config cfg);

}  // namespace kavro::sync
