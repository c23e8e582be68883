#include "sync/sync.h"

#include "base/observe.h"
#include "base/text.h"
#include "checkout/checkout.h"
#include "checkout/hold.h"
#include "control/worker_api.h"
#include "git/locks.h"
#include "git/signatures.h"
#include "sync/post_sync.h"

namespace kavro::sync {

namespace st = control::status;

Result<checkout::CheckoutDir*> CheckoutHold::take(const std::string& repoDir) {
  if (held_) {
    auto path = checkout::checkoutPath(repoDir);
    if (path && *path == held_->dir()) {
      if (auto kept = held_->keepHold(); !kept) {
        held_.reset();
        return fail(kept.error());
      }
      return &*held_;
    }
    held_.reset();
    retry_ = {};
  }
  auto opened = checkout::CheckoutDir::open(repoDir);
  if (!opened) return fail(opened.error());
  held_.emplace(std::move(*opened));
  return &*held_;
}

namespace {

Status runCycle(const CancelToken& ctx, const control::Client& client, const Config& cfg, CheckoutHold& hold,
                CycleReport& told) {
  auto desired = control::getDesired(ctx, client, cfg.workerID, cfg.projectID);
  if (!desired) return fail(desired.error());

  auto send = [&](const std::string& current, const std::string& want, const char* status, const std::string& err) {
    told.attempted = true;
    told.current = current;
    told.desired = want;
    Status sent = control::report(ctx, client, cfg.workerID, current, want, status, err);
    if (sent) told.delivered = status;
    return sent;
  };

  if (!desired->Deployment || isBlank(desired->Deployment->GitSHA)) return send("", "", st::kIdle, "");
  const control::DeploymentPayload& deploy = *desired->Deployment;
  const std::string& sha = deploy.GitSHA;  // compared and reported exactly as received

  // Reports "failed" with `current` and returns the error itself: the cause
  // matters, not whether the report was accepted. Work that the worker's stop
  // cut short is no verdict on the sync: nothing is reported for it.
  auto failedWith = [&](const std::string& current, Error err) -> Status {
    if (ctx.cancelled()) return fail(std::move(err));
    (void)send(current, sha, st::kFailed, err.message());
    return fail(std::move(err));
  };
  const std::string repoURL = firstNonEmpty({getenvOr("PROJECT_GIT_URL"), deploy.GitURL, desired->Project.GitURL});
  if (repoURL.empty()) return failedWith("", Error(ErrorKind::InvalidArgument, "project has no git_url"));

  // The checkout is this worker's from its first cycle to its end; while
  // another worker holds it, no git runs there, not even to read the revision.
  auto taken = hold.take(cfg.repoDir);
  if (!taken) return failedWith("", taken.error());
  checkout::CheckoutDir* co = *taken;
  // The same as failedWith, with the revision read again after the git work.
  auto failed = [&](Error err) { return failedWith(checkout::currentGitSHA(co->dir()), std::move(err)); };

  // Work that an earlier cycle began and did not finish may have left HEAD at
  // the desired commit over a half-written tree: it is always finished first.
  const checkout::Unfinished left = co->unfinished();
  const bool unfinished = left.work != checkout::Work::None;
  const std::string current = checkout::currentGitSHA(co->dir());
  // Only an object id names one commit for good; anything else is refused
  // before git changes anything.
  const auto id = checkout::commitId(sha);
  if (!id) return failedWith(current, id.error());
  const git::Trust trust = git::trustFromEnvironment();

  // The checkout is at the desired commit, `at`, and `moved` there in this
  // cycle or not: the pending post-sync run, if any, is made now (when its
  // wait after a failure is over), and "synced" is reported only once it has
  // succeeded. A run pending for another commit is for one the checkout has
  // left: it is dropped.
  // `known`: the settings when the cycle has read them already.
  auto settle = [&](const std::string& at, bool moved, const PostSyncSettings* known) -> Status {
    const checkout::PostSyncPending pending = co->postSync();
    if (pending.sha.empty()) return send(at, sha, st::kSynced, "");
    PostSyncRetry& retry = hold.retry();
    auto settings = known ? Result<PostSyncSettings>(*known) : postSyncFromEnvironment();
    if (!settings) return failedWith(at, settings.error());
    if (!checkout::sameCommit(pending.sha, *id) || settings->command.empty()) {
      if (auto cleared = co->setPostSync({}); !cleared) return failedWith(at, cleared.error());
      retry = {};
      return send(at, sha, st::kSynced, "");
    }
    if (moved || retry.sha != pending.sha) {
      retry = {};
      retry.sha = pending.sha;
    }
    // Between runs, the last failure stands: no alert clears while it is still broken.
    if (retry.error && std::chrono::steady_clock::now() < retry.due) return failedWith(at, *retry.error);
    Status ran = runPostSync(ctx, *settings, {pending.sha, pending.previous, co->dir(), cfg.projectID, cfg.workerID});
    if (!ran && ctx.cancelled()) return ran;  // the worker stops: the run stays pending for its next start
    if (!ran) {
      ++retry.failures;
      retry.due = std::chrono::steady_clock::now() + postSyncRetryWait(cfg.pollInterval, retry.failures);
      retry.error = ran.error();
      return failedWith(at, ran.error());
    }
    retry = {};
    if (auto cleared = co->setPostSync({}); !cleared) return failedWith(at, cleared.error());
    return send(at, sha, st::kSynced, "");
  };
  if (checkout::sameCommit(current, *id) && checkout::headDetached(*co) && !unfinished) {
    // A commit is verified once, when it is checked out; a checkout that was
    // already there when the trust settings came (or changed, or what their
    // files hold changed) is verified the first time that is seen, and is not
    // moved if it does not pass.
    if (trust.on()) {
      const std::string mark = git::verifiedMark(*id, trust);
      if (co->verified() != mark) {
        if (auto verified = git::verifyCommit(ctx, co->dir(), *id, trust); !verified) {
          return failedWith(current, verified.error());
        }
        co->setVerified(mark);
      }
    }
    return settle(current, false, nullptr);
  }

  // How much of the repository to take, read now like every setting of the
  // cycle; a value that is not one fails the cycle before git is asked.
  const auto shape = checkout::fetchShapeFromEnvironment();
  if (!shape) return failedWith(current, shape.error());
  const auto postSync = postSyncFromEnvironment();
  if (!postSync) return failedWith(current, postSync.error());

  observe::current().syncStarted(*id);
  KAVRO_TRY(send(current, sha, st::kSyncing, ""));

  if (unfinished) {
    if (auto recovered = co->recover(); !recovered) return failed(recovered.error());
  } else {
    // A git lock the worker did not leave belongs to someone else's git, or
    // to one that failed without the worker: it is named, never removed.
    const auto locks = git::findGitLocks(co->gitDir());
    if (!locks.empty()) return failed(git::lockedError(locks.front()));
  }
  // The post-sync run is recorded before the checkout can change anything, so
  // that a kill at any point after leaves it pending: it runs at least once.
  // The same run still pending keeps the commit it came from. HEAD detached
  // again, or a tree repaired, at the commit it was already at (something
  // attached it to a branch) is no move to a new commit: no run is recorded
  // for it, and one still pending for that commit keeps its wait.
  const checkout::PostSyncPending before = co->postSync();
  const std::string from = left.work == checkout::Work::Checkout && left.to == *id ? left.from : current;
  const bool sameCommit = checkout::sameCommit(from, *id);
  if (!postSync->command.empty() && !sameCommit) {
    checkout::PostSyncPending next{*id, from};
    if (before.sha == *id) next.previous = before.previous;
    if (auto recorded = co->setPostSync(next); !recorded) return failed(recorded.error());
  }
  auto moved = checkout::ensureRepo(ctx, *co, repoURL, *shape, *id);
  if (moved) moved = checkout::checkoutRevision(ctx, *co, *id, trust, *shape);
  const std::string after = checkout::currentGitSHA(co->dir());
  if (!moved) {
    // A commit refused (unknown, not signed), or a fetch that failed, left the
    // tree as it was: what was pending before still is, and nothing is for
    // the commit that never came.
    if (after == current && co->unfinished().work != checkout::Work::Checkout) (void)co->setPostSync(before);
    return failedWith(after, moved.error());
  }
  return settle(after, !sameCommit, &*postSync);
}

}  // namespace

Status syncOnce(const CancelToken& ctx, const control::Client& client, Config cfg, CheckoutHold& hold,
                CycleReport* report) {
  CycleReport ignored;
  CycleReport& told = report ? *report : ignored;
  told = {};
  Status result = runCycle(ctx, client, cfg, hold, told);
  // Also after a cycle that could not reach the service: the record still says.
  told.postSyncPending = hold.held() != nullptr && !hold.held()->postSync().sha.empty();
  return result;
}

}  // namespace kavro::sync
