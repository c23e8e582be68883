#pragma once

#include <string>

#include "base/cancel.h"
#include "base/config.h"
#include "base/error.h"
#include "control/client.h"

namespace kavro::sync {

// What one cycle told the control service, for those who watch the worker.
struct CycleReport {
  // The last status word the service accepted in this cycle; empty when it
  // accepted none (the desired state could not be fetched, or every report
  // of the cycle failed).
  std::string delivered;
  // The revisions of the cycle's last report, and whether one was attempted.
  bool attempted = false;
  std::string current;
  std::string desired;
};

// One sync cycle: fetches the desired state, brings the checkout to the
// desired commit when it is elsewhere, and reports "idle", "syncing",
// "synced" or "failed". Returns the error that ended the cycle, if any.
// `report`, when given, receives what the cycle reported.
Status syncOnce(const CancelToken& ctx, const control::Client& client, Config cfg, CycleReport* report = nullptr);

}  // namespace kavro::sync
