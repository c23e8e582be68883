#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::gitops {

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

}  // namespace kavro::gitops
