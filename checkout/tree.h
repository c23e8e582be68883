#pragma once

#include <cstddef>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "checkout/hold.h"
#include "checkout/path_list.h"

namespace kavro::checkout {

// The paths that differ between two commits, as a checkout from one to the
// other must write them: those the target has, and those it removes, each
// with what else is known of it (see `PathChange`). Kept in a file of the
// git directory, never all in memory.
using Changes = PathChanges;

// `from` empty: no tree was written yet, so every path of `to` is to be
// written. git's diff is taken as it comes, entry by entry, into the list.
Result<Changes> changedPaths(const CancelToken& ctx, const CheckoutDir& co, const std::string& from,
                             const std::string& to);

// The paths of `toOther` and `toTarget` (both from one commit), each as it is
// in the target: what a checkout from that commit to the target must write,
// also where another checkout towards `toOther` may have written.
Result<Changes> mergedTowards(const CheckoutDir& co, const Changes& toOther, const Changes& toTarget);

// The paths of `toTarget` (from one commit to another) as they are in the
// first commit: what undoes a checkout that went part of the way.
Result<Changes> backTo(const CheckoutDir& co, const Changes& toTarget);

// What can be seen of the paths a checkout may write, and of HEAD: a git that
// refused before writing, or was cut short before it began to, leaves all of
// it as it was. Only what a write changes counts (not the device number, not
// a change of mode or owner), so that a reboot or a chmod is no write.
struct Snapshot {
  // Of HEAD and of each path (written ones first, then removed ones): its
  // inode, time of change and size, or that it is not there; summed up, so
  // that a snapshot of any number of paths is one line. Empty when the paths
  // could not be read: such a snapshot equals none.
  std::string sum;
  bool operator==(const Snapshot& other) const { return !sum.empty() && sum == other.sum; }

  // One line for the record; empty when not known.
  std::string digest() const { return sum; }
};

// The snapshot of `changes` and of HEAD as they are now.
Snapshot snapshot(const CheckoutDir& co, const Changes& changes);

// Fails when HEAD is not `to`, detached, or a path of `changes` differs from
// the commit; `said` is git's output, kept for the text.
Status checkTree(const CancelToken& ctx, const CheckoutDir& co, const std::string& to, const Changes& changes,
                 const std::string& said, bool wholeTree = false);

// Brings the paths of `changes` to commit `to`, index and tree, and detaches
// HEAD there; every other path stays as it is. Refuses, changing nothing of
// the tree, when something that is not the worker's stands in the way: a
// FailedPrecondition that names the path, the only one it fails with.
// `wholeTree`: the paths written are every path of `to` (a checkout that
// began with no tree at all), and git gets them as one pathspec, ".": git
// matches every path of the tree against every pathspec it is given, so a
// list of all of them would cost it time that grows with the square of their
// number (minutes for 100,000 paths).
Status rewritePaths(const CancelToken& ctx, const CheckoutDir& co, const std::string& to, const Changes& changes,
                    const std::string& since, bool wholeTree = false);

// Before a checkout from commit `from` that writes or removes `changes`:
// git refuses to replace a file it takes for changed ("Your local changes
// ... would be overwritten"), also one that is byte for byte what the
// checkout of `from` wrote, when adding it again would convert it. Such a
// file is the commit's, not a local change: it is removed, so that git
// writes the next commit's there. A real edit stays, and git refuses as ever.
// Returns how many it removed.
Result<std::size_t> forgetConversions(const CancelToken& ctx, const CheckoutDir& co, const std::string& from,
                                      const Changes& changes);

}  // namespace kavro::checkout
