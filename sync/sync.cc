#include "sync/sync.h"

#include "base/text.h"
#include "control/worker_api.h"
#include "gitops/checkout.h"
#include "gitops/index_lock.h"

namespace kavro::sync {

Status syncOnce(const CancelToken& ctx, const control::Client& client, Config cfg) {
  auto desired = control::getDesired(ctx, client, cfg);
  if (!desired) return fail(desired.error());

  auto send = [&](const std::string& current, const std::string& want, const char* status, const std::string& err) {
    return control::report(ctx, client, cfg.workerID, current, want, status, err);
  };

  if (!desired->Deployment || isBlank(desired->Deployment->GitSHA)) return send("", "", "idle", "");
  const control::DeploymentPayload& deploy = *desired->Deployment;
  const std::string& sha = deploy.GitSHA;  // compared and reported exactly as received

  const std::string repoURL = firstNonEmpty({getenvOr("PROJECT_GIT_URL"), deploy.GitURL, desired->Project.GitURL});
  if (repoURL.empty()) {
    const Error noURL(ErrorKind::InvalidArgument, "project has no git_url");
    (void)send("", sha, "failed", noURL.message());  // the cause matters, not whether it was reported
    return fail(noURL);
  }

  // A git killed in the middle of its work leaves its index lock behind, and
  // HEAD may then name the desired commit over a half-written tree. Such a
  // checkout is brought to the commit again, whatever HEAD says.
  const gitops::IndexLock lock = gitops::inspectIndexLock(cfg.repoDir);
  if (lock.state == gitops::IndexLock::State::Held) {
    const Error held = gitops::heldLockError(lock);
    (void)send(gitops::currentGitSHA(cfg.repoDir), sha, "failed", held.message());
    return fail(held);
  }
  const bool recovering = lock.state == gitops::IndexLock::State::Stale;
  if (recovering) {
    if (auto removed = gitops::removeStaleLock(lock); !removed) {
      (void)send(gitops::currentGitSHA(cfg.repoDir), sha, "failed", removed.error().message());
      return removed;
    }
  }

  const std::string current = gitops::currentGitSHA(cfg.repoDir);
  if (current == sha && !recovering) return send(current, sha, "synced", "");

  KAVRO_TRY(send(current, sha, "syncing", ""));

  if (auto ensured = gitops::ensureRepo(ctx, cfg.repoDir, repoURL); !ensured) {
    (void)send(gitops::currentGitSHA(cfg.repoDir), sha, "failed", ensured.error().message());
    return ensured;
  }
  const Status moved = gitops::checkoutRevision(ctx, cfg.repoDir, deploy.GitRef, sha,
                                                recovering ? gitops::CheckoutMode::Force : gitops::CheckoutMode::Normal);
  const std::string after = gitops::currentGitSHA(cfg.repoDir);
  if (!moved) {
    (void)send(after, sha, "failed", moved.error().message());
    return moved;
  }
  return send(after, sha, "synced", "");
}

}  // namespace kavro::sync
