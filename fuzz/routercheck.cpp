/*
 * Checks the router against a small model of its rules. CheckRouter reads patterns and a target
 * from the input, registers the patterns and compares Route's decision with what Expected works
 * out from the same set of patterns. Decisions are compared as text, made by Describe or, where
 * the escaping of a redirect may differ, by AsExpected. The model relies on router::CleanPath, so
 * Unclean tests that function's results first. Further checks cover where a redirect leads and
 * whether other spellings of a target are decided alike.
 */
#include <set>

#include "checks.hpp"
#include "router.hpp"

namespace fuzz {
namespace {

using Outcome = router::Decision::Outcome;

// Each route's handler knows its pattern, so a decision can be traced back to the route it chose.
struct PatternHandler {
  std::string Pattern;
  boost::asio::awaitable<void> operator()(httpserver::ResponseWriter&,
                                          const httpserver::Request&) const {
    // Nothing here runs a handler; the type is there for the pattern it carries, which Describe
    // reads back.
    co_return;
  }
};

std::string KindName(Outcome kind) {
  switch (kind) {
    case Outcome::Handle:
      return "handle";
    case Outcome::Redirect:
      return "redirect";
    case Outcome::NotFound:
      return "not found";
    case Outcome::BadRequest:
      return "bad request";
  }
  return "?";
}

std::string Describe(const router::Decision& decision) {
  std::string text = KindName(decision.Kind);
  if (decision.Kind == Outcome::Handle) {
    // target gives null when the stored callable is of another type, and the text then shows "?",
    // which does not match the pattern Expected names.
    const auto* handler = decision.Handler ? decision.Handler->target<PatternHandler>() : nullptr;
    text += " by \"" + (handler ? handler->Pattern : std::string("?")) + "\"";
  }
  if (decision.Kind == Outcome::Redirect) text += " to \"" + decision.Location + "\"";
  return text;
}

// Why CleanPath's result for path is not clean, or nothing.
std::optional<std::string> Unclean(std::string_view given, const std::string& path) {
  if (!path.starts_with('/')) return "does not begin with /";
  // The root is exempt: it has its slash even where the path given has none, as with an empty
  // line.
  if (path != "/" && path.ends_with('/') != given.ends_with('/')) {
    return "ends in a slash where the path given does not, or the other way round";
  }
  // These find dot segments inside the path only; one at the very end has no slash after it and is
  // caught below.
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (path.find(bad) != std::string::npos) return "holds " + std::string(bad);
  }
  if (path.ends_with("/.") || path.ends_with("/..")) return "ends in a dot segment";
  if (router::CleanPath(path) != path) return "changes when cleaned again";
  return std::nullopt;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, so "%2541" gives "%41" and not "A". A "%" without two hex digits after it gives
// nothing, which Expected turns into a bad request.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The last digit sits at i + 2. In "%41" that is 2, within the size of 3; "%4" has size 2 and
    // is refused before an index goes past the end.
    if (i + 2 >= text.size() || Hex(text[i + 1]) < 0 || Hex(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
    i += 2;
  }
  return out;
}

// Every byte but "/" percent-encoded: the same path, written as differently as it can be.
std::string EncodeAll(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    // The byte must be unsigned, as it is split into two indices into kHex: 0xC3 gives 12 and 3,
    // written "%C3". A negative value would index before the table.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// Bytes above 0x7f percent-encoded, the rest as it is.
std::string EncodeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

bool HasControlOrSpace(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// What Route should decide for an origin-form target, written as Describe writes a decision.
// A redirect is described by its decoded path and query, as the escaping is Route's own choice.
std::string Expected(const std::set<std::string>& patterns, std::string_view target) {
  // Looks at the target as sent, before decoding, so a bare space is refused here while "%20" goes
  // on to be decoded.
  if (HasControlOrSpace(target)) return "bad request";
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // A "?" with nothing after it counts as no query, so a redirect from such a target is expected
  // without the "?".
  const std::string query = question == std::string_view::npos || question + 1 == target.size()
                                ? ""
                                : "?" + EncodeNonAscii(target.substr(question + 1));
  const auto decoded = PercentDecode(path);
  if (!decoded) return "bad request";
  const std::string clean = router::CleanPath(*decoded);
  if (clean != *decoded) {
    // A path that needs cleaning and also lacks the slash of its subtree gets both in one
    // redirect. With only "/hooks/" registered and a path that cleans to "/hooks", the redirect
    // goes straight to "/hooks/".
    const bool toSubtree =
        !clean.ends_with('/') && !patterns.contains(clean) && patterns.contains(clean + "/");
    return "redirect to \"" + clean + (toSubtree ? "/" : "") + query + "\"";
  }
  if (patterns.contains(clean)) return "handle by \"" + clean + "\"";
  if (!clean.ends_with('/') && patterns.contains(clean + "/")) {
    return "redirect to \"" + clean + "/" + query + "\"";
  }
  // Looks for the longest registered prefix that ends in a slash. For "/hooks/a/b" it tries
  // "/hooks/a/", then "/hooks/", then "/". At slash 0 the loop has to stop by itself: slash - 1
  // would wrap to npos, and rfind would start again from the end.
  for (std::size_t slash = clean.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : clean.rfind('/', slash - 1)) {
    if (patterns.contains(clean.substr(0, slash + 1))) {
      return "handle by \"" + clean.substr(0, slash + 1) + "\"";
    }
  }
  return "not found";
}

// The decision as Expected describes it: a redirect's location with its path decoded.
std::optional<std::string> AsExpected(const router::Decision& decision) {
  if (decision.Kind != Outcome::Redirect) return Describe(decision);
  const std::size_t question = decision.Location.find('?');
  const auto path = PercentDecode(std::string_view(decision.Location).substr(0, question));
  // A location whose path does not decode gives nothing, which CheckRouter reports as a mismatch.
  if (!path) return std::nullopt;
  const std::string query = question == std::string::npos ? "" : decision.Location.substr(question);
  return "redirect to \"" + *path + query + "\"";
}

// There is one more piece than there are line ends, so the result is never empty, not even for
// empty input, and CheckRouter may take back() without asking. The pieces point into input.
std::vector<std::string_view> Lines(std::string_view input) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = input.find('\n');
    lines.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return lines;
    input.remove_prefix(end + 1);
  }
}

std::optional<std::string> CheckLocation(const router::Router& routes,
                                         const router::Decision& decision) {
  const std::string& location = decision.Location;
  if (HasControlOrSpace(location)) return "location with a control byte or space: " + location;
  if (EncodeNonAscii(location) != location) return "location with a byte above 0x7f: " + location;
  // "//host" or "/\host" would send the client to another site.
  if (!location.starts_with('/') || location.starts_with("//") || location.starts_with("/\\")) {
    return "location not a local path: " + location;
  }
  // One redirect reaches the final place.
  const router::Decision next = routes.Route(location);
  if (next.Kind != Outcome::Handle && next.Kind != Outcome::NotFound) {
    return "redirect to " + location + " leads to " + Describe(next);
  }
  return std::nullopt;
}

}  // namespace

// The last line of the input is the target and the lines before it are patterns, of which the
// first four count. Input without a line end is a target alone, tried against two default
// patterns, so that such input still reaches a router with routes.
std::optional<std::string> CheckRouter(std::string_view input) {
  std::vector<std::string_view> lines = Lines(input);
  const std::string_view target = lines.back();
  lines.pop_back();
  if (lines.size() > 4) lines.resize(4);
  if (lines.empty()) lines = {"/reload", "/hooks/"};

  for (std::string_view text : lines) {
    if (auto why = Unclean(text, router::CleanPath(text))) {
      return "CleanPath(\"" + std::string(text) + "\") = \"" + router::CleanPath(text) + "\" " +
             *why;
    }
  }
  if (target.starts_with('/')) {
    // A path that does not decode is passed over here; Expected asks for a bad request in that
    // case.
    if (auto decoded = PercentDecode(target.substr(0, target.find('?')))) {
      if (auto why = Unclean(*decoded, router::CleanPath(*decoded))) {
        return "CleanPath of the target's path " + *why;
      }
    }
  }

  router::Router routes;
  std::set<std::string> patterns;
  for (std::string_view text : lines) {
    const std::string pattern(text);
    // A pattern must begin with a slash, hold no braces, be clean already and be new. A repeated
    // line is therefore expected to be refused the second time, which is why patterns grows only
    // after this test.
    const bool acceptable = pattern.starts_with('/') &&
                            pattern.find_first_of("{}") == std::string::npos &&
                            router::CleanPath(pattern) == pattern && !patterns.contains(pattern);
    const bool accepted = routes.Handle(pattern, PatternHandler{pattern}).has_value();
    if (accepted != acceptable) {
      return "Handle(\"" + pattern + "\") " + (accepted ? "accepted" : "refused") +
             " a pattern it should have " + (accepted ? "refused" : "accepted");
    }
    if (accepted) patterns.insert(pattern);
  }

  const router::Decision decision = routes.Route(target);
  if (decision.Kind == Outcome::Redirect) {
    if (auto bad = CheckLocation(routes, decision)) return bad;
  }
  // The model covers only targets that begin with a slash. Others have been through Route, and
  // through CheckLocation if redirected, and are not judged further.
  if (!target.starts_with('/')) return std::nullopt;

  const std::string expected = Expected(patterns, target);
  const auto got = AsExpected(decision);
  if (!got || *got != expected) {
    return "Route(\"" + std::string(target) + "\") gave " + Describe(decision) + ", expected " +
           expected;
  }
  // The same target in absolute form is decided the same way.
  const router::Decision absolute = routes.Route("http://example.org" + std::string(target));
  // Compared through Describe, so a redirect must have the very same location, escaping included.
  if (Describe(absolute) != Describe(decision)) {
    return "absolute form gave " + Describe(absolute) + ", origin form " + Describe(decision);
  }
  // A clean path keeps its route however it is written and whatever query follows.
  if (decision.Kind == Outcome::Handle) {
    const std::string_view path = target.substr(0, target.find('?'));
    // Safe to dereference: the decision matched Expected, which names a handler only for a path
    // that decodes and is clean already.
    const std::string clean = *PercentDecode(path);
    // For the path "/a" these are "/%61", "/%61?q=1" and "/a?".
    for (const std::string& written :
         {EncodeAll(clean), EncodeAll(clean) + "?q=1", std::string(path) + "?"}) {
      const router::Decision again = routes.Route(written);
      if (Describe(again) != Describe(decision)) {
        return "\"" + written + "\" gave " + Describe(again) + ", \"" + std::string(target) +
               "\" " + Describe(decision);
      }
    }
  }
  return std::nullopt;
}

}  // namespace fuzz
