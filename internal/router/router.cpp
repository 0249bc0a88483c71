#include "router.hpp"

#include <optional>
#include <utility>

#include "text.hpp"

namespace router {
namespace {

using Outcome = Decision::Outcome;

errors::Error PatternError(std::string_view pattern, std::string_view reason) {
  std::string message = "invalid route pattern \"";
  message.append(pattern).append("\": ").append(reason);
  return errors::Error(std::move(message));
}

bool IsScheme(std::string_view scheme) {
  if (scheme.empty() || !text::IsAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!text::IsAlpha(c) && !text::IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

struct TargetParts {
  std::string_view Path;
  std::string_view Query;
};

// Splits an origin-form or absolute-form target; nothing for any other form. Control bytes and
// spaces are refused because the query is copied into the Location header.
std::optional<TargetParts> SplitTarget(std::string_view target) {
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos || !IsScheme(rest.substr(0, schemeEnd))) {
      return std::nullopt;
    }
    rest.remove_prefix(schemeEnd + 3);
    size_t authorityEnd = rest.find_first_of("/?");
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  }
  size_t queryStart = rest.find('?');
  TargetParts parts{rest.substr(0, queryStart), {}};
  if (queryStart != std::string_view::npos) parts.Query = rest.substr(queryStart + 1);
  if (parts.Path.empty()) parts.Path = "/";
  return parts;
}

// The path with every %XX replaced by its byte; nothing when an escape is malformed.
std::optional<std::string> Unescape(std::string_view path) {
  if (path.find('%') == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = text::HexValue(path[i + 1]);
    const int low = text::HexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Whether CleanPath would leave the path as it is: it begins with "/" and has no empty segment
// but the last, and no "." or ".." segment. Checked first, as a request's path nearly always is.
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

// The query as received, but for bytes above 0x7f, which a header value may not hold. Its escapes
// stay as they are: the query is the client's, passed on, never decoded.
std::string EscapeQuery(std::string_view query) {
  return text::PercentEncode(query, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RFC 3986's unreserved characters and sub-delimiters, ':', '@' and '/'.
bool IsPathChar(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/";
  return text::IsAlpha(c) || text::IsDigit(c) || kMarks.find(c) != std::string_view::npos;
}

Decision Answer(Outcome kind) {
  Decision decision;
  decision.Kind = kind;
  return decision;
}

Decision HandleWith(const httpserver::Handler& handler) {
  Decision decision = Answer(Outcome::Handle);
  decision.Handler = &handler;
  return decision;
}

Decision RedirectTo(std::string location) {
  Decision decision = Answer(Outcome::Redirect);
  decision.Location = std::move(location);
  return decision;
}

}  // namespace

std::expected<void, errors::Error> Router::Handle(std::string_view pattern,
                                                  httpserver::Handler handler) {
  if (!pattern.starts_with('/')) {
    return std::unexpected(PatternError(pattern, "must be a path beginning with \"/\""));
  }
  if (pattern.find_first_of("{}") != std::string_view::npos) {
    return std::unexpected(PatternError(pattern, "braces are not supported"));
  }
  if (std::string clean = CleanPath(pattern); clean != pattern) {
    return std::unexpected(PatternError(pattern, "not a clean path, use \"" + clean + "\""));
  }
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    return std::unexpected(PatternError(pattern, "already registered"));
  }
  return {};
}

Decision Router::Route(std::string_view target) const {
  std::optional<TargetParts> parts = SplitTarget(target);
  if (!parts) return Answer(Outcome::BadRequest);
  std::optional<std::string> path = Unescape(parts->Path);
  if (!path) return Answer(Outcome::BadRequest);
  const auto query = [&parts] {
    return parts->Query.empty() ? std::string() : "?" + EscapeQuery(parts->Query);
  };

  if (!IsClean(*path)) {
    std::string clean = CleanPath(*path);
    // Straight to a subtree root's slash, so that one redirect is enough.
    if (!clean.ends_with('/') && !routes_.contains(clean) && routes_.contains(clean + "/")) {
      clean += '/';
    }
    return RedirectTo(EscapePath(clean) + query());
  }
  const std::string& clean = *path;

  if (auto it = routes_.find(clean); it != routes_.end()) return HandleWith(it->second);
  if (!clean.ends_with('/') && routes_.contains(clean + "/")) {
    return RedirectTo(EscapePath(clean) + "/" + query());
  }
  // Each prefix ending in "/", longest first; a clean path begins with "/", so "/" comes last.
  std::string_view cleanView = clean;
  for (size_t slash = cleanView.rfind('/');; slash = cleanView.rfind('/', slash - 1)) {
    auto it = routes_.find(cleanView.substr(0, slash + 1));
    if (it != routes_.end()) return HandleWith(it->second);
    if (slash == 0) break;
  }
  return Answer(Outcome::NotFound);
}

boost::asio::awaitable<void> Router::ServeHttp(httpserver::ResponseWriter& w,
                                               const httpserver::Request& r) const {
  Decision decision = Route(r.Target());
  switch (decision.Kind) {
    case Outcome::Handle:
      co_await (*decision.Handler)(w, r);
      break;
    case Outcome::Redirect:
      w.SetHeader("Location", decision.Location);
      w.WriteHeader(301);
      break;
    case Outcome::NotFound:
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      break;
    case Outcome::BadRequest:
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      w.Write("400 Bad Request");
      break;
  }
}

// Everything but what a path may hold as is is escaped, so a decoded "?", "#", "%", space or line
// break cannot change the meaning of the Location header, and "\" cannot make it "//host".
std::string EscapePath(std::string_view path) { return text::PercentEncode(path, IsPathChar); }

std::string CleanPath(std::string_view path) {
  // out holds "/" then each kept segment followed by "/".
  std::string out = "/";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (out.size() > 1) {
        out.pop_back();
        out.resize(out.rfind('/') + 1);
      }
    } else if (!segment.empty() && segment != ".") {
      out.append(segment).append("/");
    }
    start = end + 1;
  }
  // The final slash is the request's to give: "/reload/." names /reload, not a subtree.
  if (out.size() > 1 && !path.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace router
