// Error values: a message text and, where one error wraps another, the cause underneath.
// Operations that can fail return one of these (usually inside std::expected); nothing is thrown.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace errors {

class Error {
 public:
  // An error with a message of its own and no cause.
  explicit Error(std::string message);

  // An error that came from the system: the message is the caller's text (which should already
  // name the operation and the reason); code keeps what kind of failure it was.
  Error(std::string message, std::error_code code);

  // Wraps cause as "prefix: " followed by the cause's message; the cause stays reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& Message() const { return message_; }

  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the system code `code`, so a caller can
  // ask, say, whether a "no such file" lies underneath.
  bool Is(std::error_code code) const;
  bool Is(std::errc code) const { return Is(std::make_error_code(code)); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// The system's description of errnum in the lower case used by every message of the service,
// e.g. "no such file or directory" for ENOENT.
std::string SystemText(int errnum);

// An error for a failed system call on a path: "OPERATION PATH: REASON", keeping errnum.
Error PathError(std::string_view operation, std::string_view path, int errnum);

}  // namespace errors
