#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "gitops/checkout_dir.h"
#include "gitops/signatures.h"

namespace kavro::gitops {

// The desired commit as an object id: `desired` without the white space
// around it and in lower case, when that is 40 hexadecimal digits (64 in a
// SHA-256 repository). Anything else (a name, an expression, an abbreviation)
// is refused: "desired commit <quoted value> is not a full commit id (40 or 64
// hexadecimal digits)".
Result<std::string> commitId(const std::string& desired);

// True when `a` and `b` name the same object id: neither empty, equal but for case.
bool sameCommit(const std::string& a, const std::string& b);

// Makes the checkout a clone of `repoURL` whose "origin" is that URL. With no
// "<dir>/.git", clones without writing a tree into the checkout's clone
// directory, deletes the local branch the clone made (HEAD names no commit
// until a checkout has written one), and moves its ".git" into place; a
// checkout directory that holds anything else is refused, as git would. With
// one, sets the URL of "origin" anew. Records the work in `co` before git
// starts; only work that was cut short stays unfinished. The URL stays with
// `co`: the token goes only to its host (see `RunOptions::remote`).
Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL);

// Fetches "origin" with pruning (the token goes only to the host of the URL
// `ensureRepo` gave `co`), then brings the checkout to commit `id` (as
// `commitId` gives it) with HEAD detached. Fails, changing nothing, when a git
// lock that is not the worker's own is there, when `id` names no commit in the
// checkout's objects, or, with `trust` on, when the commit does not pass
// `verifyCommit`. A checkout that `co` records as unfinished is repaired
// first: only the paths that differ between the commit it started from and
// the one it was writing are rewritten. The checkout refuses to replace
// local changes, untracked or ignored files; afterwards every path that had
// to change must match the commit, or the checkout stays unfinished and the
// failure names the paths.
Status checkoutRevision(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const Trust& trust = {});

// The commit HEAD names in `repoDir`, read from git's standard output alone,
// or empty text when git cannot tell. Runs under a token never cancelled.
std::string currentGitSHA(const std::string& repoDir);

// True when HEAD in the checkout names a commit directly, not through a branch.
bool headDetached(const CheckoutDir& co);

// Creates `dir` and every missing level above it with `mode` (subject to the umask).
Status mkdirAll(const std::string& dir, unsigned mode);

}  // namespace kavro::gitops
