#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace kavro::gitops {

// Git work on a checkout that may be cut short (killed, out of memory, power
// loss, a full disk, a time limit), ordered by what it leaves to repair.
enum class Work {
  None,      // nothing unfinished
  Update,    // "remote set-url" or "fetch": git lock files, the tree untouched
  Checkout,  // "checkout": git lock files and a half-written tree
  Clone,     // a clone into an absent or empty directory: a partial repository
};

// The text of a `Work` in the lock file ("none", "update", "checkout", "clone").
const char* workName(Work work);

// One worker's hold on its checkout directory for the length of a cycle. The
// hold is an flock on a small file beside the checkout ("<parent>/.<name>.kavro-git"),
// which the kernel releases when the holder dies; the file also records the
// holder's process id and the git work that has begun and not yet finished,
// so the next cycle knows what it must repair rather than guess it, and the
// commit last verified as signed.
class CheckoutDir {
 public:
  // Takes the checkout `repoDir`, creating its missing parents (mode 0755).
  // Fails when another process holds it, naming the directory and the holder.
  static Result<CheckoutDir> open(const std::string& repoDir);

  CheckoutDir(CheckoutDir&&) = default;
  CheckoutDir& operator=(CheckoutDir&&) = default;
  CheckoutDir(const CheckoutDir&) = delete;
  CheckoutDir& operator=(const CheckoutDir&) = delete;
  ~CheckoutDir() = default;  // closing the lock file releases the hold

  const std::string& dir() const { return dir_; }
  const std::string& lockPath() const { return lockPath_; }
  // The descriptor that holds the lock, for git to inherit.
  int lockFd() const { return lock_.get(); }
  // "<dir>/.git", or where a ".git" file points.
  std::string gitDir() const;

  // The work an earlier cycle began and did not finish.
  Work leftover() const { return leftover_; }
  // What of that leftover is still unrepaired (see `recover`).
  Work pending() const { return pending_; }

  // Repairs what the leftover work left: removes every git lock file it left,
  // the maintenance lock of a fetch's housekeeping among them (refusing one
  // that a running process holds open) and, after a cut-short
  // clone, empties the directory so the clone starts again. A tree left half
  // written stays pending until a forced checkout has rewritten it.
  Status recover();

  // Records, durably, that work of this kind begins (no write when the record
  // already says as much).
  Status begin(Work work);
  // Records the outcome of the cycle's git work: what it left unfinished
  // (`left`), or at least what was pending before it. No sync to disk: a lost
  // write only means one needless repair.
  void end(Work left);
  // Records `work` as begun, without a sync: for a step down, such as from a
  // finished clone to the fetch that follows it.
  void record(Work work);
  // Records that a step fully repaired what was pending.
  void repaired() { pending_ = Work::None; }

  // What the record says was last verified as signed: the commit and the
  // trust settings it passed under; empty when nothing was.
  const std::string& verified() const { return verified_; }
  // Records `mark` as verified (one line of text), without a sync: a lost
  // write only means the commit is verified once more.
  void setVerified(const std::string& mark);

 private:
  CheckoutDir() = default;
  Status write(Work work);

  std::string dir_;
  std::string lockPath_;
  UniqueFd lock_;  // the flock's descriptor; handed to git as its fd 3
  Work leftover_ = Work::None;
  Work pending_ = Work::None;
  Work recorded_ = Work::None;
  std::string verified_;
};

}  // namespace kavro::gitops
