/*
 * Spools lists of paths and raw git diffs to unnamed files and reads them back one entry at a
 * time, so that memory stays small however many there are. Writers gather bytes in a buffer and
 * write it out by the chunk; the rest must reach the file before reading, which a `PathChanges`
 * reader sees to itself and a `RawDiff` leaves to `finish`. Both note while writing whether their
 * paths ascend. `joinDiff` relies on that to merge the two in one pass, and falls back to a map
 * when either is out of order.
 */
#include "checkout/path_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "base/path.h"

namespace kavro::checkout {
namespace {

// Bytes gathered before they go to the file, and read from it at a time.
constexpr std::size_t kChunk = 64 * 1024;

// A new file in `dir` that only the returned descriptor reaches: made under a
// name of its own (never an existing file or link) and unlinked at once, so
// that nothing is left behind whatever ends the worker.
Result<UniqueFd> unnamedFile(const std::string& dir) {
  // Process id and counter keep names apart between processes and threads; a name that is already
  // taken costs one attempt and the next number is tried.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = joinPath(
        {dir, "kavro-git-paths-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1))});
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fail(Error::fromErrno("open " + name, errno));
    }
    ::unlink(name.c_str());
    return fd;
  }
  return fail(Error(ErrorKind::Internal, "no free name for a path list in " + dir));
}

// Flag bytes of a record, never NUL.
constexpr char kRecord = 0x40;
constexpr char kRemoved = 0x01;
constexpr char kAdded = 0x02;
constexpr char kGitlink = 0x04;
constexpr char kGuarded = 0x08;

}  // namespace

// Reads the NUL-separated fields of the file behind `fd` from its start, one
// at a time, a chunk in memory at most (and the field being read).
class FieldReader {
 public:
  // Borrows the descriptor: the list or diff that owns it must outlive the reader.
  explicit FieldReader(int fd) : fd_(fd) {}

  // The next field into `field`; false at the end of the file.
  Result<bool> next(std::string& field) {
    for (;;) {
      if (const auto nul = buf_.find('\0', pos_); nul != std::string::npos) {
        field.assign(buf_, pos_, nul - pos_);
        pos_ = nul + 1;
        return true;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        field.assign(buf_, pos_);  // a last field without its NUL
        pos_ = buf_.size();
        return true;
      }
      // Drops the fields already handed out and keeps the start of an unfinished one at the front,
      // where the next chunk is joined to it.
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t had = buf_.size();
      buf_.resize(had + kChunk);
      // Reads at an offset of its own, so the file position that writes go by does not move and
      // several readers can share the descriptor.
      const ssize_t n = ::pread(fd_, buf_.data() + had, kChunk, at_);
      if (n < 0) {
        buf_.resize(had);
        if (errno == EINTR) continue;
        return fail(Error::fromErrno("read a path list", errno));
      }
      // `resize` filled the new space with NUL bytes; what the read did not cover must go, or it
      // would come out as empty fields.
      buf_.resize(had + static_cast<std::size_t>(n));
      at_ += n;
      if (n == 0) eof_ = true;
    }
  }

 private:
  int fd_;
  off_t at_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};


// Given "ab" and then "c\0d", the first call only stores "ab"; the second passes on "abc" and
// stores "d". The view handed to `field` is good only during that call.
void NulFields::feed(std::string_view bytes, const std::function<void(std::string_view)>& field) {
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    if (nul == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      field(bytes.substr(0, nul));
    } else {
      partial_.append(bytes.substr(0, nul));
      field(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nul + 1);
  }
}

void NulFields::finish(const std::function<void(std::string_view)>& field) {
  if (partial_.empty()) return;
  field(partial_);
  partial_.clear();
}

bool RawEntry::contentOnly() const {
  // In ":100644 100755 ..." the mode before is at offsets 1 to 6 and the mode after at 8 to 13;
  // these differ, so the answer is false even with status M.
  return meta.size() >= 15 && meta.compare(1, 6, meta, 8, 6) == 0 && meta.back() == 'M';
}

bool RawEntry::gitlinkAfter() const { return meta.size() > 15 && meta.compare(7, 7, " 160000") == 0; }

// Heads and paths alternate, and `haveMeta_` says which is due, so a path that starts with ':' is
// not taken for a head. `next_` is reused: `entry_` must copy what it wants to keep.
void RawEntries::field(std::string_view f) {
  if (done_) return;
  if (!haveMeta_) {
    if (f.size() < 15 || f[0] != ':') {
      done_ = true;
      return;
    }
    next_.meta.assign(f);
    haveMeta_ = true;
    return;
  }
  next_.path.assign(f);
  haveMeta_ = false;
  entry_(next_);
}

void RawEntries::feed(std::string_view bytes) {
  fields_.feed(bytes, [this](std::string_view f) { field(f); });
}

void RawEntries::finish() {
  fields_.finish([this](std::string_view f) { field(f); });
}

Result<PathChanges> PathChanges::create(const std::string& dir) {
  auto fd = unnamedFile(dir);
  if (!fd) return fail(fd.error());
  PathChanges out;
  out.fd_ = std::move(*fd);
  return out;
}

Status PathChanges::flush() const {
  if (buffer_.empty()) return ok();
  KAVRO_TRY(writeAll(fd_.get(), buffer_, "a path list"));
  buffer_.clear();
  return ok();
}

Status PathChanges::add(const PathChange& change) {
  // The order must be strict, so a repeated path clears `sorted_` as well. Bytes decide: "a/b"
  // followed by "a.c" is out of order, since '.' sorts before '/'.
  if (written_ + removed_ > 0 && !(last_ < change.path)) sorted_ = false;
  last_ = change.path;
  char flags = kRecord;
  if (change.removed) flags |= kRemoved;
  if (change.added) flags |= kAdded;
  if (change.gitlink) flags |= kGitlink;
  if (change.guarded) flags |= kGuarded;
  // The flags go first, so an added submodule "lib" is stored as 0x46, "lib", NUL.
  buffer_ += flags;
  buffer_ += change.path;
  buffer_ += '\0';
  ++(change.removed ? removed_ : written_);
  if (buffer_.size() >= kChunk) return flush();
  return ok();
}

// Flushes so that the file holds all records added so far; a constructor can't return a failure,
// so `next` reports it. Add every change before making a reader.
PathChanges::Reader::Reader(const PathChanges& list) : fd_(list.fd_.get()), flushed_(list.flush()) {}

Result<bool> PathChanges::Reader::next(PathChange& change) {
  if (!flushed_) return fail(flushed_.error());
  if (!fields_) fields_ = std::make_unique<FieldReader>(fd_);
  for (;;) {
    auto more = fields_->next(field_);
    if (!more || !*more) return more;
    if (field_.empty()) continue;
    const char flags = field_[0];
    change.path.assign(field_, 1);
    change.removed = (flags & kRemoved) != 0;
    change.added = (flags & kAdded) != 0;
    change.gitlink = (flags & kGitlink) != 0;
    change.guarded = (flags & kGuarded) != 0;
    return true;
  }
}

// Defined here because `FieldReader` is only declared in the header, and `unique_ptr` needs the
// whole type to delete it.
PathChanges::Reader::~Reader() = default;

Status PathChanges::forEach(const std::function<Status(const PathChange&)>& each) const {
  Reader reader(*this);
  PathChange change;
  for (;;) {
    auto more = reader.next(change);
    if (!more) return fail(more.error());
    if (!*more) return ok();
    KAVRO_TRY(each(change));
  }
}

Result<RawDiff> RawDiff::create(const std::string& dir) {
  auto fd = unnamedFile(dir);
  if (!fd) return fail(fd.error());
  auto state = std::make_unique<State>();
  state->fd = std::move(*fd);
  // The state lives on the heap, so this pointer, and the one `sink` captures, stay valid when the
  // `RawDiff` is moved.
  State* s = state.get();
  state->entries = std::make_unique<RawEntries>([s](const RawEntry& e) {
    if (s->count > 0 && !(s->last < e.path)) s->sorted = false;
    s->last = e.path;
    ++s->count;
  });
  return RawDiff(std::move(state));
}

std::function<void(std::string_view)> RawDiff::sink() {
  State* s = state_.get();
  return [s](std::string_view bytes) {
    // The callback returns nothing, so the first write failure is kept for `finish` and later
    // bytes are dropped.
    if (s->error) return;
    s->entries->feed(bytes);
    s->buffer.append(bytes);
    if (s->buffer.size() < kChunk) return;
    if (auto written = writeAll(s->fd.get(), s->buffer, "a diff of the checkout"); !written) s->error = written.error();
    s->buffer.clear();
  };
}

Status RawDiff::finish() {
  State& s = *state_;
  // Passes on a last path that came without its NUL, so that it is counted and its order checked
  // too.
  s.entries->finish();
  if (!s.error && !s.buffer.empty()) {
    if (auto written = writeAll(s.fd.get(), s.buffer, "a diff of the checkout"); !written) s.error = written.error();
  }
  s.buffer.clear();
  s.buffer.shrink_to_fit();
  s.last.clear();
  s.last.shrink_to_fit();
  if (s.error) return fail(*s.error);
  return ok();
}

RawDiff::Reader::Reader(const RawDiff& diff) : fields_(std::make_unique<FieldReader>(diff.state_->fd.get())) {}

RawDiff::Reader::~Reader() = default;

Result<bool> RawDiff::Reader::next(RawEntry& entry) {
  auto head = fields_->next(entry.meta);
  if (!head || !*head) return head;
  // The same test as in `RawEntries::field`, so reading stops where counting stopped.
  if (entry.meta.size() < 15 || entry.meta[0] != ':') return false;
  auto path = fields_->next(entry.path);
  if (!path) return path;
  return *path;
}

Status RawDiff::forEach(const std::function<Status(const RawEntry&)>& each) const {
  Reader reader(*this);
  RawEntry entry;
  for (;;) {
    auto more = reader.next(entry);
    if (!more) return fail(more.error());
    if (!*more) return ok();
    KAVRO_TRY(each(entry));
  }
}

Status joinDiff(const PathChanges& changes, const RawDiff& diff,
                const std::function<Status(const PathChange&, const RawEntry*)>& each,
                const std::function<Status(const RawEntry&)>& alone) {
  if (!changes.sorted() || !diff.sorted()) {
    // Out of git's order: the diff's entries are looked up instead.
    std::map<std::string, RawEntry> entries;
    const Status read = diff.forEach([&](const RawEntry& e) {
      entries.emplace(e.path, e);
      return ok();
    });
    if (!read) return read;
    const Status walked = changes.forEach([&](const PathChange& c) {
      auto it = entries.find(c.path);
      if (it == entries.end()) return each(c, nullptr);
      // Taken out of the map before the erase, so that `e` outlives its node; what is left in the
      // map afterwards matched no change.
      const RawEntry e = std::move(it->second);
      entries.erase(it);
      return each(c, &e);
    });
    if (!walked) return walked;
    for (const auto& [path, e] : entries) KAVRO_TRY(alone(e));
    return ok();
  }
  // Both in order: one pass over each, the diff one entry ahead at most.
  RawDiff::Reader entries(diff);
  RawEntry e;
  auto more = entries.next(e);
  if (!more) return fail(more.error());
  // With changes b, d and diff entries a, b, c, the calls are alone(a), each(b, its entry),
  // alone(c), each(d, nullptr). `e` is overwritten by the next read, so callbacks must not keep
  // its address.
  const Status walked = changes.forEach([&](const PathChange& c) -> Status {
    while (*more && e.path < c.path) {
      KAVRO_TRY(alone(e));
      more = entries.next(e);
      if (!more) return fail(more.error());
    }
    // A greater `e.path` stays in `e`, since a later change may match it.
    if (!*more || e.path != c.path) return each(c, nullptr);
    KAVRO_TRY(each(c, &e));
    more = entries.next(e);
    if (!more) return fail(more.error());
    return ok();
  });
  if (!walked) return walked;
  // Entries that sort after the last change.
  while (*more) {
    KAVRO_TRY(alone(e));
    more = entries.next(e);
    if (!more) return fail(more.error());
  }
  return ok();
}

}  // namespace kavro::checkout
