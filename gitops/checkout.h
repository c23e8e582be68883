#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "gitops/checkout_dir.h"
#include "gitops/signatures.h"

namespace kavro::gitops {

// Makes the checkout a clone of `repoURL` whose "origin" is that URL: clones
// into it (creating missing parents with mode 0755) when "<dir>/.git" does
// not exist, else sets the URL of "origin" anew. Records the work in `co`
// before git starts, and what a failure left unfinished after it.
Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL);

// Fetches "origin" with pruning, then detaches HEAD at the trimmed `gitSHA`,
// else the trimmed `gitRef`, else "origin/main". When a half-written tree is
// pending in `co`, the checkout is forced and what the cut-short work left
// untracked is cleaned away ("clean -fd"), so nothing of it remains. With
// `trust` on, the target must pass `verifyCommit` between the fetch and the
// checkout; if it does not, the checkout is not touched.
Status checkoutRevision(const CancelToken& ctx, CheckoutDir& co, const std::string& gitRef, const std::string& gitSHA,
                        const Trust& trust = {});

// The commit HEAD names in `repoDir`, read from git's standard output alone,
// or empty text when git cannot tell. Runs under a token never cancelled.
std::string currentGitSHA(const std::string& repoDir);

// Creates `dir` and every missing level above it with `mode` (subject to the umask).
Status mkdirAll(const std::string& dir, unsigned mode);

}  // namespace kavro::gitops
