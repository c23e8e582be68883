#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "checkout/hold.h"
#include "git/signatures.h"

namespace kavro::checkout {

// The desired commit as an object id: `desired` without the white space
// around it and in lower case, when that is 40 hexadecimal digits (64 in a
// SHA-256 repository). Anything else (a name, an expression, an abbreviation)
// is refused: "desired commit <quoted value> is not a full commit id (40 or 64
// hexadecimal digits)".
Result<std::string> commitId(const std::string& desired);

// True when `a` and `b` name the same object id: neither empty, equal but for case.
bool sameCommit(const std::string& a, const std::string& b);

// How much of "origin" the checkout takes, from the worker's environment,
// read every cycle.
struct FetchShape {
  // KAVRO_GIT_DEPTH: the desired commit itself is fetched, by its id, with
  // this many commits of history; 0: all of it.
  int depth = 0;
  // KAVRO_GIT_FILTER: a value of git's --filter ("blob:none", "tree:0") for a
  // partial clone, whose missing objects the checkout fetches on demand;
  // empty: every object.
  std::string filter;
};

// The shape from KAVRO_GIT_DEPTH (a whole number of at least 1; blank: 0)
// and KAVRO_GIT_FILTER (trimmed), read now. Fails on a depth that is not
// one, naming the variable.
Result<FetchShape> fetchShapeFromEnvironment();

// Makes the checkout a clone of `repoURL` whose "origin" is that URL. With no
// "<dir>/.git", clones without writing a tree into the checkout's clone
// directory (with the shape's filter; with a depth, the repository is only
// made, and the checkout fetches the desired commit into it), deletes the
// local branch the clone made (HEAD names no commit until a checkout has
// written one), and moves its ".git" into place; a checkout directory that
// holds anything else is refused, as git would. With one, sets the URL of
// "origin" anew when it is not that URL already. Tells `co` when the next
// checkout must fetch (see `CheckoutDir::newRemote`). Records the work in
// `co` before git starts; only work that was cut short stays unfinished. The
// URL stays with `co`: the token goes only to its host (see
// `RunOptions::remote`). `id`: the commit the checkout is for (as `commitId`
// gives it); a repository made empty takes the object format its id is in
// (64 digits: SHA-256), as a clone takes the remote's.
Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL, const FetchShape& shape = {},
                  const std::string& id = "");

// Brings the checkout to commit `id` (as `commitId` gives it) with HEAD
// detached. Fetches from "origin" first (the token goes only to the host of
// the URL `ensureRepo` gave `co`) when the commit is not in the checkout's
// objects, or when "origin" has a new URL, never right after a clone: with no
// depth, every branch and tag with pruning; with one, the commit by its id at
// that depth, or, from a server that does not allow that, the branches and
// tags at that depth. Fails, changing nothing, when a git lock that is not
// the worker's own is there, when `id` names no commit in the checkout's
// objects, or, with `trust` on, when the commit does not pass
// `verifyCommit`. A checkout that `co` records as unfinished is repaired
// first: only the paths that differ between the commit it started from and
// the one it was writing are rewritten. The checkout refuses to replace
// local changes, untracked or ignored files; afterwards every path that had
// to change must match the commit, or the checkout stays unfinished and the
// failure names the paths.
Status checkoutRevision(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const git::Trust& trust = {},
                        const FetchShape& shape = {});

// The commit HEAD names in `repoDir`, read from git's standard output alone,
// or empty text when git cannot tell. Runs under a token never cancelled.
std::string currentGitSHA(const std::string& repoDir);

// True when HEAD in the checkout names a commit directly, not through a branch.
bool headDetached(const CheckoutDir& co);

}  // namespace kavro::checkout
