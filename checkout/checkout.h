#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "checkout/hold.h"
#include "checkout/objects.h"
#include "checkout/remote.h"
#include "git/signatures.h"

namespace kavro::checkout {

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
