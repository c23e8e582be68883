#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kavro::checkout {

// Git work on a checkout that may be cut short (killed, out of memory, power
// loss, a full disk, a time limit), ordered by what it leaves to repair.
enum class Work {
  None,      // nothing unfinished
  Update,    // "remote set-url" or "fetch": git lock files, the tree untouched
  Checkout,  // a checkout from one commit to another: git lock files and the paths that differ, half written
  Clone,     // a clone into the checkout's temporary clone directory
};

// The text of a `Work` in the record ("none", "update", "checkout", "clone").
const char* workName(Work work);

// Work that has begun and not yet finished, as the record keeps it. For a
// checkout, the commit it started from (empty: no tree was written yet), the
// commit it was writing (empty when the record does not say, as in a record
// that could not be read) and when it began.
struct Unfinished {
  Work work = Work::None;
  std::string from;
  std::string to;
  // The file-system clock ("<seconds>.<nanoseconds>", coarse, as files are
  // stamped) just before git started: a file changed before it is not the
  // checkout's. Empty when the record does not say.
  std::string since;
  // A digest of what could be seen of the paths it was to write, and of
  // HEAD, before git started: the same digest later means git wrote nothing.
  // Empty when the record does not say.
  std::string untouched;
  bool operator==(const Unfinished&) const = default;
};

// A post-sync command that is still to run, or to succeed, for commit `sha`
// (empty: none), which the checkout moved to from `previous` (empty: from no
// commit, after a clone).
struct PostSyncPending {
  std::string sha;
  std::string previous;
  bool operator==(const PostSyncPending&) const = default;
};

// `since` as seconds and nanoseconds; nullopt when it is empty or not a time.
std::optional<std::pair<long long, long>> sinceTime(const std::string& since);

// The name of the record in the checkout's git directory.
inline constexpr const char* kRecordName = "kavro-git";

// What the record of a checkout keeps: the holder's process id, the git work
// that has begun and not yet finished, the commit last verified as signed
// (with the trust it passed under) and the post-sync run still pending.
struct Record {
  long pid = 0;
  Unfinished work;
  std::string verified;
  PostSyncPending postSync;
  bool operator==(const Record&) const = default;
};

// The record's text: one field per line, under a header line that names its
// format. The commits, time and digest of a checkout are written only for a
// checkout; `verified` and `postSync` only when they are not empty.
std::string recordText(const Record& record);

// The record that `text` holds. The text of an older format is read as far
// as it goes; text of no known format reads as a checkout of unknown
// commits, and empty text as no record (nothing unfinished).
Record parseRecord(const std::string& text);

// What makes the file `st` (as lstat or fstat gave it) a record the worker
// cannot trust; empty when nothing does. The record is the worker's alone,
// trusted only as a regular file of one name owned by the worker's effective
// user: anything else could have been planted by another user to have work
// "repaired" or a commit taken as verified.
std::string untrusted(const struct stat& st);

// The record at `path`, of the checkout `repoDir` (as the operator named it,
// for the message): nullopt when there is none; an error when it is not one
// the worker can trust. The file is only read, never through a link nor with
// an open that could block, and narrowed to 0600 when others could read it.
Result<std::optional<Record>> readRecord(const std::string& repoDir, const std::string& path);

// Replaces the record in the git directory `gitDir` with `record`, whole: the
// text goes into a new file beside it (0600, the worker's), which is renamed
// over the record. A process killed at any point leaves the old record or the
// new one, never a mix of the two. When `durable`, the new file's data is
// synced before the rename and the directory after it, so the new record is
// the one found after a power loss too.
Status replaceRecord(const std::string& gitDir, const Record& record, bool durable);

}  // namespace kavro::checkout
