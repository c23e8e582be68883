#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kavro {

// The most a secret's file may hold: a key or a token is a line, and a file
// of megabytes named by mistake is not read into memory.
inline constexpr std::size_t kSecretFileLimit = 64 * 1024;

// A file that holds a secret, and the setting that named it (for messages).
struct SecretFile {
  std::string path;
  std::string setting;  // "KAVRO_API_KEY_FILE", "credential api-key", ...
};

// The secret in `file`, trimmed. A file that cannot be opened or read, is no
// regular file, is blank, holds more than one line or a NUL byte, or holds
// more than kSecretFileLimit bytes gives an error that names the setting and
// the path, never the content
// ("read KAVRO_API_KEY_FILE /etc/x: No such file or directory",
// "KAVRO_API_KEY_FILE /etc/x is empty"). A FIFO or a device planted there
// never blocks the caller.
Result<std::string> readSecretFile(const SecretFile& file);

// The file that holds a secret: the one the variable `variable` names
// (trimmed) when it is not blank, else `credential` in $CREDENTIALS_DIRECTORY
// (the service manager's credentials) when that file exists now; no path
// when neither names one.
SecretFile secretFileFromEnvironment(const char* variable, const char* credential);

// Where a secret comes from: a value fixed at start, or a file read again
// each time the secret is needed, so that a replaced file takes effect
// without a restart.
class Secret {
 public:
  Secret() = default;
  Secret(std::string value) : value_(std::move(value)) {}  // NOLINT: a key given as text is a Secret
  Secret(const char* value) : value_(value) {}             // NOLINT: as above
  Secret(SecretFile file) : file_(std::move(file)), fromFile_(true) {}  // NOLINT: a file is a Secret too

  bool fromFile() const { return fromFile_; }
  // The file, when the secret comes from one.
  const SecretFile& file() const { return file_; }

  // The value as given, or the file's content read now (see readSecretFile).
  Result<std::string> read() const;

 private:
  std::string value_;
  SecretFile file_;
  bool fromFile_ = false;
};

}  // namespace kavro
