#include "checkout/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace kavro::checkout {
namespace {

constexpr Work kAllWork[] = {Work::None, Work::Update, Work::Checkout, Work::Clone};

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
  for (std::string_view line : split(text, '\n')) {
    if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
  }
  return "";
}

// The most of a record that is read: more than the longest the worker
// writes, whose verified mark names two trust paths of up to PATH_MAX bytes,
// each quoted (at most four bytes for one).
constexpr std::size_t kRecordLimit = std::size_t{64} << 10;

// What the descriptor `fd` reads, from its start, up to `kRecordLimit`.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (out.size() >= kRecordLimit) break;
  }
  return out;
}

Error refused(const std::string& repoDir, const std::string& recordPath, const struct stat& st) {
  std::string text = "checkout " + repoDir + " is refused: its record " + recordPath + " " + untrusted(st) +
                     "; the worker does not trust it and has touched nothing: remove it";
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) text += ", and keep the checkout where no other user can write";
  return Error(ErrorKind::FailedPrecondition, text);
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

std::optional<std::pair<long long, long>> sinceTime(const std::string& since) {
  const auto dot = since.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 18 || since.size() - dot - 1 != 9) return std::nullopt;
  for (std::size_t i = 0; i < since.size(); ++i) {
    if (i != dot && (since[i] < '0' || since[i] > '9')) return std::nullopt;
  }
  return std::pair{std::stoll(since.substr(0, dot)), std::stol(since.substr(dot + 1))};
}

std::string recordText(const Record& record) {
  const Unfinished& work = record.work;
  std::string text =
      std::string(kHeader) + "\npid " + std::to_string(record.pid) + "\nwork " + workName(work.work) + "\n";
  if (work.work == Work::Checkout) {
    text += "from " + work.from + "\nto " + work.to + "\nsince " + work.since + "\nuntouched " + work.untouched + "\n";
  }
  if (!record.verified.empty()) text += "verified " + record.verified + "\n";
  if (!record.postSync.sha.empty()) text += "post-sync " + record.postSync.sha + " " + record.postSync.previous + "\n";
  return text;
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

Result<std::optional<Record>> readRecord(const std::string& repoDir, const std::string& path) {
  // Never through a link, never a device's or a FIFO's open that could block
  // or take a terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<Record>();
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
  // Read through the descriptor checked above, never the path again.
  return std::optional<Record>(parseRecord(readAll(fd.get())));
}

Status replaceRecord(const std::string& gitDir, const Record& record, bool durable) {
  const std::string text = recordText(record);
  const std::string path = joinPath({gitDir, kRecordName});
  const std::string next = path + ".new";
  // What a writer killed before its rename left.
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
    // The rename itself is on disk only once the directory is.
    UniqueFd dirFd(::open(gitDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) return fail(Error::fromErrno("sync " + gitDir, errno));
  }
  return ok();
}

}  // namespace kavro::checkout
