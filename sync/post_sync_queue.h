#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "checkout/hold.h"
#include "sync/post_sync.h"

namespace kavro::sync {

// The post-sync command's queue for one held checkout: the run pending in the
// checkout's record (at most one: for the commit the checkout moved to last),
// and its failed runs, kept from one cycle to the next while the worker holds
// the checkout. It decides when the run is recorded, made, retried after a
// failure (spaced out), given up and cleared; the record says durably what is
// still to run, so a kill at any point leaves a run at least once.
class PostSyncQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` tells the time the retry waits are counted in.
  explicit PostSyncQueue(std::function<Clock::time_point()> now = Clock::now);

  // Before the checkout may change on a move from commit `from` to commit
  // `to`: records, durably, the run for `to` when `settings` name a command
  // and `to` is another commit than `from` (a checkout detached again, or
  // repaired, at its own commit is no move). The same run still pending keeps
  // the commit it came from. What was pending before is kept, for `moveFailed`.
  Status recordMove(checkout::CheckoutDir& co, const PostSyncSettings& settings, const std::string& from,
                    const std::string& to);

  // After the move begun by `recordMove` failed: when `treeAsItWas` (a commit
  // refused, a fetch failed, and no checkout left half done), what was pending
  // before still is, and nothing is for the commit that never came. A record
  // that cannot be put back is noticed (the cycle fails for the move already).
  void moveFailed(checkout::CheckoutDir& co, bool treeAsItWas);

  // The checkout is at commit `id` (`moved` there in this cycle or not): the
  // pending run, if any, is made now when its wait after a failure is over
  // (after a move, at once: failures before it count no more). A run pending
  // for another commit is for one the checkout has left, and a run with no
  // command set any more is given up: either is cleared. Returns ok once
  // nothing is pending any more; else the error that keeps the run pending
  // (the last failure, told again until the next run), the one of settings
  // that are none, or the one of a record that could not be cleared. A run
  // cut short by `ctx` stays pending, its failures as they were. `known`: the
  // settings, when the cycle has read them already; else they are read when a
  // run is pending. The command runs for the worker `workerID` of project
  // `projectID`; its waits after failures start from `pollInterval` (see
  // `postSyncRetryWait`).
  Status settle(const CancelToken& ctx, checkout::CheckoutDir& co, const std::string& id, bool moved,
                const PostSyncSettings* known, const std::string& projectID, const std::string& workerID,
                std::chrono::nanoseconds pollInterval);

  // Forgets the failed runs: the checkout they were for is no longer held.
  void forget() { failed_ = {}; }

 private:
  // The failed runs of the pending command: the next run waits until `due`.
  struct Failures {
    std::string sha;  // the commit the failures were for; empty: none failed
    int count = 0;
    Clock::time_point due;
    std::optional<Error> last;
  };

  std::function<Clock::time_point()> now_;
  Failures failed_;
  checkout::PostSyncPending before_;  // what was pending before the move in progress
};

}  // namespace kavro::sync
