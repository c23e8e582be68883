#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace kavro::checkout {

class FieldReader;

// Splits bytes that arrive in pieces into the fields git separates with NUL
// bytes ("-z"); a field cut between two pieces is passed on whole.
class NulFields {
 public:
  // Calls `field` for every field `bytes` completes.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& field);
  // The end of the bytes: a last field without its NUL, if any.
  void finish(const std::function<void(std::string_view)>& field);

 private:
  std::string partial_;
};

// One entry of git's raw diff ("--raw -z --no-renames"): ":<mode before>
// <mode after> <id before> <id after> <status>", then the path.
struct RawEntry {
  std::string meta;
  std::string path;
  char status() const { return meta.empty() ? 'M' : meta.back(); }
  // Changed in content alone, the mode the same on both sides: only such a
  // file can be one git would convert.
  bool contentOnly() const;
  // A submodule on the side after the change.
  bool gitlinkAfter() const;
};

// Takes the pairs of fields of a raw diff as they come; `entry` hears each
// whole entry. Stops at a field that is no entry's head.
class RawEntries {
 public:
  explicit RawEntries(std::function<void(const RawEntry&)> entry) : entry_(std::move(entry)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void field(std::string_view f);
  std::function<void(const RawEntry&)> entry_;
  NulFields fields_;
  RawEntry next_;
  bool haveMeta_ = false;
  bool done_ = false;
};

// One path of a checkout's change from one commit to another.
struct PathChange {
  std::string path;
  bool removed = false;  // the target has no such path: it goes; else the target's is written there
  bool added = false;    // written, and the commit before had no such path
  bool gitlink = false;  // written, and a submodule in the target
  bool guarded = false;  // removed, and its file is kept when it is older than the checkout
};

// The paths of one change, kept in a file of the worker's own in `dir` (the
// git directory, not a temporary directory that may be in memory), one record
// after another, and read back one at a time: a change of any number of paths
// costs the worker the same memory. The file has no name once it is open, and
// goes with the list.
class PathChanges {
 public:
  // An empty list, in a new file of `dir`.
  static Result<PathChanges> create(const std::string& dir);

  // Appends one change; a path may be added once.
  Status add(const PathChange& change);
  // Calls `each` for every change in the order they were added; stops at the
  // first failure it returns, and returns that.
  Status forEach(const std::function<Status(const PathChange&)>& each) const;

  // Reads the changes one at a time, in the order they were added.
  class Reader {
   public:
    explicit Reader(const PathChanges& list);
    ~Reader();
    // The next change into `change`; false after the last.
    Result<bool> next(PathChange& change);

   private:
    int fd_;
    Status flushed_;
    std::unique_ptr<FieldReader> fields_;
    std::string field_;
  };

  std::size_t written() const { return written_; }
  std::size_t removed() const { return removed_; }
  bool empty() const { return written_ + removed_ == 0; }
  // True when the paths came in ascending byte order, as git lists the paths
  // of a tree (and of its index): then lists can be walked side by side.
  bool sorted() const { return sorted_; }

 private:
  PathChanges() = default;
  Status flush() const;

  UniqueFd fd_;
  mutable std::string buffer_;  // records not yet in the file
  std::string last_;
  std::size_t written_ = 0;
  std::size_t removed_ = 0;
  bool sorted_ = true;
};

// git's raw diff of one command, taken as it arrives (`sink`) into a file of
// the worker's own in `dir`, and read back entry by entry.
class RawDiff {
 public:
  static Result<RawDiff> create(const std::string& dir);

  // For `RunOptions::onData`: valid while the diff lives.
  std::function<void(std::string_view)> sink();
  // After the command: the first failure of a write, if any.
  Status finish();
  // Calls `each` for every entry, in git's order; stops at the first failure it returns.
  Status forEach(const std::function<Status(const RawEntry&)>& each) const;
  bool sorted() const { return state_->sorted; }

  // Reads the entries one at a time, in git's order.
  class Reader {
   public:
    explicit Reader(const RawDiff& diff);
    ~Reader();
    // The next entry into `entry`; false after the last.
    Result<bool> next(RawEntry& entry);

   private:
    std::unique_ptr<FieldReader> fields_;
  };
  std::size_t size() const { return state_->count; }

 private:
  struct State {
    UniqueFd fd;
    std::string buffer;  // bytes not yet in the file
    std::optional<Error> error;
    std::string last;
    std::size_t count = 0;
    bool sorted = true;
    std::unique_ptr<RawEntries> entries;
  };
  explicit RawDiff(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

// Walks `changes` and `diff` side by side: `each` hears every change with
// the diff's entry for the same path (nullptr when it has none), `alone`
// every entry of the diff whose path is among no change. When both are in
// git's order this is one pass over each, in memory that does not grow with
// either; otherwise (a tree whose entries are out of order) the diff's
// entries are held in memory while the changes are read.
Status joinDiff(const PathChanges& changes, const RawDiff& diff,
                const std::function<Status(const PathChange&, const RawEntry*)>& each,
                const std::function<Status(const RawEntry&)>& alone);

}  // namespace kavro::checkout
