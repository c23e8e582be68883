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
  FailedPrecondition,  // the system is not in the state the operation needs (a file in the way)
  ResourceExhausted,   // one of the worker's own size limits ran out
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

// A value or the error that took its place. Never dropped unread: a failure
// ignored is a failure reported as success.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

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

#define KAVRO_TRY_CONCAT_(a, b) a##b
#define KAVRO_TRY_NAME_(line) KAVRO_TRY_CONCAT_(kavro_try_value_, line)
// Declares or assigns `lhs` from the value of `expr`, or returns its error
// from the enclosing function: KAVRO_TRY_ASSIGN(auto head, readHead(co));
#define KAVRO_TRY_ASSIGN(lhs, expr)                                                   \
  auto KAVRO_TRY_NAME_(__LINE__) = (expr);                                            \
  if (!KAVRO_TRY_NAME_(__LINE__)) {                                                   \
    return ::kavro::fail(std::move(KAVRO_TRY_NAME_(__LINE__)).error());             \
  }                                                                                   \
  lhs = *std::move(KAVRO_TRY_NAME_(__LINE__))
