// Picks what answers a request from its path alone: a registered handler, a redirect to the
// clean (or slash-ended) path, a 404 or a 400. Patterns are fixed paths; one that ends in "/"
// also covers every path beneath it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "handler.hpp"

namespace router {

// What Route decided for one request.
struct Decision {
  enum class Outcome { Handle, Redirect, NotFound, BadRequest };

  Outcome Kind = Outcome::NotFound;
  // For Handle: the registered handler, owned by the Router and valid as long as it lives.
  const httpserver::Handler* Handler = nullptr;
  // For Redirect: the percent-encoded path, plus "?query" when the request had a query, its bytes
  // above 0x7f percent-encoded; printable ASCII throughout.
  std::string Location;
};

// Routes are registered first, then served; Handle must not run while requests are routed.
class Router {
 public:
  // Registers handler (not empty) under pattern. Fails, with an error naming the pattern and the
  // reason, when the pattern does not begin with "/" (empty text, "reload", "POST /reload",
  // "example.org/reload"), holds a brace anywhere, is not clean (CleanPath would change it, so
  // no request could reach it), or is already registered; a failed call registers nothing.
  std::expected<void, errors::Error> Handle(std::string_view pattern, httpserver::Handler handler);

  // The decision for one request target, origin form ("/path?query") or absolute form
  // ("http://host/path?query"), with no I/O. The path is percent-decoded, redirected to its clean
  // form when it is not clean (to the clean form + "/" when only that is a pattern, so one
  // redirect is enough), then matched: an exact pattern first, then a redirect to path + "/" when
  // that is a pattern, then the longest pattern ending in "/" that is a prefix.
  // Any other target form, a malformed escape, a control byte or a space gives BadRequest. The
  // method plays no part, so it is not asked for.
  Decision Route(std::string_view target) const;

  // Serves one request: runs the matched handler, or writes a 301 (Location, empty body), a 404
  // or a 400. The Router, w and r must outlive the returned awaitable.
  boost::asio::awaitable<void> ServeHttp(httpserver::ResponseWriter& w,
                                         const httpserver::Request& r) const;

 private:
  // Node-based, so the handler pointers Route hands out stay valid as routes are added.
  std::map<std::string, httpserver::Handler, std::less<>> routes_;
};

// The path with "." and ".." resolved and repeated slashes collapsed. The result always begins
// with "/" and ends in "/" only when the path does ("/a/." gives "/a", "/a/./" gives "/a/") or
// when it is the root; ".." above the root stays at the root; empty text gives "/". CleanPath of
// a result returns it unchanged.
std::string CleanPath(std::string_view path);

// The path as a request target writes it: each byte percent-encoded ("%XX") but letters, digits
// and "-._~!$&'()*+,;=:@/". Route decodes it back to path.
std::string EscapePath(std::string_view path);

}  // namespace router
