#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "checkout/record.h"

namespace kavro::checkout {

// The directory inside the checkout that a clone is made in before its ".git"
// is moved into place: a clone cut short leaves nothing anywhere else.
inline constexpr const char* kCloneDir = ".kavro-git-clone";

// Where the checkout `repoDir` really is: the path made absolute with every
// link resolved, the checkout's own name kept when nothing is there yet.
// Creates the missing parent directories (mode 0755) first.
Result<std::string> checkoutPath(const std::string& repoDir);

// One worker's hold on its checkout directory. The hold is an flock on the
// checkout directory itself, taken through a descriptor of it that the hold
// keeps open (the directory is made first when it is not there yet), which
// the kernel releases when the holder dies. Every path to one directory (the
// real path, a link, a bind mount of the checkout or of a parent) meets one
// lock. A path that leads to another directory than the one held (the
// checkout removed, or replaced by another directory) is no longer held: no
// step of work begins there until the hold has taken that directory too.
//
// The record, a file in the checkout's git directory ("<git dir>/kavro-git"),
// keeps the holder's process id, the git work that has begun and not yet
// finished, so the next cycle knows what it must repair rather than guess
// it, and the commit last verified as signed and the post-sync run still
// pending. It is found through the directory held, so a record describes
// the directory it is in, whatever path reached it, and goes with the
// repository when that is removed. Before the first clone there is no git
// directory and so no record: what a cut-short clone left is its own
// directory ("<dir>/.kavro-git-clone") with no ".git" beside it. While the
// hold lasts, what this object keeps is the record: the file is only
// written (replaced whole), never read again.
//
// The record (record.h) is the worker's alone: made 0600, and trusted only as
// a regular file of one name owned by the worker's effective user.
//
// The record moves only through steps: `begin` records, durably, that a step
// of work starts; the step's owner ends it with `finish`, which takes it as
// done when the work finished or git refused it before changing anything; a
// step that ends otherwise leaves its work recorded as unfinished, for the
// next cycle to repair.
class CheckoutDir {
 public:
  class Step;

  // Takes the checkout `repoDir` (see `checkoutPath`), making the directory
  // when it is not there. Fails, reading and changing nothing in it, when
  // another process holds the directory, naming that process, or when the
  // record is not one the worker can trust.
  static Result<CheckoutDir> open(const std::string& repoDir);

  CheckoutDir(CheckoutDir&&) = default;
  CheckoutDir& operator=(CheckoutDir&&) = default;
  CheckoutDir(const CheckoutDir&) = delete;
  CheckoutDir& operator=(const CheckoutDir&) = delete;
  ~CheckoutDir() = default;  // closing the directory's descriptor releases the hold

  // Where git works: the checkout's real path (`checkoutPath`).
  const std::string& dir() const { return dir_; }
  // "<git dir>/kavro-git".
  std::string recordPath() const;

  // Keeps the hold for the next cycle. A path that now leads to another
  // directory (the checkout removed, or replaced) has that directory taken,
  // the old one let go; its record, if any, is its own. A record removed
  // while held (the git directory cleaned up) is written again with this
  // hold's state. Fails as `open` does, the hold then lost.
  Status keepHold();
  // "<dir>/.git", or where a ".git" file points.
  std::string gitDir() const;
  // "<dir>/.kavro-git-clone".
  std::string cloneDir() const;

  // The repository URL that "origin" was last set to through this hold (as
  // given to git), or empty text: where a fetch may send the token.
  const std::string& remoteURL() const { return remoteURL_; }
  void setRemoteURL(std::string url) { remoteURL_ = std::move(url); }

  // True while "origin" has a new URL that no fetch has succeeded from yet:
  // the checkout then fetches even when the commit is there already.
  bool newRemote() const { return newRemote_; }
  void setNewRemote(bool fresh) { newRemote_ = fresh; }

  // The work that is unfinished now: what an earlier cycle left, less what
  // this one has repaired since.
  const Unfinished& unfinished() const { return unfinished_; }

  // Repairs what git's and the worker's own cut-short work left outside the
  // tree: removes the git lock files it left, the maintenance lock of a
  // fetch's housekeeping among them (refusing one that a running process holds
  // open), what a fetch or repack left among the objects (see
  // `removeObjectLeftovers`), and after a cut-short clone the clone's
  // temporary directory, which holds all the clone wrote. A tree left half
  // written stays unfinished: only a checkout can repair it.
  Status recover();

  // Records, durably, that `work` begins (for a checkout, from commit `from`
  // to commit `to`, with the digest of what it may write as it is now),
  // before git changes anything. The same checkout begun again keeps when it
  // first began and what it first saw. Work already recorded as unfinished
  // that this step does not repair stays recorded.
  Result<Step> begin(Work work, const std::string& from = "", const std::string& to = "",
                     const std::string& untouched = "");

  // The post-sync run the record keeps as pending; `sha` empty when none is.
  const PostSyncPending& postSync() const { return postSync_; }
  // Records `pending` (nothing pending, when its `sha` is empty), durably: a
  // run recorded before the checkout starts is not lost to a kill after it,
  // and one cleared after it has succeeded does not run again.
  Status setPostSync(const PostSyncPending& pending);

  // What the record says was last verified as signed: the commit and the
  // trust it passed under; empty when nothing was.
  const std::string& verified() const { return verified_; }
  // Records `mark` as verified (one line of text), without a sync: a lost
  // write only means the commit is verified once more.
  void setVerified(const std::string& mark);

 private:
  CheckoutDir() = default;
  // Replaces the record with one of `work` and the rest of this hold's state
  // (a new file renamed over it), synced to disk when `durable`. Without a
  // git directory there is nothing to write: the state stays in the hold.
  Status write(const Unfinished& work, bool durable);
  // The path still leads to the directory held.
  bool inPlace() const;
  // Fails unless the path still leads to the directory held: no work begins
  // in a directory another worker may hold.
  Status requireInPlace() const;

  std::string dir_;
  UniqueFd lock_;  // the checkout directory, flocked; the worker's alone, never git's
  Unfinished unfinished_;
  std::string verified_;
  PostSyncPending postSync_;
  std::string remoteURL_;
  bool newRemote_ = false;
};

// One step of work on a checkout, from `CheckoutDir::begin` to its end.
class CheckoutDir::Step {
 public:
  Step(Step&& other) noexcept;
  Step& operator=(Step&&) = delete;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  // Records what the step leaves: without `done`, its work stays unfinished.
  ~Step();

  // The work finished, or git refused it before it changed anything: nothing
  // of it is left to repair. No sync to disk: a lost write only means one
  // needless repair.
  void done() { done_ = true; }

  // Ends the step with the outcome of its work, and returns that outcome.
  // The step is done when the work succeeded, or when it failed with git
  // ending on its own (not cut short: see `abandoned`) and `leftNothing`
  // says such a failure leaves nothing to repair (git removes its lock
  // files, a clone that failed by itself, or refused before it wrote a
  // path). Otherwise its work stays unfinished.
  Status finish(Status status, bool leftNothing = false) { return end(std::move(status), leftNothing); }
  template <typename T>
  Result<T> finish(Result<T> result, bool leftNothing = false) {
    return end(std::move(result), leftNothing);
  }
  // As above, with `leftNothing` asked only of a failure git ended on its
  // own: after a cut, nothing of what git left is looked at (a look at every
  // path would keep a stopping worker, or wait on the slow file system that
  // cut git short).
  template <typename LeftNothing>
    requires std::is_invocable_r_v<bool, LeftNothing&>
  Status finish(Status status, LeftNothing&& leftNothing) {
    const bool nothing = !status && !cutShort(status.error()) && leftNothing();
    return end(std::move(status), nothing);
  }

  // True when the work was cut short (git killed, or stopped at a time
  // limit) or cancelled: its failure is no answer of git's, and what it
  // left, perhaps half written, stays unfinished.
  static bool abandoned(const Error& err) { return cutShort(err) || isCanceled(err); }

 private:
  friend class CheckoutDir;
  // git did not end on its own: it may have left its lock files, and
  // whatever it was writing, half done. A cancel that came before git
  // started, or after it had ended, is not this.
  static bool cutShort(const Error& err) {
    return err.find(ErrorKind::Signaled) != nullptr || err.find(ErrorKind::DeadlineExceeded) != nullptr;
  }
  template <typename R>
  R end(R result, bool leftNothing) {
    if (result || (leftNothing && !cutShort(result.error()))) done_ = true;
    return result;
  }
  Step(CheckoutDir* co, Unfinished after) : co_(co), after_(std::move(after)) {}

  CheckoutDir* co_;
  Unfinished after_;  // what stays unfinished once the step is done
  bool done_ = false;
};

}  // namespace kavro::checkout
