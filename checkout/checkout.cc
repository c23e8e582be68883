#include "checkout/checkout.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "checkout/internal.h"
#include "checkout/tree.h"
#include "git/locks.h"
#include "git/runner.h"

namespace kavro::checkout {

using git::findGitLocks;
using git::lockedError;
using git::runGit;
using git::Trust;
using git::verifiedMark;
using git::verifyCommit;

namespace {

// True when the record names the commits of the cut-short checkout, and the
// one it was writing is in the checkout's objects.
bool knownCheckout(const CancelToken& ctx, const CheckoutDir& co) {
  const Unfinished& left = co.unfinished();
  if (left.to.empty()) return false;
  auto type = objectType(ctx, co, left.to);
  return type && *type == "commit";
}

// Finishes a checkout that was cut short or found incomplete: rewrites the
// paths that differ between the commit it started from and the one it was
// writing, and nothing else. When the desired commit (verified already, with
// trust on) is another one, those paths go back to the commit it started
// from instead, or, with no tree before it, to the desired commit.
Status repairCheckout(const CancelToken& ctx, CheckoutDir& co, const std::string& desired) {
  const Unfinished left = co.unfinished();
  KAVRO_TRY_ASSIGN(auto step, co.begin(Work::Checkout, left.from, left.to));
  KAVRO_TRY_ASSIGN(Changes changes, changedPaths(ctx, co, left.from, left.to));
  // Cut short before it wrote anything (before git's own checks, perhaps):
  // there is nothing to repair, and the checkout runs again as always, with
  // every one of git's refusals.
  if (!left.untouched.empty() && snapshot(co, changes).digest() == left.untouched) return step.finish(ok());
  // The commit it was writing is finished only while it is still the one
  // desired. A commit the service has since left (for a fix, or to go back)
  // is not: a checkout that cannot finish (a path no file system here can
  // create, a tree that never passes the check) would otherwise stand before
  // every later commit for good. The same holds for one that no longer passes
  // the trust as it is now, as the desired commit has.
  std::string target = left.to;
  if (!sameCommit(target, desired)) {
    if (left.from.empty()) {
      // No tree before it: its paths go straight to the desired commit.
      KAVRO_TRY_ASSIGN(const Changes towards, changedPaths(ctx, co, left.from, desired));
      KAVRO_TRY_ASSIGN(changes, mergedTowards(co, changes, towards));
      target = desired;
    } else {
      // Its paths go back to the commit it started from; the checkout of
      // the desired one then runs as always, with every refusal of git's.
      KAVRO_TRY_ASSIGN(changes, backTo(co, changes));
      target = left.from;
    }
  }
  // From no tree, the paths written are the whole tree of the target (the
  // desired commit's too, when the paths go there instead).
  if (auto rewritten = rewritePaths(ctx, co, target, changes, left.since, left.from.empty()); !rewritten) {
    const Error& err = rewritten.error();
    // What stands in the way is named whole already.
    if (abandoned(err) || err.kind() == ErrorKind::FailedPrecondition) return fail(err);
    return fail(Error::wrap(err.kind(), "checkout of " + target + " is incomplete: " + err.message(), err));
  }
  return step.finish(checkTree(ctx, co, target, changes, ""));
}

// The part of `checkoutRevision` after the fetch.
// `present`: the commit was found in the checkout's objects, and nothing was
// fetched since.
Status checkoutFetched(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const Trust& trust,
                       bool present) {
  const std::string& repoDir = co.dir();
  // A git lock that appeared meanwhile is someone else's (an operator's git
  // waiting in its editor): named, never removed, and no checkout beside it.
  if (const auto locks = findGitLocks(co.gitDir()); !locks.empty()) return fail(lockedError(locks.front()));
  if (!present) KAVRO_TRY(requireCommit(ctx, co, id));
  if (trust.on()) KAVRO_TRY(verifyCommit(ctx, co.dir(), id, trust));
  // A cut-short checkout of commits the record does not name (a record of
  // the first format, or one that could not be read) is not forced: what it
  // wrote is not known, so the checkout below runs as always, and only a tree
  // that matches the commit everywhere finishes it.
  bool wholeTree = false;
  if (co.unfinished().work == Work::Checkout) {
    if (knownCheckout(ctx, co)) {
      KAVRO_TRY(repairCheckout(ctx, co, id));
    } else {
      wholeTree = true;
    }
  }

  const bool detached = headDetached(co);
  const std::string from = detached ? readHead(co) : currentGitSHA(repoDir);
  if (!sameCommit(from, id) || !detached || wholeTree) {
    KAVRO_TRY_ASSIGN(const Changes changes, changedPaths(ctx, co, from, id));
    const Snapshot before = snapshot(co, changes);
    KAVRO_TRY_ASSIGN(auto step, co.begin(Work::Checkout, from, wholeTree ? "" : id, before.digest()));
    // The object itself, never a branch or tag spelled like it; an ignored
    // file in the way is the operator's and is not replaced.
    const std::vector<std::string> move = {"checkout", "--detach", "--no-overwrite-ignore", id + "^{commit}", "--"};
    auto out = runGit(ctx, repoDir, move, readingObjects(co));
    // Refused over files that are the commit's own (see forgetConversions):
    // those go, and git is asked once more.
    if (!out && !abandoned(out.error()) && !from.empty() && snapshot(co, changes) == before) {
      KAVRO_TRY_ASSIGN(const std::size_t forgotten, forgetConversions(ctx, co, from, changes));
      if (forgotten > 0) out = runGit(ctx, repoDir, move, readingObjects(co));
    }
    // Refused before writing anything (local changes or untracked files in
    // the way, a lock that appeared): there is nothing to repair.
    if (!out) {
      return step.finish(fail(out.error()), [&] { return !wholeTree && snapshot(co, changes) == before; });
    }
    // git reports a file it could not write and still exits 0.
    KAVRO_TRY(step.finish(checkTree(ctx, co, id, changes, *out, wholeTree)));
  }
  if (trust.on()) co.setVerified(verifiedMark(id, trust));
  return ok();
}

}  // namespace

Status checkoutRevision(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const Trust& trust,
                        const FetchShape& shape) {
  // The remote is asked only for what the checkout lacks: nothing after a
  // clone that brought the commit, nothing to go back to a commit it holds.
  bool present = false;
  if (!co.newRemote()) {
    KAVRO_TRY_ASSIGN(present, holdsCommit(ctx, co, id));
  }
  if (!present) {
    KAVRO_TRY(fetchCommit(ctx, co, id, shape));
    co.setNewRemote(false);
  }
  const Status moved = checkoutFetched(ctx, co, id, trust, present);
  // After the checkout, so that the tree reaches the commit first; also when
  // git refused it, so that a checkout that fails for days still has its
  // objects packed.
  if (moved || !abandoned(moved.error())) housekeep(ctx, co);
  return moved;
}

namespace {

// True when `repoDir` holds no repository yet, or one whose HEAD is a branch
// that has no commit yet (a fresh clone before its first checkout): either way
// there is no revision to read, which is an answer rather than a failure.
bool noRevisionYet(const std::string& repoDir) {
  const std::string gitDir = joinPath({repoDir, ".git"});
  std::error_code err;
  if (!std::filesystem::exists(gitDir, err) && !err) return true;
  const auto head = readFile(joinPath({gitDir, "HEAD"}));
  if (!head || head->empty()) return false;
  const std::string line = firstLine(*head);
  if (line.rfind("ref: ", 0) != 0) return false;
  const std::string ref = trim(line.substr(5));
  if (ref.rfind("refs/heads/", 0) != 0 || ref.find("..") != std::string::npos) return false;
  if (std::filesystem::exists(joinPath({gitDir, ref}), err) || err) return false;
  // Read whole: a fresh clone's packed-refs holds every branch and tag of "origin".
  const std::string packed =
      readFile(joinPath({gitDir, "packed-refs"}), std::numeric_limits<std::size_t>::max()).value_or("");
  for (std::size_t at = 0; at < packed.size();) {
    const std::size_t end = std::min(packed.find('\n', at), packed.size());
    const std::string_view l(packed.data() + at, end - at);
    if (l.size() > ref.size() && l.substr(l.size() - ref.size()) == ref && l[l.size() - ref.size() - 1] == ' ') {
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string currentGitSHA(const std::string& repoDir) {
  // No checkout yet (no directory, or the empty one a hold makes before the
  // first clone): there is nothing to run git in, and nothing to read.
  std::error_code err;
  if (!std::filesystem::exists(joinPath({repoDir, ".git"}), err) && !err) return "";
  auto out = runGit(CancelToken::never(), repoDir, {"rev-parse", "HEAD"},
                    {.stdoutOnly = true, .answered = [&](const Error&) { return noRevisionYet(repoDir); }});
  return out ? trim(*out) : std::string();
}

bool headDetached(const CheckoutDir& co) {
  const std::string head = readHead(co);
  return !head.empty() && head.rfind("ref:", 0) != 0;
}

}  // namespace kavro::checkout
