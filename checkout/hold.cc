#include "checkout/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/fd.h"
#include "base/observe.h"
#include "base/path.h"
#include "base/text.h"
#include "git/locks.h"
#include "proc/procfs.h"

namespace kavro::checkout {

using git::findGitLocks;
using proc::flockHolder;
using git::GitLock;
using git::lockedError;
using git::removeObjectLeftovers;
namespace {

// Where an older worker kept the record (and its lock): a file beside the
// checkout `real` (a real path). One found there is taken over once.
std::string oldRecordPathFor(const std::string& real) {
  const std::string name = real.substr(real.rfind('/') + 1);
  if (name.empty()) return "/.kavro-git";
  const std::string parent = parentDir(real);
  return (parent == "/" ? "" : parent) + "/." + name + ".kavro-git";
}

// realpath(3) as a string; nullopt with errno set when it fails.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

Result<std::string> checkoutPath(const std::string& repoDir) {
  std::error_code err;
  std::string abs = std::filesystem::absolute(repoDir, err).string();
  if (err) return fail(Error::fromErrno("resolve " + repoDir, err.value()));
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  const std::string name = abs.substr(abs.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    auto real = realPath(abs);
    if (!real) return fail(Error::fromErrno("resolve " + repoDir, errno));
    return *real;
  }
  // The parent as the kernel walks it (a ".." after a link leads out of the link's target).
  const std::string parent = abs.substr(0, abs.rfind('/'));
  if (!parent.empty()) KAVRO_TRY(mkdirAll(parent, 0755));
  auto realParent = realPath(parent.empty() ? "/" : parent);
  if (!realParent) return fail(Error::fromErrno("resolve " + parent, errno));
  const std::string path = (*realParent == "/" ? "" : *realParent) + "/" + name;
  // The checkout itself may be a link too; one that leads nowhere yet stays as it is.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto real = realPath(path)) return *real;
  }
  return path;
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<CheckoutDir> CheckoutDir::open(const std::string& repoDir) {
  CheckoutDir co;
  KAVRO_TRY_ASSIGN(co.dir_, checkoutPath(repoDir));
  const char* path = co.dir_.c_str();
  // The lock is on the directory itself, so it must be there before anything
  // else is: a first clone then runs into an empty directory of its own.
  if (::mkdir(path, 0755) != 0 && errno != EEXIST) return fail(Error::fromErrno("mkdir " + co.dir_, errno));
  co.lock_.reset(::open(path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (!co.lock_.valid()) return fail(Error::fromErrno("open " + co.dir_, errno));
  struct stat st;
  if (::fstat(co.lock_.get(), &st) != 0) return fail(Error::fromErrno("stat " + co.dir_, errno));
  int rc;
  while ((rc = ::flock(co.lock_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return fail(Error::fromErrno("lock " + co.dir_, errno));
    return fail(Error(ErrorKind::Unavailable, "checkout " + repoDir + " is in use: " + co.dir_ + " is locked by " +
                                                  flockHolder(st) +
                                                  "; this worker takes it over once that process ends"));
  }
  // The clone directory lives only while a clone runs, and none of this
  // worker's runs yet: one that is there is a clone cut short.
  const bool cutClone = ::lstat(co.cloneDir().c_str(), &st) == 0;
  if (!isDirectory(co.gitDir())) {
    // No repository, and so no record.
    if (cutClone) co.unfinished_.work = Work::Clone;
    return co;
  }
  const std::string recordPath = co.recordPath();
  KAVRO_TRY_ASSIGN(std::optional<Record> found, readRecord(repoDir, recordPath));
  std::string old;
  if (!found) {
    // A record an older worker kept beside the checkout, trusted as ours
    // would be, is taken over once: it may name work to repair.
    const std::string beside = oldRecordPathFor(co.dir_);
    if (::lstat(beside.c_str(), &st) == 0 && untrusted(st).empty()) {
      auto was = readRecord(repoDir, beside);
      if (was && *was) {
        found = std::move(*was);
        old = beside;
      }
    }
  }
  const Record record = found.value_or(Record{});
  co.unfinished_ = record.work;
  if (cutClone && co.unfinished_.work == Work::None) co.unfinished_.work = Work::Clone;
  co.verified_ = record.verified;
  co.postSync_ = record.postSync;
  if (!old.empty()) {
    if (co.write(co.unfinished_, true)) ::unlink(old.c_str());
  } else if (record.pid != ::getpid()) {
    (void)co.write(co.unfinished_, false);
  }
  return co;
}

std::string CheckoutDir::recordPath() const { return joinPath({gitDir(), kRecordName}); }

bool CheckoutDir::inPlace() const {
  struct stat there, held;
  return ::stat(dir_.c_str(), &there) == 0 && ::fstat(lock_.get(), &held) == 0 && there.st_dev == held.st_dev &&
         there.st_ino == held.st_ino;
}

Status CheckoutDir::requireInPlace() const {
  if (inPlace()) return ok();
  return fail(Error(ErrorKind::Unavailable, "checkout " + dir_ +
                                                " is no longer the directory this worker holds (removed or replaced); "
                                                "it is taken again at the next cycle"));
}

Status CheckoutDir::keepHold() {
  if (inPlace()) {
    // A record removed under the hold (the git directory cleaned up) is made
    // again: the state is this hold's.
    struct stat st;
    if (isDirectory(gitDir()) && ::lstat(recordPath().c_str(), &st) != 0 && errno == ENOENT) {
      KAVRO_TRY(write(unfinished_, true));
    }
    return ok();
  }
  // Another directory stands at the path now: it is another checkout, with
  // its own record; the one held is let go.
  lock_.reset();
  KAVRO_TRY_ASSIGN(*this, open(dir_));
  return ok();
}

std::string CheckoutDir::gitDir() const {
  const std::string dotGit = joinPath({dir_, ".git"});
  struct stat st;
  if (::stat(dotGit.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return dotGit;
  // Read without waiting on what is not a file (a FIFO planted there).
  const std::string text = readFile(dotGit).value_or("");
  const std::string line = text.substr(0, text.find('\n'));
  constexpr std::string_view kPrefix = "gitdir: ";
  if (line.rfind(kPrefix, 0) != 0) return dotGit;
  const std::string target = trim(line.substr(kPrefix.size()));
  return target.empty() || target[0] == '/' ? target : joinPath({dir_, target});
}

std::string CheckoutDir::cloneDir() const { return joinPath({dir_, kCloneDir}); }

Status CheckoutDir::recover() {
  switch (unfinished_.work) {
    case Work::None:
      return ok();
    case Work::Clone: {
      // All a clone writes is inside its own directory; content put into the
      // checkout since is never touched.
      std::error_code err;
      std::filesystem::remove_all(cloneDir(), err);
      if (err) return fail(Error::fromErrno("remove " + cloneDir(), err.value()));
      return write({}, false);
    }
    case Work::Update:
    case Work::Checkout:
      break;
  }
  for (const GitLock& lock : findGitLocks(gitDir(), true)) {
    if (lock.holder != 0) return fail(lockedError(lock));
    if (::unlink(lock.path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove stale lock " + lock.path, errno));
    }
  }
  // A fetch or a repack cut short leaves its partial pack, and a fetch its
  // pack's keep, for good: the disk would fill one cut at a time. One that
  // cannot be removed is noticed; it never keeps the checkout from syncing.
  for (const std::string& failure : removeObjectLeftovers(gitDir(), dir_)) {
    observe::current().notice("recovery", failure);
  }
  // A half-written tree stays unfinished until a checkout has repaired it.
  return unfinished_.work == Work::Update ? write({}, false) : ok();
}

Result<CheckoutDir::Step> CheckoutDir::begin(Work work, const std::string& from, const std::string& to,
                                             const std::string& untouched) {
  KAVRO_TRY(requireInPlace());
  const Unfinished before = unfinished_;
  Unfinished now;
  now.work = work;
  if (work == Work::Checkout) {
    now.from = from;
    now.to = to;
    now.untouched = untouched;
  }
  if (work == Work::Checkout) {
    // The clock files are stamped with, read before git starts.
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
    now.since = text;
    if (before.work == Work::Checkout && before.from == from && before.to == to) {
      if (!before.since.empty()) now.since = before.since;
      if (!before.untouched.empty()) now.untouched = before.untouched;
    }
  }
  // Work already unfinished that is more than this step repairs stays recorded,
  // and stays unfinished once the step is done.
  if (before.work > work) return Step(this, before);
  // Git must not change the checkout before the record of it is on disk.
  if (before != now) KAVRO_TRY(write(now, true));
  return Step(this, {});
}

void CheckoutDir::setVerified(const std::string& mark) {
  verified_ = mark.find('\n') == std::string::npos ? mark : "";
  (void)write(unfinished_, false);
}

Status CheckoutDir::setPostSync(const PostSyncPending& pending) {
  if (pending == postSync_) return ok();
  const PostSyncPending before = postSync_;
  postSync_ = pending;
  Status written = write(unfinished_, true);
  if (!written) postSync_ = before;
  return written;
}

Status CheckoutDir::write(const Unfinished& work, bool durable) {
  const std::string gitDir = this->gitDir();
  if (!isDirectory(gitDir)) {
    unfinished_ = work;
    return ok();
  }
  KAVRO_TRY(replaceRecord(gitDir, Record{::getpid(), work, verified_, postSync_}, durable));
  unfinished_ = work;
  return ok();
}

CheckoutDir::Step::Step(Step&& other) noexcept
    : co_(std::exchange(other.co_, nullptr)), after_(std::move(other.after_)), done_(other.done_) {}

CheckoutDir::Step::~Step() {
  if (co_ != nullptr && done_) (void)co_->write(after_, false);
}

}  // namespace kavro::checkout
