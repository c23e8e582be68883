#include "checkout/checkout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/observe.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "checkout/path_list.h"
#include "git/locks.h"
#include "git/remote_url.h"
#include "git/runner.h"
#include "git/token.h"

namespace kavro::checkout {

using git::findGitLocks;
using git::gitCloneURL;
using git::lockedError;
using git::runGit;
using git::RunOptions;
using git::Trust;
using git::verifiedMark;
using git::verifyCommit;
namespace {

// Values from the service or the environment reach git as arguments; one that
// begins with "-" would be read as an option, so it is refused instead.
Status refuseOption(const char* what, const std::string& value) {
  if (!value.empty() && value[0] == '-') {
    return fail(Error(ErrorKind::InvalidArgument,
                      std::string("refusing ") + what + " " + quote(redactURLUserinfo(value)) +
                          ": it begins with \"-\" and git would read it as an option"));
  }
  return ok();
}

// True when git did not end on its own (killed, or stopped at a time limit):
// it may have left its lock files, and whatever it was writing, half done.
bool cutShort(const Error& err) {
  return err.find(ErrorKind::Signaled) != nullptr || err.find(ErrorKind::DeadlineExceeded) != nullptr;
}

// The settings that keep git's automatic housekeeping out of a fetch: it runs
// afterwards as a command of its own (see `housekeep`).
const std::vector<std::pair<std::string, std::string>> kNoHousekeeping = {{"gc.auto", "0"},
                                                                          {"maintenance.auto", "false"}};

// True when the checkout is a partial clone: its packs from "origin" lack
// objects that git fetches on demand, as a promisor file beside them says.
bool partialClone(const CheckoutDir& co) {
  std::error_code err;
  for (std::filesystem::directory_iterator it(joinPath({co.gitDir(), "objects", "pack"}), err), end;
       !err && it != end; it.increment(err)) {
    if (it->path().extension() == ".promisor") return true;
  }
  return false;
}

// `options` for a command that reads the checkout's objects: in a partial
// clone it may fetch the missing ones from "origin" on demand, so it gets what
// a fetch gets (the askpass, the token for the URL's host, no housekeeping).
RunOptions readingObjects(const CheckoutDir& co, RunOptions options = {}) {
  if (partialClone(co)) {
    options.remote = co.remoteURL();
    options.config = kNoHousekeeping;
  }
  return options;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The tree with no entries, which git knows without storing it.
std::string emptyTree(const std::string& id) {
  return id.size() == 64 ? "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321"
                         : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

// The paths that differ between two commits, as a checkout from one to the
// other must write them: those the target has, and those it removes, each
// with what else is known of it (see `PathChange`). Kept in a file of the
// git directory, never all in memory.
using Changes = PathChanges;

// The paths of `toOther` and `toTarget` (both from one commit), each as it is
// in the target: what a checkout from that commit to the target must write,
// also where another checkout towards `toOther` may have written.
Result<Changes> mergedTowards(const CheckoutDir& co, const Changes& toOther, const Changes& toTarget) {
  auto out = Changes::create(co.gitDir());
  if (!out) return fail(out.error());
  // Not changed on the way to the target: the target has it when the first
  // commit had it. One only the other checkout added is removed, unless it
  // was there before that checkout began.
  auto asInTarget = [](const PathChange& c) {
    return PathChange{.path = c.path, .removed = c.added, .guarded = c.added};
  };
  if (!toOther.sorted() || !toTarget.sorted()) {
    // Out of git's order: the target's paths are looked up instead.
    std::set<std::string> seen;
    KAVRO_TRY(toTarget.forEach([&](const PathChange& c) {
      seen.insert(c.path);
      return out->add(c);
    }));
    KAVRO_TRY(
        toOther.forEach([&](const PathChange& c) { return seen.count(c.path) ? ok() : out->add(asInTarget(c)); }));
    return out;
  }
  // Both in order: merged in one pass, and the result is in order too.
  Changes::Reader other(toOther);
  PathChange o;
  auto more = other.next(o);
  if (!more) return fail(more.error());
  const Status merged = toTarget.forEach([&](const PathChange& c) -> Status {
    while (*more && o.path <= c.path) {
      if (o.path != c.path) KAVRO_TRY(out->add(asInTarget(o)));
      more = other.next(o);
      if (!more) return fail(more.error());
    }
    return out->add(c);
  });
  if (!merged) return fail(merged.error());
  while (*more) {
    KAVRO_TRY(out->add(asInTarget(o)));
    more = other.next(o);
    if (!more) return fail(more.error());
  }
  return out;
}

// The paths of `toTarget` (from one commit to another) as they are in the
// first commit: what undoes a checkout that went part of the way.
Result<Changes> backTo(const CheckoutDir& co, const Changes& toTarget) {
  auto out = Changes::create(co.gitDir());
  if (!out) return fail(out.error());
  // What the undone checkout added is removed again, unless it was there
  // before it began (`guarded`); what it removed is written again.
  KAVRO_TRY(toTarget.forEach([&](const PathChange& c) {
    return out->add(PathChange{.path = c.path, .removed = c.added, .guarded = c.added});
  }));
  return out;
}

// `from` empty: no tree was written yet, so every path of `to` is to be
// written. git's diff is taken as it comes, entry by entry, into the list.
Result<Changes> changedPaths(const CancelToken& ctx, const CheckoutDir& co, const std::string& from,
                             const std::string& to) {
  auto changes = Changes::create(co.gitDir());
  if (!changes) return fail(changes.error());
  Status added = ok();
  RawEntries entries([&](const RawEntry& e) {
    if (!added) return;
    const char status = e.status();
    added = changes->add(
        PathChange{.path = e.path, .removed = status == 'D', .added = status == 'A', .gitlink = e.gitlinkAfter()});
  });
  auto out = runGit(ctx, co.dir(),
                    {"diff-tree", "-r", "-z", "--raw", "--no-renames", from.empty() ? emptyTree(to) : from, to, "--"},
                    readingObjects(co, {.stdoutOnly = true,
                                        .keepWhitespace = true,
                                        .onData = [&](std::string_view bytes) { entries.feed(bytes); }}));
  if (!out) return fail(out.error());
  entries.finish();
  if (!added) return fail(added.error());
  return changes;
}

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

std::string readHead(const CheckoutDir& co) {
  std::ifstream in(joinPath({co.gitDir(), "HEAD"}));
  std::string line;
  std::getline(in, line);
  return line;
}

Snapshot snapshot(const CheckoutDir& co, const Changes& changes) {
  Sha256 sum;
  sum.add(readHead(co));
  for (const bool removed : {false, true}) {
    const Status read = changes.forEach([&](const PathChange& c) {
      if (c.removed != removed) return ok();
      struct stat st{};
      if (::lstat(joinPath({co.dir(), c.path}).c_str(), &st) != 0) {
        sum.add("-");
      } else {
        sum.add(std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size));
      }
      return ok();
    });
    if (!read) return {};
  }
  return {sum.hex()};
}

// True when every directory above `path` inside the checkout is a directory
// there, not a link: a path reached through a link is outside the tree.
bool insideTree(const CheckoutDir& co, const std::string& path) {
  for (std::string dir = parentDir(path); dir != "." && !dir.empty() && dir != "/"; dir = parentDir(dir)) {
    struct stat st;
    if (::lstat(joinPath({co.dir(), dir}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// A file or link still at a path the commit does not have.
bool leftBehind(const CheckoutDir& co, const std::string& path) {
  struct stat st;
  return insideTree(co, path) && ::lstat(joinPath({co.dir(), path}).c_str(), &st) == 0 &&
         (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// The bytes of the regular file at `path` of the checkout, read without
// following a link; nullopt when it is no such file or cannot be read.
std::optional<std::string> fileBytes(const CheckoutDir& co, const std::string& path) {
  if (!insideTree(co, path)) return std::nullopt;
  UniqueFd fd(::open(joinPath({co.dir(), path}).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Of `paths`, those whose bytes on disk are exactly what commit `commit`
// holds there as git writes it out: with the repository's line-end, `ident`
// and filter attributes applied. git's own view takes such a file for
// changed when adding it again would convert it (a file committed with CRLF
// under a `text` attribute), though it is byte for byte what the checkout
// wrote.
Result<std::set<std::string>> asCommitted(const CancelToken& ctx, const CheckoutDir& co, const std::string& commit,
                                          const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& path : paths) {
    const auto bytes = fileBytes(co, path);
    if (!bytes) continue;
    auto written = runGit(ctx, co.dir(), {"cat-file", "--filters", commit + ":" + path},
                          readingObjects(co, {.stdoutOnly = true, .keepWhitespace = true}));
    if (!written) {
      if (cutShort(written.error()) || isCanceled(written.error())) return fail(written.error());
      continue;  // a filter that fails: the file is not known to be the commit's
    }
    if (*written == *bytes) out.insert(path);
  }
  return out;
}

// Fails when HEAD is not `to`, detached, or a path of `changes` differs from
// the commit; `said` is git's output, kept for the text.
Status checkTree(const CancelToken& ctx, const CheckoutDir& co, const std::string& to, const Changes& changes,
                 const std::string& said, bool wholeTree = false) {
  auto incomplete = [&](const std::string& what) {
    return fail(Error(ErrorKind::Internal,
                      "checkout of " + to + " is incomplete: " + what + (said.empty() ? "" : ": " + said)));
  };
  // A detached HEAD holds the commit's id itself.
  if (!sameCommit(readHead(co), to)) return incomplete("HEAD is not at the commit");
  // git's diff goes to a file as it comes, and is walked beside the changes.
  auto diff = RawDiff::create(co.gitDir());
  if (!diff) return fail(diff.error());
  auto out = runGit(ctx, co.dir(),
                    {"diff", "--raw", "-z", "--no-renames", "--no-ext-diff", "--ignore-submodules=all",
                     to + "^{commit}", "--"},
                    readingObjects(co, {.stdoutOnly = true, .keepWhitespace = true, .onData = diff->sink()}));
  if (!out) return fail(out.error());
  KAVRO_TRY(diff->finish());
  // git compares what it would add again; a file that is byte for byte what
  // the checkout wrote is the commit's, whatever git would convert on an add.
  auto differs = [&](const RawEntry& e) -> Result<bool> {
    if (!e.contentOnly()) return true;
    auto same = asCommitted(ctx, co, to, {e.path});
    if (!same) return fail(same.error());
    return same->empty();
  };
  constexpr std::size_t kNamed = 10;
  std::vector<std::string> named;  // the first few of the paths that are wrong
  std::size_t wrong = 0;
  auto isWrong = [&](const std::string& path) {
    if (named.size() < kNamed) named.push_back(path);
    ++wrong;
  };
  const Status walked = joinDiff(
      changes, *diff,
      [&](const PathChange& c, const RawEntry* e) -> Status {
        bool bad = false;
        if (e != nullptr) {
          auto d = differs(*e);
          if (!d) return fail(d.error());
          bad = *d;
        }
        if (bad || (c.removed && leftBehind(co, c.path))) isWrong(c.path);
        return ok();
      },
      [&](const RawEntry& e) -> Status {
        // A path the checkout did not have to write: its difference is a
        // local change git kept, unless the whole tree is to match.
        if (!wholeTree) return ok();
        auto d = differs(e);
        if (!d) return fail(d.error());
        if (*d) isWrong(e.path);
        return ok();
      });
  if (!walked) return fail(walked.error());
  if (wrong == 0) return ok();
  std::string what = join(named, ", ");
  if (wrong > kNamed) what += " and " + std::to_string(wrong - kNamed) + " more";
  return incomplete(what + (wrong == 1 ? " differs" : " differ") + " from the commit");
}

// Writes the paths of `changes` that are written (or, with `removed`, those
// that are removed) NUL-separated to a file in the git directory, for git's
// --pathspec-from-file: a change of many paths does not fit on a command line.
Result<std::string> writePathList(const CheckoutDir& co, const char* name, const Changes& changes, bool removed) {
  const std::string file = absolutePath(joinPath({co.gitDir(), name}));
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(Error::fromErrno("open " + file, errno));
  std::string text;
  KAVRO_TRY(changes.forEach([&](const PathChange& c) {
    if (c.removed != removed) return ok();
    text += c.path;
    text += '\0';
    if (text.size() < 65536) return ok();
    const Status put = writeAll(fd.get(), text, file);
    text.clear();
    return put;
  }));
  KAVRO_TRY(writeAll(fd.get(), text, file));
  return file;
}

// Removes a file the commit does not have, and the directories it leaves
// empty: also when the file is not there (or cannot be, its name too long),
// for a checkout that made the directories for a file and then could not
// create it.
void removeFile(const CheckoutDir& co, const std::string& path) {
  if (!insideTree(co, path)) return;
  std::string full = joinPath({co.dir(), path});
  if (leftBehind(co, path)) {
    ::unlink(full.c_str());
  } else if (struct stat st; ::lstat(full.c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG)) {
    return;
  }
  for (std::string dir = parentDir(path); dir != "." && !dir.empty() && dir != "/"; dir = parentDir(dir)) {
    if (::rmdir(joinPath({co.dir(), dir}).c_str()) != 0) break;
  }
}

// True when the file was changed before `began` (or when that is not known).
bool olderThan(const struct stat& st, const std::optional<std::pair<long long, long>>& began) {
  return !began || st.st_ctim.tv_sec < began->first ||
         (st.st_ctim.tv_sec == began->first && st.st_ctim.tv_nsec < began->second);
}

// What stands where the target has a path and is not the worker's: a
// directory that still holds files once the worker's own are gone, or, at a
// path the commit before did not have, a file that was there before the
// cut-short checkout began (an untracked or ignored file of the operator's),
// or such a file at a `guarded` path that is to be removed. Directories are
// looked at with `dirs`, once the worker's own files are gone from them.
Result<std::optional<std::string>> notTheWorkers(const CheckoutDir& co, const Changes& changes,
                                                 const std::string& since, bool dirs) {
  const auto began = sinceTime(since);
  Changes::Reader reader(changes);
  PathChange c;
  for (;;) {
    auto more = reader.next(c);
    if (!more) return fail(more.error());
    if (!*more) return std::optional<std::string>();
    struct stat st;
    if (c.guarded) {
      if (leftBehind(co, c.path) && ::lstat(joinPath({co.dir(), c.path}).c_str(), &st) == 0 && olderThan(st, began)) {
        return std::optional<std::string>(c.path);
      }
      continue;
    }
    if (c.removed) continue;
    if (!insideTree(co, c.path) || ::lstat(joinPath({co.dir(), c.path}).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::error_code err;
      if (dirs && !c.gitlink && !std::filesystem::is_empty(joinPath({co.dir(), c.path}), err)) {
        return std::optional<std::string>(c.path);
      }
      continue;
    }
    if (c.added && olderThan(st, began)) return std::optional<std::string>(c.path);
  }
}

// Brings the paths of `changes` to commit `to`, index and tree, and detaches
// HEAD there; every other path stays as it is. Refuses, changing nothing of
// the tree, when something that is not the worker's stands in the way.
// `wholeTree`: the paths written are every path of `to` (a checkout that
// began with no tree at all), and git gets them as one pathspec, ".": git
// matches every path of the tree against every pathspec it is given, so a
// list of all of them would cost it time that grows with the square of their
// number (minutes for 100,000 paths).
Status rewritePaths(const CancelToken& ctx, const CheckoutDir& co, const std::string& to, const Changes& changes,
                    const std::string& since, bool wholeTree = false) {
  auto inTheWay = [&](bool dirs) -> Status {
    auto path = notTheWorkers(co, changes, since, dirs);
    if (!path) return fail(path.error());
    if (*path) {
      return fail(Error(ErrorKind::InvalidArgument, "checkout of " + to + " is incomplete: " + **path +
                                                        " is in the way and is not the worker's; move it away"));
    }
    return ok();
  };
  KAVRO_TRY(inTheWay(false));
  if (changes.removed() > 0) {
    KAVRO_TRY(changes.forEach([&](const PathChange& c) {
      if (c.removed) removeFile(co, c.path);
      return ok();
    }));
    auto list = writePathList(co, "kavro-git-removed", changes, true);
    if (!list) return fail(list.error());
    // -r: the index may already hold the target's entries below a path that
    // was a file (a repair cut short after it wrote the index).
    auto out = runGit(ctx, co.dir(),
                      {"--literal-pathspecs", "rm", "--cached", "-r", "-f", "-q", "--ignore-unmatch",
                       "--pathspec-from-file=" + *list, "--pathspec-file-nul"});
    ::unlink(list->c_str());
    if (!out) return fail(out.error());
  }
  // A directory the worker's files left is gone now; one that is still there holds the operator's.
  KAVRO_TRY(inTheWay(true));
  if (changes.written() > 0 && wholeTree) {
    auto out = runGit(ctx, co.dir(), {"--literal-pathspecs", "checkout", to + "^{tree}", "--", "."},
                      readingObjects(co));
    if (!out) return fail(out.error());
  } else if (changes.written() > 0) {
    auto list = writePathList(co, "kavro-git-written", changes, false);
    if (!list) return fail(list.error());
    auto out = runGit(ctx, co.dir(),
                      {"--literal-pathspecs", "checkout", to + "^{tree}", "--pathspec-from-file=" + *list,
                       "--pathspec-file-nul", "--"},
                      readingObjects(co));
    ::unlink(list->c_str());
    if (!out) return fail(out.error());
  }
  auto moved = runGit(ctx, co.dir(), {"update-ref", "--no-deref", "HEAD", to});
  if (!moved) return fail(moved.error());
  return ok();
}

// For a command that looks for objects in the checkout: one it does not find
// is never fetched on demand from "origin" of a partial clone (such a fetch
// would have neither the token nor a reason: the worker fetches what it lacks).
const std::vector<std::string> kNoFetchOnDemand = {"GIT_NO_LAZY_FETCH=1"};

// Before a checkout from commit `from` that writes or removes `changes`:
// git refuses to replace a file it takes for changed ("Your local changes
// ... would be overwritten"), also one that is byte for byte what the
// checkout of `from` wrote, when adding it again would convert it. Such a
// file is the commit's, not a local change: it is removed, so that git
// writes the next commit's there. A real edit stays, and git refuses as ever.
// Returns how many it removed.
Result<std::size_t> forgetConversions(const CancelToken& ctx, const CheckoutDir& co, const std::string& from,
                                      const Changes& changes) {
  auto diff = RawDiff::create(co.gitDir());
  if (!diff) return fail(diff.error());
  auto out = runGit(ctx, co.dir(), {"diff-files", "--raw", "-z", "--no-renames", "--ignore-submodules=all", "--"},
                    readingObjects(co, {.stdoutOnly = true, .keepWhitespace = true, .onData = diff->sink()}));
  if (!out) return fail(out.error());
  KAVRO_TRY(diff->finish());
  // Only when each of git's objections is such a file: beside a real change
  // nothing is removed, and git's refusal stands as it came.
  std::vector<std::string> candidates;
  bool realChange = false;
  KAVRO_TRY(joinDiff(
      changes, *diff,
      [&](const PathChange& c, const RawEntry* e) {
        if (e == nullptr || realChange) return ok();
        if (!e->contentOnly() || c.added) {
          realChange = true;
        } else {
          candidates.push_back(e->path);
        }
        return ok();
      },
      [](const RawEntry&) { return ok(); }));
  if (realChange) return std::size_t{0};
  if (candidates.empty()) return std::size_t{0};
  auto same = asCommitted(ctx, co, from, candidates);
  if (!same) return fail(same.error());
  if (same->size() != candidates.size()) return std::size_t{0};
  for (const auto& path : *same) {
    if (::unlink(joinPath({co.dir(), path}).c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove " + joinPath({co.dir(), path}), errno));
    }
  }
  return same->size();
}

// The type of object `id` in the checkout's objects, or an error when it is
// not there.
Result<std::string> objectType(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  return runGit(ctx, co.dir(), {"cat-file", "-t", id}, {.stdoutOnly = true, .env = kNoFetchOnDemand});
}

// Whether commit `id` is in the checkout's objects already. A commit that
// is not there is no failure of git's: it is what every new commit is.
Result<bool> hasCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  auto listed = runGit(ctx, co.dir(),
                       {"rev-list", "-n1", "--no-walk", "--ignore-missing", "--end-of-options", id + "^{commit}", "--"},
                       {.stdoutOnly = true, .env = kNoFetchOnDemand});
  if (!listed) return fail(listed.error());
  return *listed == id;
}

// Whether commit `id`, in the checkout's objects, has everything a checkout
// of it reads: its trees and blobs, and its history as far as git needs it,
// there, reachable from a ref, or left for a partial clone to fetch on
// demand. A fetch that ended part-way through the pack leaves the objects it
// had unpacked, a commit first and its tree not yet; what it left is found
// incomplete here, as git's own check after a fetch would find it.
Result<bool> wholeCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  auto walked = runGit(ctx, co.dir(),
                       {"rev-list", "--objects", "--quiet", "--missing=allow-promisor", "--not", "--all", "--not",
                        "--end-of-options", id, "--"},
                       {.stdoutOnly = true, .env = kNoFetchOnDemand});
  if (walked) return true;
  if (cutShort(walked.error()) || isCanceled(walked.error())) return fail(walked.error());
  return false;
}

// Whether the checkout holds commit `id` whole: a checkout of it needs
// nothing from the remote but what a partial clone fetches on demand.
Result<bool> holdsCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  auto there = hasCommit(ctx, co, id);
  if (!there || !*there) return there;
  return wholeCommit(ctx, co, id);
}

// Fails unless `id` is a full id of a commit in the checkout's objects
// (not an abbreviation of a longer one, not a tag that points at one).
Status requireCommit(const CancelToken& ctx, const CheckoutDir& co, const std::string& id) {
  auto there = hasCommit(ctx, co, id);
  if (!there) return fail(there.error());
  if (*there) return ok();
  auto type = objectType(ctx, co, id);
  if (!type) {
    if (cutShort(type.error()) || isCanceled(type.error())) return fail(type.error());
    return fail(Error::wrap(ErrorKind::NotFound,
                            "commit " + id + " is not in the repository after the fetch from origin", type.error()));
  }
  if (*type == "commit") {
    return fail(Error(ErrorKind::InvalidArgument,
                      "desired commit " + id + " is an abbreviation in this repository, not a full commit id"));
  }
  return fail(Error(ErrorKind::InvalidArgument, id + " names a " + *type + ", not a commit"));
}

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
  auto step = co.begin(Work::Checkout, left.from, left.to);
  if (!step) return fail(step.error());
  auto changes = changedPaths(ctx, co, left.from, left.to);
  if (!changes) return fail(changes.error());
  // Cut short before it wrote anything (before git's own checks, perhaps):
  // there is nothing to repair, and the checkout runs again as always, with
  // every one of git's refusals.
  if (!left.untouched.empty() && snapshot(co, *changes).digest() == left.untouched) {
    step->done();
    return ok();
  }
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
      auto towards = changedPaths(ctx, co, left.from, desired);
      if (!towards) return fail(towards.error());
      auto merged = mergedTowards(co, *changes, *towards);
      if (!merged) return fail(merged.error());
      *changes = std::move(*merged);
      target = desired;
    } else {
      // Its paths go back to the commit it started from; the checkout of
      // the desired one then runs as always, with every refusal of git's.
      auto back = backTo(co, *changes);
      if (!back) return fail(back.error());
      *changes = std::move(*back);
      target = left.from;
    }
  }
  // From no tree, the paths written are the whole tree of the target (the
  // desired commit's too, when the paths go there instead).
  if (auto rewritten = rewritePaths(ctx, co, target, *changes, left.since, left.from.empty()); !rewritten) {
    const Error& err = rewritten.error();
    if (cutShort(err) || isCanceled(err)) return fail(err);
    if (err.message().rfind("checkout of ", 0) == 0) return fail(err);
    return fail(Error::wrap(err.kind(), "checkout of " + target + " is incomplete: " + err.message(), err));
  }
  KAVRO_TRY(checkTree(ctx, co, target, *changes, ""));
  step->done();
  return ok();
}

}  // namespace

Result<std::string> commitId(const std::string& desired) {
  std::string id = trim(desired);
  const bool full = (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), isHex);
  if (!full) {
    return fail(Error(ErrorKind::InvalidArgument, "desired commit " + quote(desired) +
                                                      " is not a full commit id (40 or 64 hexadecimal digits)"));
  }
  std::transform(id.begin(), id.end(), id.begin(), lower);
  return id;
}

bool sameCommit(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool headDetached(const CheckoutDir& co) {
  const std::string head = readHead(co);
  return !head.empty() && head.rfind("ref:", 0) != 0;
}

Result<FetchShape> fetchShapeFromEnvironment() {
  FetchShape shape;
  const std::string depth = trim(getenvOr("KAVRO_GIT_DEPTH"));
  if (!depth.empty()) {
    // git takes at most a 32-bit signed depth.
    const bool digits = depth.size() <= 10 && std::all_of(depth.begin(), depth.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    const long long n = digits ? std::stoll(depth) : 0;
    if (n < 1 || n > 2147483647) {
      return fail(Error(ErrorKind::InvalidArgument, "invalid value " + quote(depth) +
                                                        " for KAVRO_GIT_DEPTH: not a whole number of at least 1"));
    }
    shape.depth = static_cast<int>(n);
  }
  shape.filter = trim(getenvOr("KAVRO_GIT_FILTER"));
  return shape;
}

Status ensureRepo(const CancelToken& ctx, CheckoutDir& co, const std::string& repoURL, const FetchShape& shape,
                  const std::string& id) {
  const std::string url = gitCloneURL(repoURL);
  KAVRO_TRY(refuseOption("repository URL", url));
  co.setRemoteURL(url);
  const std::string& repoDir = co.dir();
  struct stat st;
  if (::stat(joinPath({repoDir, ".git"}).c_str(), &st) == 0) {
    // Every URL "origin" has, as a fetch sees them: one that is this URL
    // already needs no write, and no fetch unless the commit is missing.
    auto urls = runGit(ctx, repoDir, {"config", "--get-all", "remote.origin.url"}, {.stdoutOnly = true});
    if (urls && *urls == url) return ok();
    if (!urls && (cutShort(urls.error()) || isCanceled(urls.error()))) return fail(urls.error());
    auto step = co.begin(Work::Update);
    if (!step) return fail(step.error());
    auto out = runGit(ctx, repoDir, {"remote", "set-url", "origin", url});
    if (!out && cutShort(out.error())) return fail(out.error());
    step->done();
    if (!out) return fail(out.error());
    // The commit may be there already, from the old URL; the new one is
    // fetched from all the same.
    co.setNewRemote(true);
    return ok();
  }
  KAVRO_TRY(mkdirAll(repoDir, 0755));
  const std::string cloneDir = co.cloneDir();
  // A clone directory with no ".git" beside it is the worker's own, left by a
  // clone whose record is gone: it is made again.
  std::error_code err;
  std::filesystem::remove_all(cloneDir, err);
  if (err) return fail(Error::fromErrno("remove " + cloneDir, err.value()));
  const bool empty = std::filesystem::is_empty(repoDir, err);
  if (err) return fail(Error::fromErrno("open " + repoDir, err.value()));
  if (!empty) {
    return fail(Error(ErrorKind::InvalidArgument, "clone into " + repoDir +
                                                      ": the directory holds other files and no .git; "
                                                      "the worker clones only into an empty directory"));
  }
  auto step = co.begin(Work::Clone);
  if (!step) return fail(step.error());
  if (shape.depth > 0) {
    // A clone takes branches, not a commit: the repository is made empty, and
    // the checkout fetches the desired commit itself into it. git fetches
    // only between repositories of one object format, and an empty one keeps
    // the format it was made with: it is the format of the commit's id.
    auto made = runGit(ctx, "", {"init", "--quiet", id.size() == 64 ? "--object-format=sha256" : "--object-format=sha1",
                                 cloneDir});
    if (made) made = runGit(ctx, cloneDir, {"remote", "add", "origin", url});
    if (!made) {
      if (!cutShort(made.error())) step->done();
      return fail(made.error());
    }
  } else {
    // The clone writes no tree: the first one is written by the checkout of
    // the desired commit, after it has been verified.
    std::vector<std::string> args = {"clone", "--no-checkout"};
    if (!shape.filter.empty()) args.push_back("--filter=" + shape.filter);
    args.insert(args.end(), {url, cloneDir});
    auto out = runGit(ctx, "", args, {.remote = url});
    if (!out) {
      // git removes what a clone that failed by itself made.
      if (!cutShort(out.error())) step->done();
      return fail(out.error());
    }
    // HEAD names the remote's default branch, whose tree is not written: until
    // the worker's checkout has written one, HEAD names no commit at all.
    if (auto unborn = runGit(ctx, cloneDir, {"update-ref", "-d", "HEAD"}); !unborn) return fail(unborn.error());
  }
  const std::string from = joinPath({cloneDir, ".git"});
  const std::string to = joinPath({repoDir, ".git"});
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::fromErrno("rename " + from + " to " + to, errno));
  ::rmdir(cloneDir.c_str());
  step->done();
  return ok();
}

namespace {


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
void housekeep(const CancelToken& ctx, CheckoutDir& co) {
  auto step = co.begin(Work::Update);
  if (!step) {
    observe::current().notice("housekeeping", step.error().message());
    return;
  }
  auto out = runGit(ctx, co.dir(), {"maintenance", "run", "--auto"}, {.stallWatch = false});
  if (out || !cutShort(out.error())) step->done();
  if (!out) observe::current().notice("housekeeping", out.error().message());
}

// One fetch from "origin" as its own recorded step: one cut short stays
// unfinished, for the next cycle to clean up after.
Result<std::string> fetchStep(const CancelToken& ctx, CheckoutDir& co, const std::vector<std::string>& args) {
  auto step = co.begin(Work::Update);
  if (!step) return fail(step.error());
  auto fetched = runGit(ctx, co.dir(), args, {.remote = co.remoteURL(), .config = kNoHousekeeping});
  if (!fetched && cutShort(fetched.error())) return fail(fetched.error());
  step->done();
  return fetched;
}

// Fetches what the checkout of commit `id` needs from "origin", in `shape`.
// With no depth: every branch and tag, with pruning, and the whole history
// when the checkout was shallow. With one: the commit itself, by its id, at
// that depth; from a server that does not allow fetching a commit by its id,
// the branches and tags at that depth, which must then hold the commit. A
// filter asks for a partial clone; with none, a partial clone gets whole
// objects from now on (those it lacks still come on demand).
Status fetchCommit(const CancelToken& ctx, CheckoutDir& co, const std::string& id, const FetchShape& shape) {
  std::vector<std::string> filter;
  if (!shape.filter.empty()) {
    filter.push_back("--filter=" + shape.filter);
  } else if (partialClone(co)) {
    filter.push_back("--no-filter");
  }
  auto args = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), filter.begin(), filter.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (shape.depth == 0) {
    struct stat st;
    const bool shallow = ::lstat(joinPath({co.gitDir(), "shallow"}).c_str(), &st) == 0;
    auto fetched = fetchStep(ctx, co, args({"fetch", "--prune"}, shallow ? std::vector<std::string>{"--unshallow", "origin"}
                                                                        : std::vector<std::string>{"origin"}));
    if (!fetched) return fail(fetched.error());
    return ok();
  }
  const std::string depth = "--depth=" + std::to_string(shape.depth);
  auto byId = fetchStep(ctx, co, args({"fetch", depth}, {"origin", id}));
  if (byId) return ok();
  if (cutShort(byId.error()) || isCanceled(byId.error())) return fail(byId.error());
  auto branches = fetchStep(ctx, co, args({"fetch", "--prune", depth}, {"origin"}));
  if (!branches) return fail(branches.error());
  auto there = holdsCommit(ctx, co, id);
  if (!there) return fail(there.error());
  if (*there) return ok();
  return fail(Error::wrap(ErrorKind::NotFound,
                          "commit " + id + " is not in the repository after the fetch from origin: the server "
                          "does not allow fetching this commit by its id (or does not have it), and the commit is "
                          "not within " +
                              std::to_string(shape.depth) + (shape.depth == 1 ? " commit" : " commits") +
                              " of a branch or tag (KAVRO_GIT_DEPTH may be too small): " + byId.error().message(),
                          byId.error()));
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
    auto changes = changedPaths(ctx, co, from, id);
    if (!changes) return fail(changes.error());
    const Snapshot before = snapshot(co, *changes);
    auto step = co.begin(Work::Checkout, from, wholeTree ? "" : id, before.digest());
    if (!step) return fail(step.error());
    // The object itself, never a branch or tag spelled like it; an ignored
    // file in the way is the operator's and is not replaced.
    const std::vector<std::string> move = {"checkout", "--detach", "--no-overwrite-ignore", id + "^{commit}", "--"};
    auto out = runGit(ctx, repoDir, move, readingObjects(co));
    // Refused over files that are the commit's own (see forgetConversions):
    // those go, and git is asked once more.
    if (!out && !cutShort(out.error()) && !isCanceled(out.error()) && !from.empty() &&
        snapshot(co, *changes) == before) {
      auto forgotten = forgetConversions(ctx, co, from, *changes);
      if (!forgotten) return fail(forgotten.error());
      if (*forgotten > 0) out = runGit(ctx, repoDir, move, readingObjects(co));
    }
    if (!out) {
      // Refused before writing anything (local changes or untracked files in
      // the way, a lock that appeared): there is nothing to repair.
      if (!cutShort(out.error()) && !wholeTree && snapshot(co, *changes) == before) step->done();
      return fail(out.error());
    }
    // git reports a file it could not write and still exits 0.
    KAVRO_TRY(checkTree(ctx, co, id, *changes, *out, wholeTree));
    step->done();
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
    auto there = holdsCommit(ctx, co, id);
    if (!there) return fail(there.error());
    present = *there;
  }
  if (!present) {
    KAVRO_TRY(fetchCommit(ctx, co, id, shape));
    co.setNewRemote(false);
  }
  const Status moved = checkoutFetched(ctx, co, id, trust, present);
  // After the checkout, so that the tree reaches the commit first; also when
  // git refused it, so that a checkout that fails for days still has its
  // objects packed.
  if (moved || !(cutShort(moved.error()) || isCanceled(moved.error()))) housekeep(ctx, co);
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
  std::ifstream head(joinPath({gitDir, "HEAD"}));
  std::string line;
  if (!std::getline(head, line) || line.rfind("ref: ", 0) != 0) return false;
  const std::string ref = trim(line.substr(5));
  if (ref.rfind("refs/heads/", 0) != 0 || ref.find("..") != std::string::npos) return false;
  if (std::filesystem::exists(joinPath({gitDir, ref}), err) || err) return false;
  std::ifstream packed(joinPath({gitDir, "packed-refs"}));
  for (std::string l; std::getline(packed, l);) {
    if (l.size() > ref.size() && l.compare(l.size() - ref.size(), ref.size(), ref) == 0 &&
        l[l.size() - ref.size() - 1] == ' ') {
      return false;
    }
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

}  // namespace kavro::checkout
