#include "gitops/checkout_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "gitops/checkout.h"
#include "gitops/git_locks.h"

namespace kavro::gitops {
namespace {

constexpr Work kAllWork[] = {Work::None, Work::Update, Work::Checkout, Work::Clone};

// The lock file beside the checkout: outside it, so a clone still finds the
// directory absent or empty, and still there when the checkout is removed.
std::string lockPathFor(const std::string& repoDir) {
  std::error_code err;
  std::string abs = std::filesystem::absolute(repoDir, err).string();
  if (err) abs = repoDir;
  abs = cleanPath(abs);
  const std::string parent = parentDir(abs);
  const std::string name = abs.substr(abs.rfind('/') + 1);
  if (name.empty()) return "/.kavro-git";
  return (parent == "/" ? "" : parent) + "/." + name + ".kavro-git";
}

// The record: "pid <n>\nwork <word>\n", then "verified <mark>\n" once a
// commit has passed a signature check; anything else reads as a half-written
// tree, the most that can be repaired without deleting anything but git's own.
struct Record {
  long pid = 0;
  Work work = Work::None;
  std::string verified;
};

// The rest of the line that starts with `key` (after the first line), or empty text.
std::string lineValue(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key);
  if (at == std::string::npos) return "";
  const auto from = at + 1 + key.size();
  const auto end = text.find('\n', from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

Record parseRecord(const std::string& text) {
  Record r;
  if (text.empty()) return r;
  r.work = Work::Checkout;
  const auto pidAt = text.find("pid ");
  if (pidAt == 0) r.pid = std::strtol(text.c_str() + 4, nullptr, 10);
  const std::string word = lineValue(text, "work ");
  for (Work w : kAllWork) {
    if (word == workName(w)) r.work = w;
  }
  r.verified = lineValue(text, "verified ");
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

// Removes everything inside `dir`, keeping `dir` itself (it may be a mount point).
Status emptyDirectory(const std::string& dir) {
  std::error_code err;
  std::filesystem::directory_iterator it(dir, err);
  if (err) return err == std::errc::no_such_file_or_directory ? ok() : fail(Error::fromErrno("open " + dir, err.value()));
  for (const auto& entry : it) {
    std::filesystem::remove_all(entry.path(), err);
    if (err) return fail(Error::fromErrno("remove " + entry.path().string(), err.value()));
  }
  return ok();
}

}  // namespace

const char* workName(Work work) {
  switch (work) {
    case Work::None: return "none";
    case Work::Update: return "update";
    case Work::Checkout: return "checkout";
    case Work::Clone: return "clone";
  }
  return "none";
}

Result<CheckoutDir> CheckoutDir::open(const std::string& repoDir) {
  CheckoutDir co;
  co.dir_ = repoDir;
  co.lockPath_ = lockPathFor(repoDir);
  KAVRO_TRY(mkdirAll(parentDir(co.lockPath_), 0755));
  // The runner hands this descriptor to git (and only to git), so a git that
  // outlives a killed worker keeps the checkout held until it ends, and no
  // other worker starts git beside it.
  co.lock_.reset(::open(co.lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!co.lock_.valid()) return fail(Error::fromErrno("open " + co.lockPath_, errno));
  int rc;
  while ((rc = ::flock(co.lock_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const int lockErr = rc != 0 ? errno : 0;
  const Record record = parseRecord(readAll(co.lock_.get()));
  if (rc != 0) {
    if (lockErr != EWOULDBLOCK) return fail(Error::fromErrno("lock " + co.lockPath_, lockErr));
    std::string holder = record.pid > 0 ? "kavro-git process " + std::to_string(record.pid) : "another kavro-git";
    return fail(Error(ErrorKind::Unavailable, "checkout " + repoDir + " is in use: " + co.lockPath_ +
                                                  " is locked by " + holder + " or a git it started"));
  }
  co.leftover_ = co.pending_ = co.recorded_ = record.work;
  co.verified_ = record.verified;
  if (record.pid != ::getpid()) (void)co.write(co.recorded_);
  return co;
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

Status CheckoutDir::recover() {
  if (pending_ == Work::None) return ok();
  if (pending_ == Work::Clone) {
    KAVRO_TRY(emptyDirectory(dir_));
    pending_ = Work::None;
    return ok();
  }
  for (const GitLock& lock : findGitLocks(gitDir(), true)) {
    if (lock.holder != 0) return fail(lockedError(lock));
    if (::unlink(lock.path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove stale lock " + lock.path, errno));
    }
  }
  if (pending_ == Work::Update) pending_ = Work::None;
  return ok();
}

Status CheckoutDir::begin(Work work) {
  if (work <= recorded_) return ok();
  KAVRO_TRY(write(work));
  // Git must not change the checkout before the record of it is on disk.
  if (::fdatasync(lock_.get()) != 0) return fail(Error::fromErrno("sync " + lockPath_, errno));
  return ok();
}

void CheckoutDir::end(Work left) { (void)write(std::max(left, pending_)); }

void CheckoutDir::record(Work work) { (void)write(work); }

void CheckoutDir::setVerified(const std::string& mark) {
  verified_ = mark.find('\n') == std::string::npos ? mark : "";
  (void)write(recorded_);
}

Status CheckoutDir::write(Work work) {
  std::string text = "pid " + std::to_string(::getpid()) + "\nwork " + workName(work) + "\n";
  if (!verified_.empty()) text += "verified " + verified_ + "\n";
  ssize_t n;
  while ((n = ::pwrite(lock_.get(), text.data(), text.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return fail(Error::fromErrno("write " + lockPath_, errno));
  if (n != static_cast<ssize_t>(text.size())) return fail(Error::fromErrno("write " + lockPath_, ENOSPC));
  if (::ftruncate(lock_.get(), static_cast<off_t>(text.size())) != 0) {
    return fail(Error::fromErrno("truncate " + lockPath_, errno));
  }
  recorded_ = work;
  return ok();
}

}  // namespace kavro::gitops
