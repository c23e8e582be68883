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
                      std::string("refusing ") + what + " " + quote(redactURLPasswords(value)) +
                          ": it begins with \"-\" and git would read it as an option"));
  }
  return ok();
}

// A ".git" directory that git does not take for a repository (no HEAD, objects
// or refs) is what a clone killed in its first moments leaves; nothing else
// would ever make it whole again.
bool interruptedClone(const std::string& gitDir) {
  struct stat st;
  if (::stat(gitDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const char* entry : {"HEAD", "objects", "refs"}) {
    if (::stat(joinPath({gitDir, entry}).c_str(), &st) != 0) return true;
  }
  return false;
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

Status ensureRepo(const CancelToken& ctx, const std::string& repoDir, const std::string& repoURL) {
  const std::string url = gitCloneURL(repoURL);
  KAVRO_TRY(refuseOption("repository URL", url));
  const std::string gitDir = joinPath({repoDir, ".git"});
  if (interruptedClone(gitDir)) {
    std::error_code err;
    std::filesystem::remove_all(gitDir, err);
    if (err) return fail(Error::fromErrno("remove interrupted clone " + gitDir, err.value()));
  }
  struct stat st;
  if (::stat(gitDir.c_str(), &st) == 0) {
    auto out = runGit(ctx, repoDir, {"remote", "set-url", "origin", url});
    if (!out) return fail(out.error());
    return ok();
  }
  KAVRO_TRY(mkdirAll(parentDir(repoDir), 0755));
  auto out = runGit(ctx, "", {"clone", url, repoDir});
  if (!out) return fail(out.error());
  return ok();
}

Status checkoutRevision(const CancelToken& ctx, const std::string& repoDir, const std::string& gitRef,
                        const std::string& gitSHA, CheckoutMode mode) {
  std::string target = trim(gitSHA);
  if (target.empty()) target = trim(gitRef);
  if (target.empty()) target = "origin/main";
  KAVRO_TRY(refuseOption("revision", target));
  if (auto fetched = runGit(ctx, repoDir, {"fetch", "--prune", "origin"}); !fetched) return fail(fetched.error());
  const std::vector<std::string> args = mode == CheckoutMode::Force
                                            ? std::vector<std::string>{"checkout", "--force", "--detach", target}
                                            : std::vector<std::string>{"checkout", "--detach", target};
  if (auto out = runGit(ctx, repoDir, args); !out) return fail(out.error());
  return ok();
}

std::string currentGitSHA(const std::string& repoDir) {
  auto out = runGit(CancelToken::never(), repoDir, {"rev-parse", "HEAD"});
  return out ? trim(*out) : std::string();
}

}  // namespace kavro::gitops
