#include "errors.hpp"

#include <cctype>
#include <cstring>

namespace errors {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + ": " + cause.message_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::Is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ && e->code_ == code) return true;
  }
  return false;
}

std::string SystemText(int errnum) {
  std::string text = std::strerror(errnum);
  // glibc capitalises its descriptions; messages read as one lower-case line.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view operation, std::string_view path, int errnum) {
  std::string message;
  message.append(operation).append(" ").append(path).append(": ").append(SystemText(errnum));
  return Error(std::move(message), std::error_code(errnum, std::generic_category()));
}

}  // namespace errors
