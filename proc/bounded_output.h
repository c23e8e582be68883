#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavro::proc {

// Text a command writes, kept within a fixed size whatever it writes: its
// first and its last part, with a line in place of what was left out between
// them. A cut falls at a line's end when one is near, and never inside a
// UTF-8 character.
class BoundedOutput {
 public:
  // Keeps at most `limit` bytes of what is appended (half from the start,
  // half from the end), plus the line that says what was left out.
  explicit BoundedOutput(std::size_t limit);

  void append(std::string_view bytes);
  // Everything appended so far, in bytes.
  std::uint64_t size() const { return total_; }
  // What is kept: all of it, or "<first part>[... <n> bytes left out ...]\n<last part>".
  std::string text() const;

 private:
  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::string head_;
  std::string tail_;  // the latest bytes; cut back to `tailLimit_` once it holds twice that
  std::uint64_t total_ = 0;
};

// Text a command writes, passed on line by line as it comes, within the same
// bound as `BoundedOutput`: lines are passed on while they fit in the first
// half of `limit`; after that only the latest half is kept, and passed on when
// the command has ended, after a line that says what was left out. A line
// longer than `lineLimit` is passed on in pieces of at most that size, never
// cut inside a UTF-8 character.
class BoundedLines {
 public:
  BoundedLines(std::size_t limit, std::size_t lineLimit, std::function<void(std::string_view)> line);

  void append(std::string_view bytes);
  // The command has ended: passes on what is left (a last line without its line break, the kept tail).
  void finish();
  // The last line passed on that is not blank; empty when there was none.
  const std::string& lastLine() const { return last_; }

 private:
  void pass(std::string_view line);

  std::size_t headLimit_;
  std::size_t tailLimit_;
  std::size_t lineLimit_;
  std::function<void(std::string_view)> line_;
  std::string partial_;    // the line being written, not yet passed on
  std::uint64_t passed_ = 0;  // bytes passed on while they fit, line breaks counted
  bool tailing_ = false;      // past the first part: bytes only kept, in `tail_`
  std::string tail_;
  bool tailTorn_ = false;  // bytes dropped from the front of `tail_` ended inside a line
  std::uint64_t total_ = 0;
  std::string last_;
};

}  // namespace kavro::proc
