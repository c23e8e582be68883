/*
 * Builds error values that can wrap one another and answers questions about such a chain by
 * walking it from the outermost error inwards. Both helpers at the end go through find, so a
 * cancellation or an exit status is recognised however many layers wrap it.
 */
#include "base/error.h"

#include <cstring>

namespace kavro {

Error::Error(ErrorKind kind, std::string message, int code)
    : kind_(kind), message_(std::move(message)), code_(code) {}

Error Error::wrap(ErrorKind kind, std::string message, Error cause) {
  // The cause's code has to be read here, before the next line moves the cause away; the wrapper
  // carries it whatever its own kind.
  Error err(kind, std::move(message), cause.code());
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::fromErrno(const std::string& context, int errnum) {
  std::string text = std::strerror(errnum);
  // Lower-case the first letter so the text reads like the rest of the worker's messages.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(ErrorKind::Os, context.empty() ? text : context + ": " + text, errnum);
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

Error canceledError() { return Error(ErrorKind::Cancelled, "context canceled"); }

bool isCanceled(const Error& err) { return err.find(ErrorKind::Cancelled) != nullptr; }

std::optional<int> exitStatus(const Error& err) {
  if (const Error* e = err.find(ErrorKind::ExitStatus)) return e->code();
  return std::nullopt;
}

}  // namespace kavro
