#include "gitops/checkout.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "base/text.h"
#include "gitops/clone_url.h"
#include "gitops/runner.h"

namespace kavro::gitops {
namespace {

// Values from the service or the environment reach git as arguments; one that
// begins with "-" would be read as an option, so it is refused instead.
Status refuseOption(const char* what, const std::string& value) {
  if (!value.empty() && value[0] == '-') {
    return fail(Error(ErrorKind::InvalidArgument,
                      std::string("refusing ") + what + " " + quote(redactURLUserinfo(value)) +
                          ": it begins with \"-\" and git would read it as an option"));
  }
  return ok();
}

// True when git did not end on its own (killed, or stopped at a time limit):
// it may have left its lock files, and whatever it was writing, half done.
bool cutShort(const Error& err) {
  return err.find(ErrorKind::Signaled) != nullptr || err.find(ErrorKind::DeadlineExceeded) != nullptr;
}

// A checkout that git refused before it wrote any file: conflicts with the
// tree (exit status 1), or a target that is no commit (exit status 128 with
// one of these texts). Anything else may have left the tree half written.
bool refusedBeforeWriting(const Error& err) {
  const auto code = exitStatus(err);
  if (!code || cutShort(err)) return false;
  if (*code == 1) return true;
  const std::string& text = err.message();
  return *code == 128 && (text.find("reference is not a tree") != std::string::npos ||
                          text.find("does not take a path argument") != std::string::npos ||
                          text.find("to a non-commit") != std::string::npos);
}

// True when `dir` does not exist or holds nothing: a clone there that is cut
// short leaves only what the clone wrote.
bool absentOrEmpty(const std::string& dir) {
  std::error_code err;
  return !std::filesystem::exists(dir, err) || std::filesystem::is_empty(dir, err);
}

}  // namespace

Status mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(Error::fromErrno("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") KAVRO_TRY(mkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Somebody else may have made it meanwhile; a directory there is fine.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(Error::fromErrno("mkdir " + dir, err));
  }
  return ok();
}

Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL) {
  const std::string url = gitCloneURL(repoURL);
  KAVRO_TRY(refuseOption("repository URL", url));
  const std::string& repoDir = co.dir();
  struct stat st;
  if (::stat(joinPath({repoDir, ".git"}).c_str(), &st) == 0) {
    KAVRO_TRY(co.begin(Work::Update));
    auto out = runGit(ctx, repoDir, {"remote", "set-url", "origin", url}, {.lockFd = co.lockFd()});
    if (!out) {
      co.end(cutShort(out.error()) ? Work::Update : Work::None);
      return fail(out.error());
    }
    return ok();
  }
  KAVRO_TRY(mkdirAll(parentDir(repoDir), 0755));
  // Into a directory that holds something else, git refuses the clone: it
  // then wrote nothing, and nothing there may ever be removed as its leftover.
  const bool fresh = absentOrEmpty(repoDir);
  if (fresh) KAVRO_TRY(co.begin(Work::Clone));
  auto out = runGit(ctx, "", {"clone", url, repoDir}, {.lockFd = co.lockFd()});
  if (!out) {
    co.end(fresh ? Work::Clone : Work::None);
    return fail(out.error());
  }
  co.record(Work::Update);
  return ok();
}

Status checkoutRevision(const CancelToken& ctx, CheckoutDir& co, const std::string& gitRef, const std::string& gitSHA,
                        const Trust& trust) {
  std::string target = trim(gitSHA);
  if (target.empty()) target = trim(gitRef);
  if (target.empty()) target = "origin/main";
  KAVRO_TRY(refuseOption("revision", target));
  const std::string& repoDir = co.dir();
  KAVRO_TRY(co.begin(Work::Update));
  if (auto fetched = runGit(ctx, repoDir, {"fetch", "--prune", "origin"}, {.lockFd = co.lockFd()}); !fetched) {
    co.end(cutShort(fetched.error()) ? Work::Update : Work::None);
    return fail(fetched.error());
  }
  if (trust.on()) {
    if (auto verified = verifyCommit(ctx, co, target, trust); !verified) {
      co.end(Work::None);  // the fetch is complete; what was pending before stays so
      return fail(verified.error());
    }
  }
  const bool force = co.pending() == Work::Checkout;
  KAVRO_TRY(co.begin(Work::Checkout));
  const std::vector<std::string> args = force ? std::vector<std::string>{"checkout", "--force", "--detach", target}
                                              : std::vector<std::string>{"checkout", "--detach", target};
  if (auto out = runGit(ctx, repoDir, args, {.lockFd = co.lockFd()}); !out) {
    co.end(refusedBeforeWriting(out.error()) ? Work::None : Work::Checkout);
    return fail(out.error());
  }
  if (force) {
    // Files the cut-short checkout wrote that the target does not track.
    if (auto out = runGit(ctx, repoDir, {"clean", "-fd"}, {.lockFd = co.lockFd()}); !out) {
      co.end(Work::Checkout);
      return fail(out.error());
    }
  }
  co.repaired();
  if (trust.on()) co.setVerified(verifiedMark(target, trust));
  co.end(Work::None);
  return ok();
}

std::string currentGitSHA(const std::string& repoDir) {
  auto out = runGit(CancelToken::never(), repoDir, {"rev-parse", "HEAD"}, {.stdoutOnly = true});
  return out ? trim(*out) : std::string();
}

}  // namespace kavro::gitops
