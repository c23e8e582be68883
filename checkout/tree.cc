#include "checkout/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "checkout/internal.h"
#include "checkout/objects.h"
#include "git/runner.h"

namespace kavro::checkout {

using git::runGit;

namespace {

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
      if (abandoned(written.error())) return fail(written.error());
      continue;  // a filter that fails: the file is not known to be the commit's
    }
    if (*written == *bytes) out.insert(path);
  }
  return out;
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
    KAVRO_TRY_ASSIGN(const bool more, reader.next(c));
    if (!more) return std::optional<std::string>();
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

}  // namespace

Result<Changes> mergedTowards(const CheckoutDir& co, const Changes& toOther, const Changes& toTarget) {
  KAVRO_TRY_ASSIGN(Changes out, Changes::create(co.gitDir()));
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
      return out.add(c);
    }));
    KAVRO_TRY(toOther.forEach([&](const PathChange& c) { return seen.count(c.path) ? ok() : out.add(asInTarget(c)); }));
    return out;
  }
  // Both in order: merged in one pass, and the result is in order too.
  Changes::Reader other(toOther);
  PathChange o;
  KAVRO_TRY_ASSIGN(bool more, other.next(o));
  const Status merged = toTarget.forEach([&](const PathChange& c) -> Status {
    while (more && o.path <= c.path) {
      if (o.path != c.path) KAVRO_TRY(out.add(asInTarget(o)));
      KAVRO_TRY_ASSIGN(more, other.next(o));
    }
    return out.add(c);
  });
  if (!merged) return fail(merged.error());
  while (more) {
    KAVRO_TRY(out.add(asInTarget(o)));
    KAVRO_TRY_ASSIGN(more, other.next(o));
  }
  return out;
}

Result<Changes> backTo(const CheckoutDir& co, const Changes& toTarget) {
  KAVRO_TRY_ASSIGN(Changes out, Changes::create(co.gitDir()));
  // What the undone checkout added is removed again, unless it was there
  // before it began (`guarded`); what it removed is written again.
  KAVRO_TRY(toTarget.forEach([&](const PathChange& c) {
    return out.add(PathChange{.path = c.path, .removed = c.added, .guarded = c.added});
  }));
  return out;
}

Result<Changes> changedPaths(const CancelToken& ctx, const CheckoutDir& co, const std::string& from,
                             const std::string& to) {
  KAVRO_TRY_ASSIGN(Changes changes, Changes::create(co.gitDir()));
  Status added = ok();
  RawEntries entries([&](const RawEntry& e) {
    if (!added) return;
    const char status = e.status();
    added = changes.add(
        PathChange{.path = e.path, .removed = status == 'D', .added = status == 'A', .gitlink = e.gitlinkAfter()});
  });
  KAVRO_TRY(runGit(ctx, co.dir(),
                   {"diff-tree", "-r", "-z", "--raw", "--no-renames", from.empty() ? emptyTree(to) : from, to, "--"},
                   readingObjects(co, {.stdoutOnly = true,
                                       .keepWhitespace = true,
                                       .onData = [&](std::string_view bytes) { entries.feed(bytes); }})));
  entries.finish();
  KAVRO_TRY(added);
  return changes;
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

Status checkTree(const CancelToken& ctx, const CheckoutDir& co, const std::string& to, const Changes& changes,
                 const std::string& said, bool wholeTree) {
  auto incomplete = [&](const std::string& what) {
    return fail(Error(ErrorKind::Internal,
                      "checkout of " + to + " is incomplete: " + what + (said.empty() ? "" : ": " + said)));
  };
  // A detached HEAD holds the commit's id itself.
  if (!sameCommit(readHead(co), to)) return incomplete("HEAD is not at the commit");
  // git's diff goes to a file as it comes, and is walked beside the changes.
  KAVRO_TRY_ASSIGN(RawDiff diff, RawDiff::create(co.gitDir()));
  KAVRO_TRY(runGit(ctx, co.dir(),
                   {"diff", "--raw", "-z", "--no-renames", "--no-ext-diff", "--ignore-submodules=all", to + "^{commit}",
                    "--"},
                   readingObjects(co, {.stdoutOnly = true, .keepWhitespace = true, .onData = diff.sink()})));
  KAVRO_TRY(diff.finish());
  // git compares what it would add again; a file that is byte for byte what
  // the checkout wrote is the commit's, whatever git would convert on an add.
  auto differs = [&](const RawEntry& e) -> Result<bool> {
    if (!e.contentOnly()) return true;
    KAVRO_TRY_ASSIGN(const auto same, asCommitted(ctx, co, to, {e.path}));
    return same.empty();
  };
  constexpr std::size_t kNamed = 10;
  std::vector<std::string> named;  // the first few of the paths that are wrong
  std::size_t wrong = 0;
  auto isWrong = [&](const std::string& path) {
    if (named.size() < kNamed) named.push_back(path);
    ++wrong;
  };
  KAVRO_TRY(joinDiff(
      changes, diff,
      [&](const PathChange& c, const RawEntry* e) -> Status {
        bool bad = false;
        if (e != nullptr) {
          KAVRO_TRY_ASSIGN(bad, differs(*e));
        }
        if (bad || (c.removed && leftBehind(co, c.path))) isWrong(c.path);
        return ok();
      },
      [&](const RawEntry& e) -> Status {
        // A path the checkout did not have to write: its difference is a
        // local change git kept, unless the whole tree is to match.
        if (!wholeTree) return ok();
        KAVRO_TRY_ASSIGN(const bool d, differs(e));
        if (d) isWrong(e.path);
        return ok();
      }));
  if (wrong == 0) return ok();
  std::string what = join(named, ", ");
  if (wrong > kNamed) what += " and " + std::to_string(wrong - kNamed) + " more";
  return incomplete(what + (wrong == 1 ? " differs" : " differ") + " from the commit");
}

Status rewritePaths(const CancelToken& ctx, const CheckoutDir& co, const std::string& to, const Changes& changes,
                    const std::string& since, bool wholeTree) {
  auto inTheWay = [&](bool dirs) -> Status {
    KAVRO_TRY_ASSIGN(const auto path, notTheWorkers(co, changes, since, dirs));
    if (path) {
      return fail(Error(ErrorKind::FailedPrecondition, "checkout of " + to + " is incomplete: " + *path +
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
    KAVRO_TRY_ASSIGN(const std::string list, writePathList(co, "kavro-git-removed", changes, true));
    // -r: the index may already hold the target's entries below a path that
    // was a file (a repair cut short after it wrote the index).
    auto out = runGit(ctx, co.dir(),
                      {"--literal-pathspecs", "rm", "--cached", "-r", "-f", "-q", "--ignore-unmatch",
                       "--pathspec-from-file=" + list, "--pathspec-file-nul"});
    ::unlink(list.c_str());
    if (!out) return fail(out.error());
  }
  // A directory the worker's files left is gone now; one that is still there holds the operator's.
  KAVRO_TRY(inTheWay(true));
  if (changes.written() > 0 && wholeTree) {
    KAVRO_TRY(runGit(ctx, co.dir(), {"--literal-pathspecs", "checkout", to + "^{tree}", "--", "."},
                     readingObjects(co)));
  } else if (changes.written() > 0) {
    KAVRO_TRY_ASSIGN(const std::string list, writePathList(co, "kavro-git-written", changes, false));
    auto out = runGit(ctx, co.dir(),
                      {"--literal-pathspecs", "checkout", to + "^{tree}", "--pathspec-from-file=" + list,
                       "--pathspec-file-nul", "--"},
                      readingObjects(co));
    ::unlink(list.c_str());
    if (!out) return fail(out.error());
  }
  KAVRO_TRY(runGit(ctx, co.dir(), {"update-ref", "--no-deref", "HEAD", to}));
  return ok();
}

Result<std::size_t> forgetConversions(const CancelToken& ctx, const CheckoutDir& co, const std::string& from,
                                      const Changes& changes) {
  KAVRO_TRY_ASSIGN(RawDiff diff, RawDiff::create(co.gitDir()));
  KAVRO_TRY(runGit(ctx, co.dir(), {"diff-files", "--raw", "-z", "--no-renames", "--ignore-submodules=all", "--"},
                   readingObjects(co, {.stdoutOnly = true, .keepWhitespace = true, .onData = diff.sink()})));
  KAVRO_TRY(diff.finish());
  // Only when each of git's objections is such a file: beside a real change
  // nothing is removed, and git's refusal stands as it came.
  std::vector<std::string> candidates;
  bool realChange = false;
  KAVRO_TRY(joinDiff(
      changes, diff,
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
  KAVRO_TRY_ASSIGN(const auto same, asCommitted(ctx, co, from, candidates));
  if (same.size() != candidates.size()) return std::size_t{0};
  for (const auto& path : same) {
    if (::unlink(joinPath({co.dir(), path}).c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove " + joinPath({co.dir(), path}), errno));
    }
  }
  return same.size();
}

}  // namespace kavro::checkout
