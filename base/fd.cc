#include "base/fd.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace kavro {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write " + path, errno));
    // Nothing taken of a write that asked for something: no room for it.
    if (n == 0) return fail(Error::fromErrno("write " + path, ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN ? std::optional<std::string>(out) : std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kavro
