#include "gitops/signatures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/text.h"
#include "gitops/runner.h"

namespace kavro::gitops {
namespace {

std::string absoluteFromHere(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return joinPath({cwd, path});
}

// A setting that is on must name a file (or a directory) the worker can use.
Status usable(const std::string& sha, const char* setting, const std::string& path, bool directory) {
  if (path.empty()) return ok();
  auto unusable = [&](int errnum) {
    const Error cause = Error::fromErrno("", errnum);
    return fail(Error::wrap(ErrorKind::NotFound,
                            "commit " + sha + " cannot be verified: " + setting + " names " + quote(path) + ": " +
                                cause.message(),
                            cause));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unusable(errno);
  if (directory && !S_ISDIR(st.st_mode)) return unusable(ENOTDIR);
  if (!directory && S_ISDIR(st.st_mode)) return unusable(EISDIR);
  if (::access(path.c_str(), directory ? (R_OK | X_OK) : R_OK) != 0) return unusable(errno);
  return ok();
}

}  // namespace

std::string Trust::fingerprint() const { return quote(allowedSigners) + " " + quote(gpgKeyring); }

Trust trustFromEnvironment() {
  return {.allowedSigners = absoluteFromHere(trim(getenvOr("KAVRO_ALLOWED_SIGNERS"))),
          .gpgKeyring = absoluteFromHere(trim(getenvOr("KAVRO_GPG_KEYRING")))};
}

std::string verifiedMark(const std::string& sha, const Trust& trust) { return sha + " " + trust.fingerprint(); }

Status verifyCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& sha, const Trust& trust) {
  KAVRO_TRY(usable(sha, "KAVRO_ALLOWED_SIGNERS", trust.allowedSigners, false));
  KAVRO_TRY(usable(sha, "KAVRO_GPG_KEYRING", trust.gpgKeyring, true));
  // A kind that is not configured must not pass on the host's own trust (a
  // global allowed-signers file, a keyring in HOME): it gets one that cannot
  // exist, so git reports the signature as unverifiable in its own words.
  const std::string signers = trust.allowedSigners.empty() ? "/dev/null" : trust.allowedSigners;
  const std::string keyring = trust.gpgKeyring.empty() ? "/dev/null" : trust.gpgKeyring;
  auto out = runGit(ctx, co.dir(), {"-c", "gpg.ssh.allowedSignersFile=" + signers, "verify-commit", sha},
                    {.lockFd = co.lockFd(), .env = {"GNUPGHOME=" + keyring}});
  if (out) return ok();
  const Error& err = out.error();
  // Not a verdict on the signature: the command did not get to give one.
  if (isCanceled(err) || err.find(ErrorKind::DeadlineExceeded) || err.find(ErrorKind::Signaled)) return fail(err);
  // git says nothing at all about a commit without a signature.
  const bool silent = err.message().rfind("git ", 0) != 0;
  return fail(Error::wrap(err.kind(),
                          "commit " + sha + " is not signed by a trusted key: " +
                              (silent ? "it carries no signature (" + err.message() + ")" : err.message()),
                          err));
}

}  // namespace kavro::gitops
