#include "git/signatures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "git/runner.h"

namespace kavro::git {
namespace {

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

// The files whose contents decide what a trust setting trusts: the
// allowed-signers file itself, or the keyring's key and trust files (not
// gpg's sockets, locks and random seed, which change without changing trust).
std::vector<std::string> trustFiles(const std::string& path, bool keyring) {
  if (!keyring) return {path};
  std::vector<std::string> files;
  for (const std::string& dir : {path, path + "/public-keys.d"}) {
    std::error_code err;
    for (auto it = std::filesystem::directory_iterator(dir, err); !err && it != std::filesystem::directory_iterator();
         it.increment(err)) {
      const std::string name = it->path().filename().string();
      if (name == "random_seed" || name.ends_with(".lock") || name.rfind(".#lk", 0) == 0) continue;
      if (it->is_regular_file(err)) files.push_back(it->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::string Trust::fingerprint() const { return quote(allowedSigners) + " " + quote(gpgKeyring); }

std::string Trust::digest() const {
  Sha256 sum;
  for (const auto& [path, keyring] : {std::pair{allowedSigners, false}, std::pair{gpgKeyring, true}}) {
    if (path.empty()) continue;
    for (const auto& file : trustFiles(path, keyring)) {
      // Read whole, through a descriptor no child inherits and never waiting on a planted FIFO.
      const std::optional<std::string> content = readFile(file, std::numeric_limits<std::size_t>::max());
      sum.add(file);
      // A file that cannot be read counts as its own content: the check then fails in its own words.
      sum.add(content ? *content : std::string("unreadable"));
    }
  }
  return sum.hex();
}

Trust trustFromEnvironment() {
  return {.allowedSigners = absolutePath(trim(getenvOr("KAVRO_ALLOWED_SIGNERS"))),
          .gpgKeyring = absolutePath(trim(getenvOr("KAVRO_GPG_KEYRING")))};
}

std::string verifiedMark(const std::string& sha, const Trust& trust) {
  return sha + " " + trust.fingerprint() + " sha256:" + trust.digest();
}

Status verifyCommit(const CancelToken& ctx, const std::string& dir, const std::string& sha, const Trust& trust) {
  KAVRO_TRY(usable(sha, "KAVRO_ALLOWED_SIGNERS", trust.allowedSigners, false));
  KAVRO_TRY(usable(sha, "KAVRO_GPG_KEYRING", trust.gpgKeyring, true));
  // A kind that is not configured must not pass on the host's own trust (a
  // global allowed-signers file, a keyring in HOME): it gets one that cannot
  // exist, so git reports the signature as unverifiable in its own words.
  const std::string signers = trust.allowedSigners.empty() ? "/dev/null" : trust.allowedSigners;
  const std::string keyring = trust.gpgKeyring.empty() ? "/dev/null" : trust.gpgKeyring;
  auto out = runGit(ctx, dir, {"-c", "gpg.ssh.allowedSignersFile=" + signers, "verify-commit", sha},
                    {.env = {"GNUPGHOME=" + keyring}});
  if (out) return ok();
  const Error& err = out.error();
  // Not a verdict on the signature: the command did not get to give one
  // (cancelled, killed, stopped at a limit, or never started). A verdict is
  // an exit status of git's own.
  if (isCanceled(err) || !exitStatus(err)) return fail(err);
  // git says nothing at all about a commit without a signature: the error is
  // then the bare exit status, with no words of git's wrapped around it.
  const bool silent = err.cause() == nullptr;
  return fail(Error::wrap(err.kind(),
                          "commit " + sha + " is not signed by a trusted key: " +
                              (silent ? "it carries no signature (" + err.message() + ")" : err.message()),
                          err));
}

}  // namespace kavro::git
