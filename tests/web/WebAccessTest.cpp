/*
 * Checks the request rules of the web viewer as pure functions: requests, tokens, host names and
 * addresses go in as values, and a decision, string or name list comes out. No socket or file is
 * opened. Most of the weight is on route, fed from a table whose rows start as an acceptable
 * request and are changed by small helpers, so a refusal can be traced to the changed part. The
 * remaining tests take the query, host, certificate name, link and token helpers by themselves.
 */
#include <gtest/gtest.h>

#include "web/WebAccess.h"

namespace vorne::web {
namespace {

const std::string kToken = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE";
// The list route may serve from. A target has to name an entry exactly, apart from "/", which
// yields index.html.
const std::vector<std::string> kFiles = {"index.html", "viewer.js", "viewer.css"};

Request secureGet(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.host = "192.0.2.7:54581";
  r.secure = true;
  return r;
}

// An origin of nullopt stands for a missing header. An empty token still leaves "t=" in the
// target, so that row tests an empty value, not an absent parameter.
Request socketRequest(std::string token, std::optional<std::string> origin) {
  Request r = secureGet("/ws?t=" + token);
  r.upgrade = true;
  r.origin = std::move(origin);
  return r;
}

TEST(WebRoute, DecidesEveryKindOfRequest) {
  using K = Route::Kind;
  const std::string origin = "https://192.0.2.7:54581";
  struct Case {
    const char* what;
    Request request;
    Route want;
  };
  // Rewrites a present origin to http along with the scheme. Otherwise the socket row on loopback
  // would fail on its origin, and the one from afar could be refused for the wrong reason.
  auto plain = [](Request r, bool loopback) {
    r.secure = false;
    r.loopback = loopback;
    r.origin = r.origin ? std::optional<std::string>("http://" + r.host) : std::nullopt;
    return r;
  };
  // These helpers take the request by value, so they can be nested and leave the other rows
  // untouched.
  auto withMethod = [](Request r, const char* method) {
    r.method = method;
    return r;
  };
  auto withTarget = [](Request r, std::string target) {
    r.target = std::move(target);
    return r;
  };
  auto withoutUpgrade = [](Request r) {
    r.upgrade = false;
    return r;
  };
  // Sets host and origin together, since the socket rows depend on how the two compare.
  auto withHost = [](Request r, const char* host, const char* origin) {
    r.host = host;
    r.origin = origin;
    return r;
  };
  // Some rows pin which rule wins. A POST to the socket path is notAllowed even with a good token
  // and origin, and over plain HTTP from afar a page gets the notice while a socket gets a bare
  // refusal.
  const Case cases[] = {
      {"page", secureGet("/"), {K::file, "index.html"}},
      {"page with token", secureGet("/?t=" + kToken), {K::file, "index.html"}},
      {"script", secureGet("/viewer.js"), {K::file, "viewer.js"}},
      {"head of a file", withMethod(secureGet("/viewer.css"), "HEAD"), {K::file, "viewer.css"}},
      {"unknown file", secureGet("/secret.txt"), {K::notFound, ""}},
      {"path walk", secureGet("/../../etc/passwd"), {K::notFound, ""}},
      {"nested name", secureGet("/page/index.html"), {K::notFound, ""}},
      {"post", withMethod(secureGet("/"), "POST"), {K::notAllowed, ""}},
      {"socket", socketRequest(kToken, origin), {K::socket, ""}},
      {"socket, token among others",
       withTarget(socketRequest(kToken, origin), "/ws?a=1&t=" + kToken + "&b=2"),
       {K::socket, ""}},
      {"socket, wrong token",
       socketRequest(std::string(kToken.size(), 'x'), origin),
       {K::forbidden, ""}},
      {"socket, token prefix", socketRequest(kToken.substr(0, 10), origin), {K::forbidden, ""}},
      {"socket, no token", socketRequest("", origin), {K::forbidden, ""}},
      {"socket, foreign origin", socketRequest(kToken, "https://evil.example"), {K::forbidden, ""}},
      {"socket, origin of another port",
       socketRequest(kToken, "https://192.0.2.7:8443"),
       {K::forbidden, ""}},
      {"socket, http origin over https",
       socketRequest(kToken, "http://192.0.2.7:54581"),
       {K::forbidden, ""}},
      {"socket, no origin", socketRequest(kToken, std::nullopt), {K::forbidden, ""}},
      {"socket, not an upgrade", withoutUpgrade(socketRequest(kToken, origin)), {K::forbidden, ""}},
      {"socket, post", withMethod(socketRequest(kToken, origin), "POST"), {K::notAllowed, ""}},
      {"socket, host name in either case",
       withHost(socketRequest(kToken, ""), "Studio.local:54581", "https://studio.LOCAL:54581"),
       {K::socket, ""}},
      {"plain page from afar", plain(secureGet("/?t=" + kToken), false), {K::insecureNotice, ""}},
      {"plain script from afar", plain(secureGet("/viewer.js"), false), {K::insecureNotice, ""}},
      {"plain socket from afar", plain(socketRequest(kToken, origin), false), {K::forbidden, ""}},
      {"plain page on loopback", plain(secureGet("/"), true), {K::file, "index.html"}},
      {"plain socket on loopback", plain(socketRequest(kToken, origin), true), {K::socket, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.request, kToken, kFiles), c.want) << c.what;
}

TEST(WebRoute, AnEmptyHostTokenOpensNothing) {
  // The two empty tokens are equal and the origin fits the host, so a plain comparison would let
  // this through. A host without a token has to refuse instead.
  EXPECT_EQ(route(socketRequest("", "https://192.0.2.7:54581"), "", kFiles).kind,
            Route::Kind::forbidden);
}

TEST(WebAccess, QueryValues) {
  struct Case {
    const char* target;
    const char* name;
    const char* want;
  } cases[] = {
      {"/ws?t=abc", "t", "abc"},
      {"/ws?x=1&t=abc", "t", "abc"},
      {"/ws?t=abc#frag", "t", "abc"},
      {"/ws?tt=abc", "t", ""},
      {"/ws", "t", ""},
      {"/ws?t", "t", ""},
      {"/ws?t=a&t=b", "t", "a"},
  };
  // The name must match whole, so "tt" does not answer for "t". The first of two values wins, a
  // fragment is cut off, and a missing parameter or one without "=" reads as empty.
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.target, c.name), c.want) << c.target;
}

TEST(WebAccess, HostsFitForALink) {
  EXPECT_TRUE(isPlainHost("192.0.2.7:54581"));
  EXPECT_TRUE(isPlainHost("[2001:db8::7]:54581"));
  EXPECT_TRUE(isPlainHost("studio-mac.local"));
  EXPECT_FALSE(isPlainHost(""));
  EXPECT_FALSE(isPlainHost("a\"><script>"));
  EXPECT_FALSE(isPlainHost("host/path"));
  // Each character here is acceptable in a host, so it is the length that gets this one refused.
  EXPECT_FALSE(isPlainHost(std::string(300, 'a')));
}

TEST(WebAccess, CertificateNames) {
  // The repeated address appears once in the result, and the loopback addresses follow the given
  // ones. A single-label name is lowercased and also gets a .local form.
  const auto names = certificateNames("Studio", {"192.0.2.7", "2001:db8::7", "192.0.2.7"});
  EXPECT_EQ(names.dns, (std::vector<std::string>{"studio", "studio.local", "localhost"}));
  EXPECT_EQ(names.ip, (std::vector<std::string>{"192.0.2.7", "2001:db8::7", "127.0.0.1", "::1"}));
  // A name that already has a domain gets no .local form, and its trailing dot is dropped.
  EXPECT_EQ(certificateNames("studio.example.org.", {}).dns,
            (std::vector<std::string>{"studio.example.org", "localhost"}));
  // A host name that is no DNS name is left out rather than written into the certificate.
  EXPECT_EQ(certificateNames("my host,DNS:evil", {}).dns, (std::vector<std::string>{"localhost"}));
}

TEST(WebAccess, ViewerUrls) {
  EXPECT_EQ(viewerUrl("192.0.2.7", 54581, "tok"), "https://192.0.2.7:54581/?t=tok");
  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(viewerUrl("2001:db8::7", 54581, "tok"), "https://[2001:db8::7]:54581/?t=tok");
}

TEST(WebAccess, TokensCompareWhole) {
  EXPECT_TRUE(tokenMatches(kToken, kToken));
  // A token with something added or its start cut off must fail, so neither a prefix nor a suffix
  // match is enough.
  EXPECT_FALSE(tokenMatches(kToken + "x", kToken));
  EXPECT_FALSE(tokenMatches("", ""));
  EXPECT_FALSE(tokenMatches(kToken.substr(1), kToken));
}

}  // namespace
}  // namespace vorne::web
