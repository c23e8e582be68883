#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace kavro::git {

// The keys a commit must be signed by before it is checked out. Read afresh
// every cycle; with neither setting, commits are not verified at all.
struct Trust {
  // KAVRO_ALLOWED_SIGNERS: a file in git's SSH allowed-signers format.
  std::string allowedSigners;
  // KAVRO_GPG_KEYRING: an OpenPGP home (GNUPGHOME) holding the trusted public keys.
  std::string gpgKeyring;

  bool on() const { return !allowedSigners.empty() || !gpgKeyring.empty(); }
  // One line that names these settings, kept beside a commit verified under them.
  std::string fingerprint() const;
  // A SHA-256 over what the settings' files hold now (the allowed-signers
  // file; the keyring's key and trust files), read afresh at every call: a
  // key added, removed or changed under the same path changes it.
  std::string digest() const;
};

// The settings from the environment, trimmed, a relative path taken from the
// worker's current directory.
Trust trustFromEnvironment();

// What the checkout's record keeps after `sha` passed under `trust`: the
// commit, the settings and the digest of what they hold.
std::string verifiedMark(const std::string& sha, const Trust& trust);

// Checks with git's own verify-commit, in the checkout `dir`, that `sha` carries a
// good signature by a key of `trust` (an SSH or an OpenPGP signature, as the
// settings allow; either kind when both are set). The trust reaches that one
// command only, on its command line and in its environment. Fails with
// "commit <sha> is not signed by a trusted key: <git's words>", or "commit
// <sha> cannot be verified: <setting> names <path>: <reason>" when a setting
// names nothing usable. A git that gave no verdict (cancelled, killed,
// stopped at a limit, never started) fails with its own error.
Status verifyCommit(const CancelToken& ctx, const std::string& dir, const std::string& sha, const Trust& trust);

}  // namespace kavro::git
