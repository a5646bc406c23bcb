/*
 * Checks the rules for reading and checking the text of HTTP messages: which header names and
 * values are valid, how status and header lines are parsed, and how the end of a body is found.
 * The tests call plain functions on strings and header lists, so they need no connection. The
 * larger ones walk a table of cases, with a trace that names the failing row. Failures are
 * compared by their exact text and, through one helper, by the kind of network error they carry.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/net_error.h"

namespace velmora::http::wire {
namespace {

// An error that holds no NetError gives nullopt, which equals no kind, so the comparison fails as
// a normal test failure and no null pointer is read.
std::optional<net::NetError::Kind> KindOf(const Error& e) {
  const net::NetError* n = e.As<net::NetError>();
  if (n == nullptr) return std::nullopt;
  return n->kind;
}

// A value may hold much that a token may not: blanks, tabs, colons, bytes above 0x7f, or nothing
// at all. CR, LF and NUL are refused in both, since a line break in a value would start a header
// of its own, as in the "X-Evil" row.
TEST(Wire, TokensAndValues) {
  struct Case {
    // A std::string built with its length keeps all three bytes of the NUL row; a plain C string
    // would end after the "a".
    std::string s;
    bool token;
    bool value;
  };
  const Case cases[] = {
      {"Content-Type", true, true},
      {"x!#$%&'*+-.^_`|~9", true, true},
      {"", false, true},
      {"Bad Name", false, true},
      {"a:b", false, true},
      {"a(b)", false, true},
      {"caf\xc3\xa9", false, true},
      {"a\tb", false, true},
      {"Bearer t\r\nX-Evil: 1", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsToken(c.s), c.token);
    EXPECT_EQ(ValidHeaderValue(c.s), c.value);
  }
}

TEST(Wire, CheckHeadersNamesTheFirstBadOne) {
  EXPECT_FALSE(CheckHeaders({{"Authorization", "Bearer x"}, {"Accept", ""}}));
  // The second and third headers are both bad, one by its name and one by its value; the text must
  // name the second.
  Error e = CheckHeaders({{"A", "1"}, {"Bad Name", "v"}, {"X", "a\nb"}});
  EXPECT_EQ(e.Text(), "the header \"Bad Name\" is not valid");
  EXPECT_EQ(KindOf(e), net::NetError::kOther);
  // The value is not in the text: it may hold the token.
  EXPECT_EQ(CheckHeaders({{"Authorization", "Bearer s3cret\r\nX: 1"}}).Text(),
            "the header \"Authorization\" is not valid");
}

TEST(Wire, HeaderNamesOfTheClientsOwn) {
  EXPECT_TRUE(FramingHeader("content-length"));
  EXPECT_TRUE(FramingHeader("Transfer-Encoding"));
  EXPECT_FALSE(FramingHeader("Content-Type"));
  const std::vector<Header> hs = {{"HOST", "a"}, {"Accept", "b"}};
  EXPECT_TRUE(HasHeader(hs, "host"));
  // The whole name has to match: "Accept" is in the list but doesn't answer for "Accept-Encoding".
  EXPECT_FALSE(HasHeader(hs, "Accept-Encoding"));
}

// The status has exactly three digits after a single space, and "HTTP" is matched by case. The
// reason may be missing, and so may the minor version, which then reads as 0: "HTTP/2 301 " gives
// 2, 0 and 301.
TEST(Wire, StatusLines) {
  struct Case {
    const char* line;
    std::optional<int> status;
    int major, minor;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, 1, 1},
      {"HTTP/1.0 404 Not Found", 404, 1, 0},
      {"HTTP/1.1 204", 204, 1, 1},
      {"HTTP/2 301 ", 301, 2, 0},
      {"HTTP/1.1 2000 Big", std::nullopt, 0, 0},
      {"HTTP/1.1 20 Short", std::nullopt, 0, 0},
      {"HTTP/1.1  200 OK", std::nullopt, 0, 0},
      {"HTTP/x.1 200 OK", std::nullopt, 0, 0},
      {"http/1.1 200 OK", std::nullopt, 0, 0},
      {"ICY 200 OK", std::nullopt, 0, 0},
      {"", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = ParseStatusLine(c.line);
    // This has to stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(s.has_value(), c.status.has_value());
    if (!s) continue;
    EXPECT_EQ(s->status, *c.status);
    EXPECT_EQ(s->major, c.major);
    EXPECT_EQ(s->minor, c.minor);
  }
}

// A line that starts with a blank continues the header before it: "X-A: one" and then " \ttwo "
// give "one two", with one space at the join. With no header before it, such a line is read as a
// header of its own. A refused line adds nothing, and the lines after it are still taken.
TEST(Wire, HeaderLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Header> want;
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"name and value trimmed", {"X-A:  two  words \t"}, {{"X-A", "two  words"}}, {true}},
      {"blank before the colon", {"X-A : v"}, {{"X-A", "v"}}, {true}},
      {"empty value", {"X-A:"}, {{"X-A", ""}}, {true}},
      {"colon in the value", {"Location: http://h:1/p"}, {{"Location", "http://h:1/p"}}, {true}},
      {"folded line", {"X-A: one", " \ttwo "}, {{"X-A", "one two"}}, {true, true}},
      {"no colon", {"garbage", "X-B: 1"}, {{"X-B", "1"}}, {false, true}},
      {"name not a token", {"Bad Name: v", "(x): y"}, {}, {false, false}},
      {"empty name", {": v"}, {}, {false}},
      {"a first line that starts with a blank", {" X-C: 3"}, {{"X-C", "3"}}, {true}},
      {"empty line", {""}, {}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines of a case share one list, as a folded line changes the header already in it.
    std::vector<Header> got;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(AddHeaderLine(got, c.lines[i]), c.taken[i]) << c.lines[i];
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].value, c.want[i].value);
    }
  }
}

// Headers of the same name are read as one comma-separated list, in order, whatever the case of
// the name. Elements come out trimmed and in lower case, and the empty one between the two commas
// is dropped.
TEST(Wire, Elements) {
  const std::vector<Header> hs = {
      {"Connection", "Keep-Alive, ,close"}, {"X", "y"}, {"connection", " Upgrade "}};
  EXPECT_EQ(Elements(hs, "Connection"),
            (std::vector<std::string>{"keep-alive", "close", "upgrade"}));
  EXPECT_TRUE(HasElement(hs, "CONNECTION", "close"));
  EXPECT_FALSE(HasElement(hs, "Connection", "clos"));
  EXPECT_TRUE(Elements(hs, "Transfer-Encoding").empty());
}

// The method and status decide first, so HEAD, 100, 204 and 304 have no body whatever their
// headers say. Then Transfer-Encoding goes before Content-Length, and with neither the body runs
// until the connection closes.
TEST(Wire, WhichAnswersHaveABodyAndHowLong) {
  using F = Framing;
  struct Case {
    const char* name;
    const char* method;
    int status;
    std::vector<Header> headers;
    F framing;
    std::uint64_t length;
    const char* error;
  };
  // Repeated lengths must agree: "5, 5" and "5" make one length of 5, while 5 and 6 are an error.
  // Eighteen digits are the most a length may have, which stays well inside 64 bits. A length of
  // zero is still kLength, not kNone.
  const Case cases[] = {
      {"by length", "GET", 200, {{"Content-Length", "12"}}, F::kLength, 12, nullptr},
      {"length zero", "POST", 404, {{"content-length", "0"}}, F::kLength, 0, nullptr},
      {"the same length twice",
       "GET",
       200,
       {{"Content-Length", "5, 5"}, {"Content-Length", "5"}},
       F::kLength,
       5,
       nullptr},
      {"chunked", "GET", 200, {{"Transfer-Encoding", "gzip, Chunked"}}, F::kChunked, 0, nullptr},
      {"chunked wins over a length",
       "GET",
       200,
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       F::kChunked,
       0,
       nullptr},
      {"a coding other than chunked last",
       "GET",
       200,
       {{"Transfer-Encoding", "chunked, gzip"}},
       F::kClose,
       0,
       nullptr},
      {"no framing at all", "GET", 200, {}, F::kClose, 0, nullptr},
      {"HEAD", "HEAD", 200, {{"Content-Length", "12"}}, F::kNone, 0, nullptr},
      {"100", "GET", 100, {}, F::kNone, 0, nullptr},
      {"204", "GET", 204, {{"Content-Length", "12"}}, F::kNone, 0, nullptr},
      {"304", "GET", 304, {{"Transfer-Encoding", "chunked"}}, F::kNone, 0, nullptr},
      {"a 205 has one", "GET", 205, {{"Content-Length", "1"}}, F::kLength, 1, nullptr},
      {"negative",
       "GET",
       200,
       {{"Content-Length", "-1"}},
       F::kNone,
       0,
       "bad Content-Length \"-1\""},
      {"not a number",
       "GET",
       200,
       {{"Content-Length", "12a"}},
       F::kNone,
       0,
       "bad Content-Length \"12a\""},
      {"nineteen digits",
       "GET",
       200,
       {{"Content-Length", "1000000000000000000"}},
       F::kNone,
       0,
       "bad Content-Length \"1000000000000000000\""},
      {"eighteen digits",
       "GET",
       200,
       {{"Content-Length", "999999999999999999"}},
       F::kLength,
       999999999999999999ull,
       nullptr},
      {"two lengths",
       "GET",
       200,
       {{"Content-Length", "5"}, {"Content-Length", "6"}},
       F::kNone,
       0,
       "conflicting Content-Length headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HasBody sees no headers, so it is true for the error rows too; their kNone only fills the
    // field.
    EXPECT_EQ(HasBody(c.method, c.status), c.framing != F::kNone || c.error != nullptr);
    auto f = FramingOf(c.method, c.status, c.headers);
    if (c.error != nullptr) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.error);
      EXPECT_EQ(KindOf(f.error()), net::NetError::kOther);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->framing, c.framing);
    EXPECT_EQ(f->length, c.length);
  }
}

// The limit is pinned both as a number and as digits in the text, so changing it means changing
// both lines.
TEST(Wire, HeadTooLarge) {
  EXPECT_EQ(kMaxHead, 65536u);
  EXPECT_EQ(HeadTooLarge().Text(), "response headers exceed 65536 bytes");
  EXPECT_EQ(KindOf(HeadTooLarge()), net::NetError::kOther);
}

}  // namespace
}  // namespace velmora::http::wire
