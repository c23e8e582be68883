#include "gitops/checkout_dir.h"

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
#include "gitops/checkout.h"
#include "gitops/git_locks.h"

namespace kavro::gitops {
namespace {

constexpr Work kAllWork[] = {Work::None, Work::Update, Work::Checkout, Work::Clone};

// The lock file beside the checkout `real` (a real path): outside it, so a
// clone still finds the directory absent or empty, and still there when the
// checkout is removed.
std::string lockPathFor(const std::string& real) {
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

Error refused(const std::string& repoDir, const std::string& lockPath, const struct stat& st) {
  std::string text = "checkout " + repoDir + " is refused: its record " + lockPath + " " + untrusted(st) +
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

Result<CheckoutDir> CheckoutDir::open(const std::string& repoDir) {
  auto real = checkoutPath(repoDir);
  if (!real) return fail(real.error());
  CheckoutDir co;
  co.dir_ = *real;
  co.lockPath_ = lockPathFor(co.dir_);
  const char* path = co.lockPath_.c_str();
  // Private to the worker's user: anyone who can open the file can flock it,
  // and lock the worker out. Never through a link, never a device's or a
  // FIFO's open that could block or take a terminal.
  co.lock_.reset(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st;
  if (!co.lock_.valid()) {
    const int err = errno;
    // A file that is not the worker's, refused by the kernel (another user's
    // in a sticky directory under fs.protected_regular, one the worker may not
    // open, a link, a directory), is named for what it is.
    if (::lstat(path, &st) == 0 && !untrusted(st).empty()) return fail(refused(repoDir, co.lockPath_, st));
    return fail(Error::fromErrno("open " + co.lockPath_, err));
  }
  if (::fstat(co.lock_.get(), &st) != 0) return fail(Error::fromErrno("stat " + co.lockPath_, errno));
  if (!untrusted(st).empty()) return fail(refused(repoDir, co.lockPath_, st));
  // A record made readable to others by an older worker.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(co.lock_.get(), 0600) != 0) {
    return fail(Error::fromErrno("chmod " + co.lockPath_, errno));
  }
  int rc;
  while ((rc = ::flock(co.lock_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return fail(Error::fromErrno("lock " + co.lockPath_, errno));
    return fail(Error(ErrorKind::Unavailable, "checkout " + repoDir + " is in use: " + co.lockPath_ +
                                                  " is locked by " + flockHolder(st) +
                                                  "; this worker takes it over once that process ends"));
  }
  const std::string text = readAll(co.lock_.get());
  co.made_ = text.empty();
  const Record record = parseRecord(text);
  co.unfinished_ = record.work;
  co.verified_ = record.verified;
  co.postSync_ = record.postSync;
  if (record.pid != ::getpid()) (void)co.write(co.unfinished_);
  return co;
}

bool CheckoutDir::inPlace() const {
  struct stat there, held;
  return ::lstat(lockPath_.c_str(), &there) == 0 && ::fstat(lock_.get(), &held) == 0 && there.st_dev == held.st_dev &&
         there.st_ino == held.st_ino;
}

Status CheckoutDir::keepHold() {
  if (inPlace()) return ok();
  // Released first: a record replaced by a link to this very file must not
  // find it held by this worker itself.
  lock_.reset();
  auto again = open(dir_);
  if (!again) return fail(again.error());
  // A record made anew takes what this hold kept; one that another worker
  // wrote in the meantime is newer than that.
  if (again->made_) {
    again->verified_ = verified_;
    again->postSync_ = postSync_;
    KAVRO_TRY(again->write(unfinished_));
    if (::fdatasync(again->lock_.get()) != 0) return fail(Error::fromErrno("sync " + again->lockPath_, errno));
  }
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
      return write({});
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
  return unfinished_.work == Work::Update ? write({}) : ok();
}

Result<CheckoutDir::Step> CheckoutDir::begin(Work work, const std::string& from, const std::string& to,
                                             const std::string& untouched) {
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
  if (before != now) {
    KAVRO_TRY(write(now));
    // Git must not change the checkout before the record of it is on disk.
    if (::fdatasync(lock_.get()) != 0) return fail(Error::fromErrno("sync " + lockPath_, errno));
  }
  return Step(this, {});
}

void CheckoutDir::setVerified(const std::string& mark) {
  verified_ = mark.find('\n') == std::string::npos ? mark : "";
  (void)write(unfinished_);
}

Status CheckoutDir::setPostSync(const PostSyncPending& pending) {
  if (pending == postSync_) return ok();
  const PostSyncPending before = postSync_;
  postSync_ = pending;
  Status written = write(unfinished_);
  if (written && ::fdatasync(lock_.get()) != 0) written = fail(Error::fromErrno("sync " + lockPath_, errno));
  if (!written) postSync_ = before;
  return written;
}

Status CheckoutDir::write(const Unfinished& work) {
  std::string text = std::string(kHeader) + "\npid " + std::to_string(::getpid()) + "\nwork " + workName(work.work) + "\n";
  if (work.work == Work::Checkout) {
    text += "from " + work.from + "\nto " + work.to + "\nsince " + work.since + "\nuntouched " + work.untouched + "\n";
  }
  if (!verified_.empty()) text += "verified " + verified_ + "\n";
  if (!postSync_.sha.empty()) text += "post-sync " + postSync_.sha + " " + postSync_.previous + "\n";
  ssize_t n;
  while ((n = ::pwrite(lock_.get(), text.data(), text.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return fail(Error::fromErrno("write " + lockPath_, errno));
  if (n != static_cast<ssize_t>(text.size())) return fail(Error::fromErrno("write " + lockPath_, ENOSPC));
  if (::ftruncate(lock_.get(), static_cast<off_t>(text.size())) != 0) {
    return fail(Error::fromErrno("truncate " + lockPath_, errno));
  }
  unfinished_ = work;
  return ok();
}

CheckoutDir::Step::Step(Step&& other) noexcept
    : co_(std::exchange(other.co_, nullptr)), after_(std::move(other.after_)), done_(other.done_) {}

CheckoutDir::Step::~Step() {
  if (co_ != nullptr && done_) (void)co_->write(after_);
}

}  // namespace kavro::gitops
