#include "proc/bounded_output.h"

#include <algorithm>

#include "base/text.h"

namespace kavro::proc {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of `s` without a UTF-8 character that its end cuts in two.
std::size_t wholeCharacters(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && s.size() - i < 3 && continuation(s[i - 1])) --i;
  if (i == 0) return s.size();
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return i - 1 + length > s.size() ? i - 1 : s.size();
}

}  // namespace

BoundedOutput::BoundedOutput(std::size_t limit) : headLimit_(limit / 2), tailLimit_(limit - limit / 2) {}

void BoundedOutput::append(std::string_view bytes) {
  total_ += bytes.size();
  const std::size_t toHead = std::min(bytes.size(), headLimit_ - head_.size());
  head_.append(bytes.substr(0, toHead));
  bytes.remove_prefix(toHead);
  if (bytes.empty()) return;
  if (bytes.size() >= tailLimit_) {
    tail_.assign(bytes.substr(bytes.size() - tailLimit_));
    return;
  }
  tail_.append(bytes);
  // Cut back now and then, not at every append: each byte is moved at most once more.
  if (tail_.size() >= 2 * tailLimit_) tail_.erase(0, tail_.size() - tailLimit_);
}

std::string BoundedOutput::text() const {
  std::string_view head = head_;
  std::string_view tail = tail_;
  if (tail.size() > tailLimit_) tail.remove_prefix(tail.size() - tailLimit_);
  if (total_ == head.size() + tail.size()) return std::string(head) + std::string(tail);
  // The first part ends with a whole line, the last begins with one, when a
  // line break lies within their last or first quarter.
  if (const auto nl = head.rfind('\n'); nl != std::string_view::npos && nl + 1 >= head.size() - head.size() / 4) {
    head = head.substr(0, nl + 1);
  } else {
    head = head.substr(0, wholeCharacters(head));
  }
  if (const auto nl = tail.find('\n'); nl != std::string_view::npos && nl < tail.size() / 4) {
    tail.remove_prefix(nl + 1);
  } else {
    for (int i = 0; i < 3 && !tail.empty() && continuation(tail.front()); ++i) tail.remove_prefix(1);
  }
  const std::uint64_t left = total_ - head.size() - tail.size();
  std::string out(head);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "[... " + std::to_string(left) + " bytes left out ...]\n";
  out += tail;
  return out;
}

BoundedLines::BoundedLines(std::size_t limit, std::size_t lineLimit, std::function<void(std::string_view)> line)
    : headLimit_(limit / 2), tailLimit_(limit - limit / 2), lineLimit_(std::max<std::size_t>(lineLimit, 4)),
      line_(std::move(line)) {}

void BoundedLines::pass(std::string_view line) {
  if (!isBlank(line)) last_.assign(line);
  line_(line);
}

void BoundedLines::append(std::string_view bytes) {
  total_ += bytes.size();
  while (!tailing_) {
    // Up to the next line break; what is left of a line cut in pieces goes first.
    if (partial_.empty() || partial_.back() != '\n') {
      const auto nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
      partial_.append(piece);
      bytes.remove_prefix(piece.size());
    }
    if (partial_.empty()) break;
    const bool whole = partial_.back() == '\n';
    const std::size_t length = whole ? partial_.size() - 1 : partial_.size();
    if (!whole && length < lineLimit_) break;
    // A line that ends is passed on whole; a longer one than the limit in
    // pieces, each cut where a character ends.
    std::size_t cut = length;
    std::size_t used = partial_.size();
    if (length > lineLimit_ || (!whole && length == lineLimit_)) {
      cut = wholeCharacters(std::string_view(partial_).substr(0, lineLimit_));
      used = cut;
    }
    if (passed_ + used > headLimit_) {
      // The first part is full: from this line on, bytes are only kept.
      tailing_ = true;
      tail_ = std::move(partial_);
      partial_.clear();
      break;
    }
    passed_ += used;
    pass(std::string_view(partial_).substr(0, cut));
    partial_.erase(0, used);
  }
  if (!tailing_) return;
  tail_.append(bytes);
  if (tail_.size() >= 2 * tailLimit_) {
    const std::size_t drop = tail_.size() - tailLimit_;
    tailTorn_ = tail_[drop - 1] != '\n';
    tail_.erase(0, drop);
  }
}

void BoundedLines::finish() {
  if (!tailing_) {
    if (!partial_.empty()) {
      // What is left is shorter than a line's limit: one last line.
      passed_ += partial_.size();
      pass(partial_);
      partial_.clear();
    }
    return;
  }
  std::string_view kept = tail_;
  bool torn = tailTorn_;
  if (kept.size() > tailLimit_) {
    const std::size_t drop = kept.size() - tailLimit_;
    torn = tail_[drop - 1] != '\n';
    kept.remove_prefix(drop);
  }
  // Bytes were dropped inside a line, here or as they came: the kept part
  // begins with a whole line when a line break lies within it.
  if (torn) {
    if (const auto nl = kept.find('\n'); nl != std::string_view::npos && nl + 1 < kept.size()) {
      kept.remove_prefix(nl + 1);
    } else {
      for (int i = 0; i < 3 && !kept.empty() && continuation(kept.front()); ++i) kept.remove_prefix(1);
    }
  }
  const std::uint64_t left = total_ - passed_ - kept.size();
  if (left > 0) line_("[... " + std::to_string(left) + " bytes left out ...]");
  tailing_ = false;
  tailTorn_ = false;
  total_ = 0;  // the kept part is passed on as the first part would be
  passed_ = 0;
  headLimit_ = tailLimit_ + 1;
  const std::string rest(kept);
  tail_.clear();
  append(rest);
  finish();
}

}  // namespace kavro::proc
