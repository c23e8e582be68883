#include "base/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace kavro {

Result<std::string> readSecretFile(const SecretFile& file) {
  const std::string named = file.setting + " " + file.path;
  // O_NONBLOCK: opening a FIFO planted at the path would otherwise wait for
  // a writer; O_NOCTTY: a terminal there never becomes the worker's.
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(Error::fromErrno("read " + named, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("read " + named, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error(ErrorKind::InvalidArgument, named + " is not a regular file"));
  std::string content;
  char buf[4096];
  while (content.size() <= kSecretFileLimit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + named, errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (content.size() > kSecretFileLimit) {
    return fail(Error(ErrorKind::InvalidArgument,
                      named + " is larger than " + std::to_string(kSecretFileLimit) + " bytes"));
  }
  std::string secret = trim(content);
  if (secret.empty()) return fail(Error(ErrorKind::InvalidArgument, named + " is empty"));
  // A key is one header line and the askpass answers git with one line: a
  // second line would be refused later without naming the file, or dropped.
  if (secret.find_first_of("\r\n") != std::string::npos) {
    return fail(Error(ErrorKind::InvalidArgument, named + " holds more than one line"));
  }
  if (secret.find('\0') != std::string::npos) return fail(Error(ErrorKind::InvalidArgument, named + " holds a NUL byte"));
  return secret;
}

SecretFile secretFileFromEnvironment(const char* variable, const char* credential) {
  if (std::string path = trim(getenvOr(variable)); !path.empty()) return {std::move(path), variable};
  const std::string dir = trim(getenvOr("CREDENTIALS_DIRECTORY"));
  if (dir.empty()) return {};
  std::string path = joinPath({dir, credential});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {std::move(path), std::string("credential ") + credential};
}

Result<std::string> Secret::read() const {
  if (!fromFile_) return value_;
  return readSecretFile(file_);
}

}  // namespace kavro
