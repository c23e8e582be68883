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
    postSync_.forget();
  }
  KAVRO_TRY_ASSIGN(checkout::CheckoutDir opened, checkout::CheckoutDir::open(repoDir));
  held_.emplace(std::move(opened));
  return &*held_;
}

namespace {

// The cycle's reports to the service, and what they told, in `told`.
class Reports {
 public:
  Reports(const CancelToken& ctx, const control::Client& client, const std::string& workerID, CycleReport& told)
      : ctx_(ctx), client_(client), workerID_(workerID), told_(told) {}

  // The commit the later reports name as desired, as the service gave it.
  void desire(const std::string& sha) { desired_ = sha; }

  // Sends one report, with the checkout at `current`.
  Status send(const std::string& current, const char* status, const std::string& err = "") {
    told_.attempted = true;
    told_.current = current;
    told_.desired = desired_;
    Status sent = control::report(ctx_, client_, workerID_, current, desired_, status, err);
    if (sent) told_.delivered = status;
    return sent;
  }

  // Reports "failed" with `current` and returns the error itself: the cause
  // matters, not whether the report was accepted. Work that the worker's stop
  // cut short is no verdict on the sync: nothing is reported for it.
  Status failed(const std::string& current, Error err) {
    if (ctx_.cancelled()) return fail(std::move(err));
    (void)send(current, st::kFailed, err.message());
    return fail(std::move(err));
  }

  // The checkout is at the desired commit, `at`: reports "synced" once
  // `settled` (what the post-sync queue made of its pending run) is ok, else
  // "failed" with its error.
  Status synced(const std::string& at, Status settled) {
    if (!settled) return failed(at, std::move(settled).error());
    return send(at, st::kSynced);
  }

 private:
  const CancelToken& ctx_;
  const control::Client& client_;
  const std::string& workerID_;
  CycleReport& told_;
  std::string desired_;
};

Status runCycle(const CancelToken& ctx, const control::Client& client, const Config& cfg, CheckoutHold& hold,
                CycleReport& told) {
  KAVRO_TRY_ASSIGN(const control::DesiredResp desired, control::getDesired(ctx, client, cfg.workerID, cfg.projectID));
  Reports reports(ctx, client, cfg.workerID, told);
  if (!desired.Deployment || isBlank(desired.Deployment->GitSHA)) return reports.send("", st::kIdle);
  const control::DeploymentPayload& deploy = *desired.Deployment;
  const std::string& sha = deploy.GitSHA;  // compared and reported exactly as received
  reports.desire(sha);

  const std::string repoURL = firstNonEmpty({getenvOr("PROJECT_GIT_URL"), deploy.GitURL, desired.Project.GitURL});
  if (repoURL.empty()) return reports.failed("", Error(ErrorKind::InvalidArgument, "project has no git_url"));

  // The checkout is this worker's from its first cycle to its end; while
  // another worker holds it, no git runs there, not even to read the revision.
  auto taken = hold.take(cfg.repoDir);
  if (!taken) return reports.failed("", taken.error());
  checkout::CheckoutDir& co = **taken;
  PostSyncQueue& queue = hold.postSync();

  // Work that an earlier cycle began and did not finish may have left HEAD at
  // the desired commit over a half-written tree: it is always finished first.
  const checkout::Unfinished left = co.unfinished();
  const bool unfinished = left.work != checkout::Work::None;
  const std::string current = checkout::currentGitSHA(co.dir());
  // Only an object id names one commit for good; anything else is refused
  // before git changes anything.
  const auto id = checkout::commitId(sha);
  if (!id) return reports.failed(current, id.error());
  const git::Trust trust = git::trustFromEnvironment();

  if (checkout::sameCommit(current, *id) && checkout::headDetached(co) && !unfinished) {
    // A commit is verified once, when it is checked out; a checkout that was
    // already there when the trust settings came (or changed, or what their
    // files hold changed) is verified the first time that is seen, and is not
    // moved if it does not pass.
    if (trust.on()) {
      const std::string mark = git::verifiedMark(*id, trust);
      if (co.verified() != mark) {
        if (auto verified = git::verifyCommit(ctx, co.dir(), *id, trust); !verified) {
          return reports.failed(current, verified.error());
        }
        co.setVerified(mark);
      }
    }
    // No move: a run pending from before, if any, keeps its wait.
    return reports.synced(current, queue.settle(ctx, co, *id, false, nullptr, cfg.projectID, cfg.workerID,
                                                cfg.pollInterval));
  }

  // How much of the repository to take, read now like every setting of the
  // cycle; a value that is not one fails the cycle before git is asked.
  const auto shape = checkout::fetchShapeFromEnvironment();
  if (!shape) return reports.failed(current, shape.error());
  const auto postSync = postSyncFromEnvironment();
  if (!postSync) return reports.failed(current, postSync.error());

  observe::current().syncStarted(*id);
  KAVRO_TRY(reports.send(current, st::kSyncing));

  // Failures of the git work below are reported with the revision read again.
  if (unfinished) {
    if (auto recovered = co.recover(); !recovered) {
      return reports.failed(checkout::currentGitSHA(co.dir()), recovered.error());
    }
  } else {
    // A git lock the worker did not leave belongs to someone else's git, or
    // to one that failed without the worker: it is named, never removed.
    const auto locks = git::findGitLocks(co.gitDir());
    if (!locks.empty()) return reports.failed(checkout::currentGitSHA(co.dir()), git::lockedError(locks.front()));
  }
  // The post-sync run is recorded before the checkout can change anything, so
  // that a kill at any point after leaves it pending: it runs at least once.
  // HEAD detached again, or a tree repaired, at the commit it was already at
  // (something attached it to a branch) is no move to a new commit.
  const std::string from = left.work == checkout::Work::Checkout && left.to == *id ? left.from : current;
  if (auto recorded = queue.recordMove(co, *postSync, from, *id); !recorded) {
    return reports.failed(checkout::currentGitSHA(co.dir()), recorded.error());
  }
  auto moved = checkout::ensureRepo(ctx, co, repoURL, *shape, *id);
  if (moved) moved = checkout::checkoutRevision(ctx, co, *id, trust, *shape);
  const std::string after = checkout::currentGitSHA(co.dir());
  if (!moved) {
    // A commit refused (unknown, not signed), or a fetch that failed, left the
    // tree as it was.
    queue.moveFailed(co, after == current && co.unfinished().work != checkout::Work::Checkout);
    return reports.failed(after, moved.error());
  }
  return reports.synced(after, queue.settle(ctx, co, *id, !checkout::sameCommit(from, *id), &*postSync,
                                            cfg.projectID, cfg.workerID, cfg.pollInterval));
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
