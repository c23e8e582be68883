#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "checkout/hold.h"

namespace kavro::checkout {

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
// holds anything else is refused (FailedPrecondition), as git would. With
// one, sets the URL of "origin" anew when it is not that URL already. Tells
// `co` when the next checkout must fetch (see `CheckoutDir::newRemote`).
// Records the work in `co` before git starts; only work that was cut short
// stays unfinished. The URL stays with `co`: the token goes only to its host
// (see `RunOptions::remote`). `id`: the commit the checkout is for (as
// `commitId` gives it); a repository made empty takes the object format its
// id is in (64 digits: SHA-256), as a clone takes the remote's.
Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL, const FetchShape& shape = {},
                  const std::string& id = "");

// Fetches what the checkout of commit `id` needs from "origin", in `shape`.
// With no depth: every branch and tag, with pruning, and the whole history
// when the checkout was shallow. With one: the commit itself, by its id, at
// that depth; from a server that does not allow fetching a commit by its id,
// the branches and tags at that depth, which must then hold the commit. A
// filter asks for a partial clone; with none, a partial clone gets whole
// objects from now on (those it lacks still come on demand).
Status fetchCommit(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const FetchShape& shape);

// git's automatic housekeeping, which a fetch would run at its end (a gc when
// loose objects or packs have piled up, and whatever maintenance the
// repository's configuration asks for). It runs apart from the fetch because
// it is judged apart: a repack reads the packs through mapped memory, which
// no read or write call shows, so it runs under the ceiling alone, without
// the stall watch that would take it for a remote that stopped sending. A
// failure is noticed, never the cycle's. One cut short may leave
// objects/maintenance.lock, which would silently skip every later run, or a
// lock of the refs it packs: it stays recorded as unfinished, so the next
// cycle removes them.
void housekeep(const CancelToken& ctx, CheckoutDir& co);

}  // namespace kavro::checkout
