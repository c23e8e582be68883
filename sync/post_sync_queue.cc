#include "sync/post_sync_queue.h"

#include <utility>

#include "base/observe.h"
#include "checkout/checkout.h"

namespace kavro::sync {

PostSyncQueue::PostSyncQueue(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Status PostSyncQueue::recordMove(checkout::CheckoutDir& co, const PostSyncSettings& settings, const std::string& from,
                                 const std::string& to) {
  before_ = co.postSync();
  if (settings.command.empty() || checkout::sameCommit(from, to)) return ok();
  checkout::PostSyncPending next{to, from};
  if (before_.sha == to) next.previous = before_.previous;
  return co.setPostSync(next);
}

void PostSyncQueue::moveFailed(checkout::CheckoutDir& co, bool treeAsItWas) {
  if (!treeAsItWas) return;
  // The cycle fails for the move already. The record still names the run for
  // the commit that never came, in place of the one pending before, which is
  // lost: the log says so.
  if (Status restored = co.setPostSync(before_); !restored) {
    observe::current().notice("post-sync", "the run pending for " + before_.sha + " before the move is dropped: " +
                                               restored.error().message());
  }
}

Status PostSyncQueue::settle(const CancelToken& ctx, checkout::CheckoutDir& co, const std::string& id, bool moved,
                             const PostSyncSettings* known, const std::string& projectID, const std::string& workerID,
                             std::chrono::nanoseconds pollInterval) {
  const checkout::PostSyncPending pending = co.postSync();
  if (pending.sha.empty()) return ok();
  KAVRO_TRY_ASSIGN(const PostSyncSettings settings, known ? Result<PostSyncSettings>(*known) : postSyncFromEnvironment());
  if (!checkout::sameCommit(pending.sha, id) || settings.command.empty()) {
    KAVRO_TRY(co.setPostSync({}));
    failed_ = {};
    return ok();
  }
  // A run recorded by this cycle's move starts afresh, even for a commit that
  // failed before.
  if (moved || failed_.sha != pending.sha) {
    failed_ = {};
    failed_.sha = pending.sha;
  }
  // Between runs, the last failure stands: no alert clears while it is still broken.
  if (failed_.last && now_() < failed_.due) return fail(*failed_.last);
  Status ran = runPostSync(ctx, settings, {pending.sha, pending.previous, co.dir(), projectID, workerID});
  // The worker stops: the run stays pending for its next start.
  if (!ran && ctx.cancelled()) return ran;
  if (!ran) {
    ++failed_.count;
    failed_.due = now_() + postSyncRetryWait(pollInterval, failed_.count);
    failed_.last = ran.error();
    return ran;
  }
  failed_ = {};
  return co.setPostSync({});
}

}  // namespace kavro::sync
