#pragma once

#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/config.h"
#include "base/error.h"
#include "checkout/hold.h"
#include "control/client.h"
#include "sync/post_sync_queue.h"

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
  // A post-sync run is pending at the cycle's end: recorded, and not yet succeeded.
  bool postSyncPending = false;
};

// The checkout a worker holds from one cycle to the next: taken by the first
// cycle that works on it and held until this is destroyed, when the worker
// ends. Between its cycles no other worker can move the checkout, and what
// the hold keeps stays the record of the work on it.
class CheckoutHold {
 public:
  // The checkout `repoDir` leads to, held: the one held already while the
  // path still leads there (see `CheckoutDir::keepHold`: a directory removed
  // or replaced meanwhile is let go, and the one there now is taken), else
  // taken now, the one held before released. Fails as `CheckoutDir::open`
  // does; nothing is held then.
  Result<checkout::CheckoutDir*> take(const std::string& repoDir);

  // The checkout held, if any.
  checkout::CheckoutDir* held() { return held_ ? &*held_ : nullptr; }

  // The held checkout's post-sync queue.
  PostSyncQueue& postSync() { return postSync_; }

 private:
  std::optional<checkout::CheckoutDir> held_;
  PostSyncQueue postSync_;
};

// One sync cycle: fetches the desired state, brings the checkout to the
// desired commit when it is elsewhere, runs the post-sync command once the
// checkout has moved (and again, spaced out, while it fails), and reports
// "idle", "syncing", "synced" (the post-sync command included) or "failed". Returns the error that ended the cycle, if any.
// The checkout is taken into `hold`, or is the one held there already.
// `report`, when given, receives what the cycle reported.
Status syncOnce(const CancelToken& ctx, const control::Client& client, Config cfg, CheckoutHold& hold,
                CycleReport* report = nullptr);

}  // namespace kavro::sync
