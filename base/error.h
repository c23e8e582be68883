#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kavro {

// The few kinds of failure that callers tell apart; everything else is Internal.
enum class ErrorKind {
  Internal,
  Cancelled,         // the process's cancellation token fired
  InvalidArgument,   // input that was refused before anything ran
  Unavailable,       // a network exchange failed before a reply arrived
  DataLoss,          // a reply arrived but its body could not be read whole
  HttpStatus,        // the service answered with a failing status code
  ExitStatus,        // a child process ended with a non-zero exit status
  Signaled,          // a child process was ended by a signal
  DeadlineExceeded,  // a child process ran past one of its time limits
  NotFound,          // a program or file that is needed does not exist
  Os,                // an operating-system call failed (code() holds errno)
};

// An error value: a kind, the full message text, an optional code (errno,
// exit status, signal number or HTTP status) and an optional wrapped cause.
class Error {
 public:
  Error(ErrorKind kind, std::string message, int code = 0);

  // Wraps `cause`: the new error's text is `message`, its kind stays reachable
  // through `cause()` and the predicates below.
  static Error wrap(ErrorKind kind, std::string message, Error cause);

  // An operating-system failure: "<context>: <strerror(errnum)>".
  static Error fromErrno(const std::string& context, int errnum);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The first error in the chain (this one included) of the given kind.
  const Error* find(ErrorKind kind) const;

 private:
  ErrorKind kind_;
  std::string message_;
  int code_;
  std::shared_ptr<const Error> cause_;
};

// The cancellation token's own error.
Error canceledError();

// True when the error or any error it wraps is a cancellation.
bool isCanceled(const Error& err);

// The exit status of a child process somewhere in the chain, if any.
std::optional<int> exitStatus(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

inline Status ok() { return {}; }

}  // namespace kavro

// Returns the error of `expr` from the enclosing function when it failed.
#define KAVRO_TRY(expr)                                        \
  do {                                                         \
    if (auto kavro_try_result_ = (expr); !kavro_try_result_) { \
      return ::kavro::fail(std::move(kavro_try_result_).error()); \
    }                                                          \
  } while (false)
