#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavro {

// Owns one file descriptor and closes it once; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Never retried on EINTR: on Linux the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Owns one open directory stream and closes it once.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Writes all of `data` to `fd`, retrying interrupted and short writes; a
// failure reads "write <path>: <reason>".
Status writeAll(int fd, std::string_view data, const std::string& path);

// What the file `path` holds, up to `limit` bytes, read through a descriptor
// that no child can inherit (O_CLOEXEC) and without waiting on a device or a
// pipe (O_NONBLOCK); nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path, std::size_t limit = std::size_t{1} << 20);

}  // namespace kavro
