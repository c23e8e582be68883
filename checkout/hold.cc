#include "checkout/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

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

constexpr Work kAllWork[] = {Work::None, Work::Update, Work::Checkout, Work::Clone};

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

// What makes the file `st` a record the worker cannot trust; empty when
// nothing does.
std::string untrusted(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "is owned by user " + std::to_string(st.st_uid) + ", not by this worker's user " +
           std::to_string(::geteuid());
  }
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " hard links";
  return "";
}

Error refused(const std::string& repoDir, const std::string& recordPath, const struct stat& st) {
  std::string text = "checkout " + repoDir + " is refused: its record " + recordPath + " " + untrusted(st) +
                     "; the worker does not trust it and has touched nothing: remove it";
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) text += ", and keep the checkout where no other user can write";
  return Error(ErrorKind::InvalidArgument, text);
}

// The record, one field per line:
//
//   kavro-git record 1
//   pid <n>
//   work <none|update|checkout|clone>
//   from <commit>        (a checkout only; empty before the first tree)
//   to <commit>          (a checkout only)
//   since <s>.<ns>       (a checkout only: when it began)
//   untouched <digest>   (a checkout only: what it was to write, before git started)
//   verified <mark>      (once a commit has passed a signature check)
//   post-sync <commit> <previous commit>   (while a post-sync run is pending)
//
// A record of the first format (no header line: "pid", "work" and "verified"
// only) is read the same way, a checkout in it without its commits. Anything
// else reads as a checkout of unknown commits: its repair then rewrites only
// the paths that differ between HEAD and the desired commit.
constexpr std::string_view kHeader = "kavro-git record 1";

struct Record {
  long pid = 0;
  Unfinished work;
  std::string verified;
  PostSyncPending postSync;
};

bool objectId(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<commit> <previous>" of a post-sync line; nothing pending when it is not two object ids (the second may be empty).
PostSyncPending parsePostSync(const std::string& value) {
  const auto sp = value.find(' ');
  if (sp == std::string::npos) return {};
  PostSyncPending p{value.substr(0, sp), value.substr(sp + 1)};
  if (!objectId(p.sha) || (!p.previous.empty() && !objectId(p.previous))) return {};
  return p;
}

// The rest of the first line that starts with `key`, or empty text.
std::string lineValue(const std::string& text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return "";
}

Record parseRecord(const std::string& text) {
  Record r;
  if (text.empty()) return r;
  r.work.work = Work::Checkout;
  const bool current = text.rfind(std::string(kHeader) + "\n", 0) == 0;
  const bool first = text.rfind("pid ", 0) == 0;
  if (!current && !first) return r;
  r.pid = std::strtol(lineValue(text, "pid ").c_str(), nullptr, 10);
  const std::string word = lineValue(text, "work ");
  for (Work w : kAllWork) {
    if (word == workName(w)) r.work.work = w;
  }
  if (current && r.work.work == Work::Checkout) {
    r.work.from = lineValue(text, "from ");
    r.work.to = lineValue(text, "to ");
    r.work.since = lineValue(text, "since ");
    r.work.untouched = lineValue(text, "untouched ");
  }
  r.verified = lineValue(text, "verified ");
  r.postSync = parsePostSync(lineValue(text, "post-sync "));
  return r;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (out.size() > 4096) break;
  }
  return out;
}

}  // namespace

std::optional<std::pair<long long, long>> sinceTime(const std::string& since) {
  const auto dot = since.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 18 || since.size() - dot - 1 != 9) return std::nullopt;
  for (std::size_t i = 0; i < since.size(); ++i) {
    if (i != dot && (since[i] < '0' || since[i] > '9')) return std::nullopt;
  }
  return std::pair{std::stoll(since.substr(0, dot)), std::stol(since.substr(dot + 1))};
}

const char* workName(Work work) {
  switch (work) {
    case Work::None: return "none";
    case Work::Update: return "update";
    case Work::Checkout: return "checkout";
    case Work::Clone: return "clone";
  }
  return "none";
}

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

// The text of the record at `path`: nullopt when there is none; an error
// when it is not one the worker can trust. The file is only read, and
// narrowed to 0600 when others could read it.
Result<std::optional<std::string>> readRecord(const std::string& repoDir, const std::string& path) {
  // Never through a link, never a device's or a FIFO's open that could block
  // or take a terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    // A file that is not the worker's, refused by the kernel (one the worker
    // may not open, a link), is named for what it is.
    if (::lstat(path.c_str(), &st) == 0 && !untrusted(st).empty()) return fail(refused(repoDir, path, st));
    return fail(Error::fromErrno("open " + path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (!untrusted(st).empty()) return fail(refused(repoDir, path, st));
  // A record made readable to others by an older worker.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return fail(Error::fromErrno("chmod " + path, errno));
  }
  return std::optional<std::string>(readAll(fd.get()));
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<CheckoutDir> CheckoutDir::open(const std::string& repoDir) {
  auto real = checkoutPath(repoDir);
  if (!real) return fail(real.error());
  CheckoutDir co;
  co.dir_ = *real;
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
  auto text = readRecord(repoDir, recordPath);
  if (!text) return fail(text.error());
  std::string old;
  if (!*text) {
    // A record an older worker kept beside the checkout, trusted as ours
    // would be, is taken over once: it may name work to repair.
    const std::string beside = oldRecordPathFor(co.dir_);
    if (::lstat(beside.c_str(), &st) == 0 && untrusted(st).empty()) {
      auto was = readRecord(repoDir, beside);
      if (was && *was) {
        *text = std::move(*was);
        old = beside;
      }
    }
  }
  const Record record = parseRecord(text->value_or(""));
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
  auto again = open(dir_);
  if (!again) return fail(again.error());
  *this = std::move(*again);
  return ok();
}

std::string CheckoutDir::gitDir() const {
  const std::string dotGit = joinPath({dir_, ".git"});
  struct stat st;
  if (::stat(dotGit.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return dotGit;
  std::ifstream in(dotGit);
  std::string line;
  std::getline(in, line);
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
  std::string text = std::string(kHeader) + "\npid " + std::to_string(::getpid()) + "\nwork " + workName(work.work) + "\n";
  if (work.work == Work::Checkout) {
    text += "from " + work.from + "\nto " + work.to + "\nsince " + work.since + "\nuntouched " + work.untouched + "\n";
  }
  if (!verified_.empty()) text += "verified " + verified_ + "\n";
  if (!postSync_.sha.empty()) text += "post-sync " + postSync_.sha + " " + postSync_.previous + "\n";
  // Replaced whole: a kill at any point leaves the old record or the new one.
  const std::string path = joinPath({gitDir, kRecordName});
  const std::string next = path + ".new";
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + next, errno));
  UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(Error::fromErrno("create " + next, errno));
  if (Status written = writeAll(fd.get(), text, next); !written) {
    ::unlink(next.c_str());
    return written;
  }
  if (durable && ::fdatasync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(next.c_str());
    return fail(Error::fromErrno("sync " + next, err));
  }
  fd.reset();
  if (::rename(next.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(next.c_str());
    return fail(Error::fromErrno("rename " + next + " to " + path, err));
  }
  if (durable) {
    UniqueFd dirFd(::open(gitDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) return fail(Error::fromErrno("sync " + gitDir, errno));
  }
  unfinished_ = work;
  return ok();
}

CheckoutDir::Step::Step(Step&& other) noexcept
    : co_(std::exchange(other.co_, nullptr)), after_(std::move(other.after_)), done_(other.done_) {}

CheckoutDir::Step::~Step() {
  if (co_ != nullptr && done_) (void)co_->write(after_, false);
}

}  // namespace kavro::checkout
