/*
 * Builds errors whose message is complete from the start, with the causes linked behind it for Is
 * to search by code.
 */
#include "errors.hpp"

#include <cstring>

#include "text.hpp"

namespace errors {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  // Reads the cause's message before the move below takes it; the wrapper has no code itself.
  Error wrapped(std::string(prefix) + ": " + cause.message_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::Is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // An unset code is skipped, so asking for a zero code never matches.
    if (e->code_ && e->code_ == code) return true;
  }
  return false;
}

// glibc capitalises its descriptions; messages read as one lower-case line.
std::string SystemText(int errnum) { return text::LowerFirst(std::strerror(errnum)); }

Error PathError(std::string_view operation, std::string_view path, int errnum) {
  std::string message;
  message.append(operation).append(" ").append(path).append(": ").append(SystemText(errnum));
  // std::errc codes use the generic category too, which lets Is(std::errc) match this one.
  return Error(std::move(message), std::error_code(errnum, std::generic_category()));
}

}  // namespace errors
