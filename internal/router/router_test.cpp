/*
 * Runs tables of request targets, paths and patterns through the router and compares what comes
 * back as text. Build registers patterns whose handlers answer with the pattern itself, so the
 * body of a reply names the route that was chosen. Describe flattens a Decision into one string,
 * running the handler if there is one, and the rows hold the string they expect. Handlers and
 * ServeHttp are coroutines, so they go through RunToEnd, which blocks until they finish. No
 * sockets are opened: requests and response writers are built in memory.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Outcome = router::Decision::Outcome;

// The routes answer at once: their requests need no deadline.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// Gives the coroutine an io_context of its own, so nothing carries over from one call to the next.
// run() returns once no work is left, which means work must finish by itself: a coroutine waiting
// for something that does not come would hang the test here.
void RunToEnd(boost::asio::awaitable<void> work) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  // An exception thrown in the coroutine is stored in the future, and get() throws it again here.
  // Without this call a failing handler would go unnoticed.
  done.get();
}

// The strings are taken by value because an awaitable starts only when it is awaited or spawned,
// after the lambda that called this has returned; references to its temporaries would dangle by
// then. w stays a reference, so the caller must keep it alive until the coroutine ends.
boost::asio::awaitable<void> Reply(httpserver::ResponseWriter& w, std::string target,
                                   std::string body) {
  w.SetHeader("X-Target", target);
  // The router itself writes only 301, 404 and 400, so a 299 can come from nothing but a test
  // handler.
  w.WriteHeader(299);
  w.Write(body);
  co_return;
}

// A handler that answers 299 with body as its body, so a test can tell which one ran, and the
// request target in X-Target. Not a coroutine itself: Reply owns copies of what it needs.
httpserver::Handler Replying(std::string body) {
  // The lambda keeps its own body and copies it into each call, so one registered handler can
  // answer any number of requests.
  return [body](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    return Reply(w, std::string(r.Target()), body);
  };
}

// Each route answers with its own pattern.
router::Router Build(std::span<const std::string_view> patterns) {
  router::Router r;
  for (std::string_view pattern : patterns) {
    auto registered = r.Handle(pattern, Replying(std::string(pattern)));
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(registered.has_value()) << pattern << ": " << registered.error().Message();
  }
  return r;
}

// "Handle PATTERN" (by running the handler), "Redirect LOCATION", "NotFound" or "BadRequest".
std::string Describe(const router::Decision& decision) {
  // The Router that made the decision must still be alive here, since decision.Handler points into
  // its map.
  switch (decision.Kind) {
    case Outcome::Handle: {
      // A missing handler becomes a string that matches no row, so the test reports a mismatch
      // instead of calling through null.
      if (decision.Handler == nullptr) return "Handle without a handler";
      httpserver::ResponseWriter w;
      // The temporary Request lives until the end of this full expression, hence until RunToEnd
      // has returned. Its target is always "/", whatever was routed, so only the body tells which
      // handler ran.
      RunToEnd((*decision.Handler)(w, httpserver::Request("GET", "/", kNoDeadline)));
      return "Handle " + w.Body();
    }
    case Outcome::Redirect:
      return "Redirect " + decision.Location;
    case Outcome::NotFound:
      return "NotFound";
    case Outcome::BadRequest:
      return "BadRequest";
  }
  // Reached only if Kind holds a value outside the enumerators.
  return "unknown outcome";
}

// One exact pattern and no subtree, so a clean path other than /reload falls through to NotFound.
constexpr std::string_view kReload[] = {"/reload"};
// One subtree nested in another, plus an exact pattern inside the outer one, to show which wins.
constexpr std::string_view kTree[] = {"/hooks/", "/hooks/deep/", "/hooks/special"};
// With "/" registered, every clean path finds a handler and NotFound cannot occur.
constexpr std::string_view kRoot[] = {"/", "/reload"};
// The same name with and without the slash: the exact pattern must be found before the redirect to
// the slash is considered.
constexpr std::string_view kBoth[] = {"/both", "/both/"};

TEST(Router, Route) {
  struct Row {
    const char* name;
    std::span<const std::string_view> patterns;
    std::string_view target;
    std::string want;
  };
  // "/hooks/a%20b/./" shows the order of steps: it is decoded to "/hooks/a b/./", cleaned to
  // "/hooks/a b/", then escaped for the Location as "/hooks/a%20b/". "/hooks/deeper" shows the
  // prefix search: neither it nor "/hooks/deeper/" is a pattern, and cutting at its last slash
  // leaves "/hooks/", so "/hooks/deep/" does not match. The cut-off escape is a view of "/%4" with
  // a "1" behind it in memory; reading past the end would decode "%41" instead of refusing it.
  const Row rows[] = {
      {"matches exactly", kReload, "/reload", "Handle /reload"},
      {"exact pattern covers nothing below", kReload, "/reload/", "NotFound"},
      {"unknown path", kReload, "/other", "NotFound"},
      {"dot-dot is cleaned", kReload, "/a/../reload", "Redirect /reload"},
      {"double slash is cleaned", kReload, "//reload", "Redirect /reload"},
      {"query plays no part", kReload, "/reload?x=1", "Handle /reload"},
      {"redirect keeps the query", kReload, "/./reload?x=1", "Redirect /reload?x=1"},
      {"final dot takes no slash", kReload, "/reload/.", "Redirect /reload"},
      {"final dot-dot takes no slash", kReload, "/reload/x/..", "Redirect /reload"},
      {"final slash after a dot is kept", kReload, "/reload/./", "Redirect /reload/"},
      {"escapes are decoded", kReload, "/re%6coad", "Handle /reload"},
      {"escaped dot-dot is cleaned", kReload, "/x/%2e%2E/reload", "Redirect /reload"},
      {"escaped question mark is path", kReload, "/reload%3Fx=1", "NotFound"},
      {"query is not decoded", kReload, "/reload?x=%zz", "Handle /reload"},
      {"bad escape digits", kReload, "/%zz", "BadRequest"},
      {"lone percent", kReload, "/reload%", "BadRequest"},
      {"short escape", kReload, "/%4", "BadRequest"},
      {"asterisk", kReload, "*", "BadRequest"},
      {"relative path", kReload, "reload", "BadRequest"},
      {"empty target", kReload, "", "BadRequest"},
      {"line break in query", kReload, "/reload?x=1\r\nSet-Cookie:a", "BadRequest"},
      {"space in the path", kReload, "/re load", "BadRequest"},
      {"space in the query", kReload, "/reload?a b", "BadRequest"},
      {"delete byte in the path", kReload, "/reload\x7f", "BadRequest"},
      // The target is a view into the request's head, so bytes follow it in memory.
      {"escape cut off by the end of the target", kReload, std::string_view("/%41", 3),
       "BadRequest"},
      {"absolute form", kReload, "http://example.org/reload?x=1", "Handle /reload"},
      {"absolute form is cleaned", kReload, "HTTP://example.org:80//reload?x=1",
       "Redirect /reload?x=1"},
      {"absolute form without path", kReload, "http://example.org", "NotFound"},
      {"absolute form: the query after the host is no path", kReload,
       "http://example.org?x=/reload", "NotFound"},
      {"scheme of letters, digits, plus, minus and dot", kReload, "a1+b-c.d://example.org/reload",
       "Handle /reload"},
      {"scheme beginning with a digit", kReload, "1http://example.org/reload", "BadRequest"},
      {"scheme with another character", kReload, "h_p://example.org/reload", "BadRequest"},
      {"empty scheme", kReload, "://example.org/reload", "BadRequest"},

      {"subtree covers below", kTree, "/hooks/zone", "Handle /hooks/"},
      {"subtree covers itself", kTree, "/hooks/", "Handle /hooks/"},
      {"subtree without slash", kTree, "/hooks", "Redirect /hooks/"},
      {"slash redirect keeps the query", kTree, "/hooks?a=b", "Redirect /hooks/?a=b"},
      {"subtree path is cleaned", kTree, "/hooks/a/../b", "Redirect /hooks/b"},
      {"unclean subtree root goes to its slash", kTree, "//hooks", "Redirect /hooks/"},
      {"dot-dot to a subtree root", kTree, "/hooks/a/..?x", "Redirect /hooks/?x"},
      {"unclean inner subtree root", kTree, "/hooks/./deep", "Redirect /hooks/deep/"},
      {"unclean exact pattern beside subtrees", kTree, "//hooks/special",
       "Redirect /hooks/special"},
      {"longest subtree wins", kTree, "/hooks/deep/a/b", "Handle /hooks/deep/"},
      {"subtree ends at a slash", kTree, "/hooks/deeper", "Handle /hooks/"},
      {"inner subtree without slash", kTree, "/hooks/deep", "Redirect /hooks/deep/"},
      {"exact beats subtree", kTree, "/hooks/special", "Handle /hooks/special"},
      {"below an exact pattern", kTree, "/hooks/special/x", "Handle /hooks/"},
      {"outside every subtree", kTree, "/other/hooks/", "NotFound"},
      {"space is escaped again", kTree, "/hooks/a%20b/./", "Redirect /hooks/a%20b/"},
      {"question mark is escaped again", kTree, "/hooks/%3f/./x?q", "Redirect /hooks/%3F/x?q"},
      {"line break is escaped again", kTree, "/hooks/a%0d%0aSet-Cookie:b/./",
       "Redirect /hooks/a%0D%0ASet-Cookie:b/"},
      {"path characters stay as they are", kTree, "/hooks/a:b@c!$&'()*+,;=-._~/./",
       "Redirect /hooks/a:b@c!$&'()*+,;=-._~/"},
      {"percent and hash and utf-8 are escaped again", kTree, "/hooks/%25%23caf%c3%a9/./",
       "Redirect /hooks/%25%23caf%C3%A9/"},
      {"raw utf-8 in the path is escaped", kTree, "/hooks/caf\xc3\xa9/./",
       "Redirect /hooks/caf%C3%A9/"},
      {"utf-8 in the query is escaped", kTree, "/hooks/./?q=\xc3\xa9", "Redirect /hooks/?q=%C3%A9"},
      {"escapes in the query stay as they are", kTree, "/hooks/./?q=%c3%A9&r=%zz%",
       "Redirect /hooks/?q=%c3%A9&r=%zz%"},
      {"slash redirect escapes the query", kTree, "/hooks?\xff", "Redirect /hooks/?%FF"},
      {"the first byte above 0x7f in the query is escaped", kTree, "/hooks?\x80",
       "Redirect /hooks/?%80"},

      {"exact pattern beside the same subtree", kBoth, "/both", "Handle /both"},
      {"subtree beside the same exact pattern", kBoth, "/both/", "Handle /both/"},
      {"unclean path to a name that is both goes to the exact one", kBoth, "//both",
       "Redirect /both"},

      {"root covers every clean path", kRoot, "/any/where", "Handle /"},
      {"root covers itself", kRoot, "/", "Handle /"},
      {"exact beats root", kRoot, "/reload", "Handle /reload"},
      {"root with a query", kRoot, "/?x=1", "Handle /"},
      {"dot-dot above the root", kRoot, "/../..", "Redirect /"},
      {"backslashes cannot make a host", kRoot, "/%5C%5Cevil.example/./",
       "Redirect /%5C%5Cevil.example/"},
      {"utf-8 in the query at the root", kRoot, "//?q=\xc3\xa9", "Redirect /?q=%C3%A9"},
      {"absolute form without path at the root", kRoot, "http://example.org?x=1", "Handle /"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    router::Router r = Build(row.patterns);
    const router::Decision decision = r.Route(row.target);
    EXPECT_EQ(Describe(decision), row.want) << row.target;
    if (decision.Kind != Outcome::Redirect) continue;
    // The client will request the Location next, and that must settle the matter. "//hooks" goes
    // straight to "/hooks/"; stopping at "/hooks" would cost a second redirect. NotFound is
    // accepted, as for "/reload/./", which leads to "/reload/".
    EXPECT_NE(r.Route(decision.Location).Kind, Outcome::Redirect)
        << decision.Location << " redirects again";
    // A header value, so ASCII only.
    for (char c : decision.Location) {
      // Bytes above 0x7f fail whichever way char is signed: as negative values they miss the lower
      // bound, as positive ones the upper. The cast makes the message print 0 to 255.
      EXPECT_TRUE(c > 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c));
    }
  }
}

TEST(Router, CleanPath) {
  struct Row {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // For "/a/b/../c" the output grows to "/a/b/", the ".." cuts it back to "/a/", "c" makes it
  // "/a/c/", and the last slash goes because the input has none. Only whole segments count as
  // dots, so "..c" and "..." are ordinary names.
  const Row rows[] = {
      {"empty", "", "/"},
      {"root", "/", "/"},
      {"already clean", "/a/b", "/a/b"},
      {"no leading slash", "a/b", "/a/b"},
      {"repeated slashes", "//a///b", "/a/b"},
      {"dot", "/a/./b", "/a/b"},
      {"dot-dot", "/a/b/../c", "/a/c"},
      {"dot-dot above the root", "/../../a", "/a"},
      {"only dot-dots", "/../..", "/"},
      {"final slash kept", "/a/", "/a/"},
      {"repeated final slashes", "/a//", "/a/"},
      {"final dot takes no slash", "/a/.", "/a"},
      {"final dot-dot takes no slash", "/a/b/..", "/a"},
      {"final dot after repeated slashes", "/a//.", "/a"},
      {"final dot then a slash", "/a/./", "/a/"},
      {"final dot-dot then a slash", "/a/b/../", "/a/"},
      {"final dot-dot to the root", "/a/..", "/"},
      {"lone dot", ".", "/"},
      {"lone dot-dot", "..", "/"},
      {"dots within names", "/.a/b./.../..c", "/.a/b./.../..c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(router::CleanPath(row.in), row.want);
    // Handle accepts a pattern only if cleaning leaves it unchanged, and a redirect to a cleaned
    // path must not lead to another one; both need a result to be its own clean form.
    EXPECT_EQ(router::CleanPath(row.want), row.want) << "not idempotent";
  }
}

TEST(Router, HandleRejects) {
  struct Row {
    const char* name;
    std::string_view pattern;
    std::string want;
  };
  // Handle tests the leading slash, then braces, then cleanliness, then duplicates, and the
  // message names the first that fails.
  const Row rows[] = {
      {"empty", "", R"(invalid route pattern "": must be a path beginning with "/")"},
      {"no slash", "reload",
       R"(invalid route pattern "reload": must be a path beginning with "/")"},
      {"method", "POST /reload",
       R"(invalid route pattern "POST /reload": must be a path beginning with "/")"},
      {"host", "example.org/reload",
       R"(invalid route pattern "example.org/reload": must be a path beginning with "/")"},
      {"wildcard", "/{zone}", R"(invalid route pattern "/{zone}": braces are not supported)"},
      {"lone closing brace", "/a}/", R"(invalid route pattern "/a}/": braces are not supported)"},
      {"unclean", "/a/../b", R"(invalid route pattern "/a/../b": not a clean path, use "/b")"},
      {"double slash", "//", R"(invalid route pattern "//": not a clean path, use "/")"},
      {"registered", "/reload", R"(invalid route pattern "/reload": already registered)"},
      {"registered subtree", "/hooks/", R"(invalid route pattern "/hooks/": already registered)"},
  };
  router::Router r;
  // The last two rows need these patterns to be taken already, so the test stops if either is
  // refused.
  ASSERT_TRUE(r.Handle("/reload", Replying("first")).has_value());
  ASSERT_TRUE(r.Handle("/hooks/", Replying("hooks")).has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto registered = r.Handle(row.pattern, Replying("second"));
    // Stops before error() is called on a result that has none.
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().Message(), row.want);
  }
  // A refused pattern leaves the routing as it was.
  EXPECT_EQ(Describe(r.Route("/reload")), "Handle first");
  // Had "//" been registered in its cleaned form "/", it would cover this path and the answer
  // would be "Handle second".
  EXPECT_EQ(Describe(r.Route("/a/b")), "NotFound");
}

TEST(Router, ServeHttpWritesTheReply) {
  struct Row {
    const char* name;
    std::string_view method;
    std::string_view target;
    unsigned wantStatus;
    // Only the headers listed are compared; others in the reply do not fail the row, and an empty
    // list checks none.
    std::vector<std::pair<std::string_view, std::string_view>> wantHeaders;
    std::string_view wantBody;
  };
  // The X-Target value in the first row shows that the handler gets the request with its query,
  // although routing ignored it.
  const Row rows[] = {
      {"handled", "POST", "/reload?x=1", 299, {{"X-Target", "/reload?x=1"}}, "/reload"},
      {"handled whatever the method", "BREW", "/reload", 299, {}, "/reload"},
      {"not found",
       "POST",
       "/missing",
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
      {"redirect", "GET", "/hooks?a=b", 301, {{"Location", "/hooks/?a=b"}}, ""},
      {"bad request",
       "GET",
       "/%zz",
       400,
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "400 Bad Request"},
  };
  constexpr std::string_view patterns[] = {"/reload", "/hooks/"};
  router::Router r = Build(patterns);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httpserver::ResponseWriter w;
    httpserver::Request request(row.method, row.target, kNoDeadline);
    // w and request are declared before the call and outlive it, as the awaitable holds references
    // to both.
    RunToEnd(r.ServeHttp(w, request));
    EXPECT_EQ(w.Status(), row.wantStatus);
    for (const auto& [name, value] : row.wantHeaders) {
      EXPECT_EQ(w.Headers()[name], value) << name;
    }
    EXPECT_EQ(w.Body(), row.wantBody);
  }
}

}  // namespace

TEST(Router, EscapePathRoutesBack) {
  struct Row {
    const char* name;
    std::string_view pattern;
    std::string_view want;
  };
  // Patterns are plain text, not escaped, so Handle takes a space, "%" or control byte. Sent raw,
  // "/a b%?#" would be refused for its space; escaped as "/a%20b%25%3F%23" it passes the byte
  // check and decodes once, back to the pattern.
  const Row rows[] = {
      {"plain", "/reload", "/reload"},
      {"subtree", "/hooks/", "/hooks/"},
      {"path characters", "/a:b@c!$&'()*+,;=-._~", "/a:b@c!$&'()*+,;=-._~"},
      {"space, percent, question mark and hash", "/a b%?#", "/a%20b%25%3F%23"},
      {"UTF-8 and a control byte", "/caf\xc3\xa9\x01", "/caf%C3%A9%01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string escaped = router::EscapePath(row.pattern);
    EXPECT_EQ(escaped, row.want);
    router::Router r;
    ASSERT_TRUE(r.Handle(row.pattern, Replying(std::string(row.pattern))).has_value());
    EXPECT_EQ(Describe(r.Route(escaped)), "Handle " + std::string(row.pattern));
  }
}
