#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "checkout/hold.h"
#include "git/runner.h"

namespace kavro::checkout {

// The desired commit as an object id: `desired` without the white space
// around it and in lower case, when that is 40 hexadecimal digits (64 in a
// SHA-256 repository). Anything else (a name, an expression, an abbreviation)
// is refused: "desired commit <quoted value> is not a full commit id (40 or 64
// hexadecimal digits)".
Result<std::string> commitId(const std::string& desired);

// True when `a` and `b` name the same object id: neither empty, equal but for case.
bool sameCommit(const std::string& a, const std::string& b);

// The tree with no entries, which git knows without storing it.
std::string emptyTree(const std::string& id);

// True when the checkout is a partial clone: its packs from "origin" lack
// objects that git fetches on demand, as a promisor file beside them says.
bool partialClone(const CheckoutDir& co);

// `options` for a command that reads the checkout's objects: in a partial
// clone it may fetch the missing ones from "origin" on demand, so it gets what
// a fetch gets (the askpass, the token for the URL's host, no housekeeping).
git::RunOptions readingObjects(const CheckoutDir& co, git::RunOptions options = {});

// The type of object `id` in the checkout's objects, or an error when it is
// not there.
Result<std::string> objectType(const CancelToken& ctx, const CheckoutDir& co, const std::string& id);

// Whether commit `id` is in the checkout's objects already. A commit that
// is not there is no failure of git's: it is what every new commit is.
Result<bool> hasCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id);

// Whether commit `id`, in the checkout's objects, has everything a checkout
// of it reads: its trees and blobs, and its history as far as git needs it,
// there, reachable from a ref, or left for a partial clone to fetch on
// demand. A fetch that ended part-way through the pack leaves the objects it
// had unpacked, a commit first and its tree not yet; what it left is found
// incomplete here, as git's own check after a fetch would find it.
Result<bool> wholeCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id);

// Whether the checkout holds commit `id` whole: a checkout of it needs
// nothing from the remote but what a partial clone fetches on demand.
Result<bool> holdsCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id);

// Fails unless `id` is a full id of a commit in the checkout's objects
// (not an abbreviation of a longer one, not a tag that points at one).
Status requireCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id);

}  // namespace kavro::checkout
