/*
 * Feeds texts to the event reader and checks the events, the error messages with their offsets,
 * and the limits on depth, value count and running time. Two handlers receive the events: one
 * writes them down as a line of words and counts values, the other cancels a context partway
 * through. Read calls the handler while it goes through the text, so events may already have been
 * delivered when it returns an error.
 */
#include "json/sax.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::json {
namespace {

// Writes the events down, one word each: { } [ ] null true false, k:name,
// n:literal, s:text.
class Log final : public Handler {
 public:
  std::string text;
  // Counts scalars, objects and arrays, so it can be compared with the reader's own limit on
  // values.
  std::size_t values = 0;

  void Null() override { Add("null"); }
  void Bool(bool b) override { Add(b ? "true" : "false"); }
  // The literal is logged unconverted, which lets tests see that 1E3 or -2.50 arrives as written.
  void Number(std::string_view literal) override { Add("n:", literal); }
  void String(std::string_view s) override { Add("s:", s); }
  void StartObject() override { Add("{"); }
  void Key(std::string_view key) override {
    --values;  // a name is no value
    Add("k:", key);
  }
  void EndObject() override { End("}"); }
  void StartArray() override { Add("["); }
  void EndArray() override { End("]"); }

 private:
  // Counts every word as a value; Key and End take one off again, since names and closing brackets
  // are not values.
  void Add(std::string_view what, std::string_view s = {}) {
    ++values;
    if (!text.empty()) text += ' ';
    text.append(what).append(s);
  }
  void End(std::string_view what) {
    Add(what);
    --values;
  }
};

std::string Events(std::string_view in) {
  Log log;
  Error err = Read(in, log);
  // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value. After a failure the events logged so far are still returned.
  EXPECT_FALSE(err) << in << ": " << err.Text();
  return log.text;
}

// An array of count copies of element: count + 1 values in all.
std::string ArrayOf(std::size_t count, std::string_view element) {
  std::string s = "[";
  // Room for the elements, the commas and both brackets, so that texts of several megabytes are
  // built without reallocating.
  s.reserve(count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += element;
  }
  s += ']';
  return s;
}

// The first expected string has an explicit length because a NUL sits in the middle of it and
// would otherwise end it.
TEST(Read, GivesTheEventsInOrderWithLiterals) {
  // Repeated names are delivered as they come; numbers as written.
  EXPECT_EQ(Events(" {\"b\": [1, -2.50, 1E3, true, null], \"a\": \"x\\u0000y\", \"b\": {}} \n"),
            std::string("{ k:b [ n:1 n:-2.50 n:1E3 true null ] k:a s:x\0y k:b { } }", 57));
  EXPECT_EQ(Events("false"), "false");
  EXPECT_EQ(Events("[]"), "[ ]");
}

TEST(Read, PassesInvalidUtf8Through) {
  EXPECT_EQ(Events("[\"a\xFF\xC0\x80z\", \"\xE4\xB8\xAD\"]"),
            "[ s:a\xFF\xC0\x80z s:\xE4\xB8\xAD ]");
  // An escaped pair is combined into one code point: D83D and DE00 give 10000 + 3D * 400 + 200 =
  // 1F600 in hex, which is four bytes of UTF-8.
  EXPECT_EQ(Events(R"("\ud83d\ude00\u00e9")"), "s:\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Read, ReadsUnpairedSurrogateEscapesAsReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\uDBFF\n")", "\xEF\xBF\xBD\n"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("x\uDFFFy")", "x\xEF\xBF\xBDy"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // the second pairs
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud7ff\ue000")", "\xED\x9F\xBF\xEE\x80\x80"},  // just outside the range
      {R"("\\ud800")", "\\ud800"},                        // an escaped backslash
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
      {R"("\"\ud800")", "\"\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Events(in), "s:" + want) << in;
  // Names too; a text between strings is not one.
  EXPECT_EQ(Events(R"({"\udc00":"a\"b","k":["\\", "\ud800"]})"),
            "{ k:\xEF\xBF\xBD s:a\"b k:k [ s:\\ s:\xEF\xBF\xBD ] }");
}

TEST(Read, GivesLiteralsBeyondADoubleAsWritten) {
  const std::string huge = std::string("9").append(399, '0');
  const std::string literals[] = {
      "1e400",     "-1e400",       "1E+400", "0.5e999",
      "1e309",     "1.5e00000400", huge,     std::string("-").append(huge),
      huge + ".5", huge + "e5",
  };
  for (const auto& literal : literals)
    EXPECT_EQ(Events("[" + literal + "]"), "[ n:" + literal + " ]");
  // Beside ordinary numbers, in strings, and with a surrogate escape that is
  // rewritten too: every literal stays where it was.
  EXPECT_EQ(Events(R"({"a":[1e400,"1e400",2,-0.5e-999,1E401],"\ud800":)" + huge + "}"),
            "{ k:a [ n:1e400 s:1e400 n:2 n:-0.5e-999 n:1E401 ] k:\xEF\xBF\xBD n:" + huge + " }");
}

TEST(Read, ReportsErrorsWithTheirOffset) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON at offset 0: no value"},
      {"   ", "invalid JSON at offset 3: no value"},
      {"{} x", "invalid JSON at offset 3: text after the value"},
      {"1 2", "invalid JSON at offset 2: text after the value"},
      {std::string("{}\0{}", 5), "invalid JSON at offset 2: text after the value"},
      {"{\"a\":1,}", "invalid JSON at offset 7: missing a member name"},
      {"[1,]", "invalid JSON at offset 3: not a value"},
      {"NaN", "invalid JSON at offset 0: not a value"},
      {"[Infinity]", "invalid JSON at offset 1: not a value"},
      {"[-Infinity]", "invalid JSON at offset 2: not a value"},
      {"{\"a\" 1}", "invalid JSON at offset 5: missing a colon after a member name"},
      {"{\"a\":1 \"b\":2}", "invalid JSON at offset 7: missing a comma or } after a member"},
      {"\"abc", "invalid JSON at offset 4: missing the closing quote of a string"},
      {"[1e400x]", "invalid JSON at offset 6: missing a comma or ] after an element"},
      {"[01e400]", "invalid JSON at offset 2: missing a comma or ] after an element"},
      {"[-1e]", "invalid JSON at offset 4: missing the digits of an exponent"},
      {"[1.]", "invalid JSON at offset 3: missing the digits after a decimal point"},
      {"\"a\tb\"", "invalid JSON at offset 2: control character in a string"},
      {R"("a\qb")", "invalid JSON at offset 2: bad escape in a string"},
      {R"("\ud8")", "invalid JSON at offset 1: bad hex digits in a \\u escape"},
      {R"("\ud800\u00zz")", "invalid JSON at offset 7: bad hex digits in a \\u escape"},
      {R"(["\ud800", x])", "invalid JSON at offset 11: not a value"},
      {R"([\ud800])", "invalid JSON at offset 1: not a value"},
      {"[1,2", "invalid JSON at offset 4: missing a comma or ] after an element"},
      {"01", "invalid JSON at offset 1: text after the value"},
  };
  for (const auto& [in, want] : cases) {
    Log log;
    EXPECT_EQ(Read(in, log).Text(), want) << in;
  }
}

TEST(Read, RefusesNestingDeeperThanTenThousand) {
  Log ok;
  // Exactly at the limit, which is still accepted; one more bracket is refused at its own offset,
  // 10000.
  ASSERT_FALSE(Read(std::string(10000, '[') + std::string(10000, ']'), ok));
  Log deep;
  EXPECT_EQ(Read(std::string(10001, '[') + std::string(10001, ']'), deep).Text(),
            "invalid JSON at offset 10000: nesting deeper than 10000 levels");
  // Far deeper, unclosed, and through objects: refused without exhausting the stack.
  Log unclosed;
  EXPECT_TRUE(Read(std::string(20000, '['), unclosed));
  std::string objects;
  for (int i = 0; i < 20000; ++i) objects += "{\"a\":";
  Log through_objects;
  EXPECT_TRUE(Read(objects, through_objects));
}

TEST(Read, RefusesMoreThanTwoMillionValues) {
  Log full;
  // The outer array is a value too, so 1999999 elements bring the total to exactly two million.
  ASSERT_FALSE(Read(ArrayOf(1'999'999, "0"), full));
  EXPECT_EQ(full.values, 2'000'000u);

  // One past the limit, the offset is where the value that went past begins.
  const std::string_view elements[] = {"0", "[]", R"("a\"\\")", "false", R"({"k":1})"};
  for (const std::string_view element : elements) {
    // Members count as their values: {"k":1} is two.
    const std::size_t count = element == R"({"k":1})" ? 1'000'000 : 2'000'000;
    // Offset of the last element: one bracket, then count - 1 elements with a comma each. For "0"
    // that is 1 + 1999999 * 2 = 3999999.
    const std::size_t last = 1 + (count - 1) * (element.size() + 1);
    // With {"k":1} the object itself is still within the limit and its 1 is the value too many,
    // five characters further on.
    const std::size_t at = element == R"({"k":1})" ? last + 5 : last;
    Log log;
    EXPECT_EQ(Read(ArrayOf(count, element), log).Text(),
              "invalid JSON at offset " + std::to_string(at) + ": more than 2000000 values")
        << element;
  }
}

// Cancels a context at a given event, as a stop arriving in the middle would.
class CancelAt final : public Handler {
 public:
  // Passing 0 for at gives a handler that does not cancel, since the count is raised before it is
  // compared.
  CancelAt(Context ctx, std::size_t at) : ctx_(std::move(ctx)), at_(at) {}
  // Counts values as the reader does: names and closing events are left out.
  std::size_t seen = 0;

  void Null() override { See(); }
  void Bool(bool) override { See(); }
  void Number(std::string_view) override { See(); }
  void String(std::string_view) override { See(); }
  void StartObject() override { See(); }
  void Key(std::string_view) override {}
  void EndObject() override {}
  void StartArray() override { See(); }
  void EndArray() override {}

 private:
  void See() {
    // Cancels through the handler's own copy of the context, and the Read that was given the other
    // copy has to notice.
    if (++seen == at_) ctx_.Cancel();
  }
  Context ctx_;
  std::size_t at_;
};

TEST(Read, StopsSoonAfterTheContextEnds) {
  // Each element holds four values, so the whole text would break the two million limit.
  // Cancelling at 100000 comes well before that, and the error must be the cancellation.
  const std::string text = ArrayOf(1'000'000, R"({"a":[1,"x"]})");
  const Context ctx = Context().WithCancel();
  CancelAt h(ctx, 100'000);
  Error err = Read(text, h, ctx);
  EXPECT_TRUE(err.Is(Context::Canceled())) << err.Text();
  // The context is looked at every few thousand values.
  EXPECT_GE(h.seen, 100'000u);
  // The upper bound leaves room for the values delivered between the cancellation and the reader's
  // next look at the context.
  EXPECT_LT(h.seen, 110'000u);

  // A negative timeout puts the deadline in the past before reading begins.
  const Context passed = Context().WithTimeout(std::chrono::seconds(-1));
  CancelAt never(Context(), 0);
  err = Read(text, never, passed);
  EXPECT_TRUE(err.Is(Context::DeadlineExceeded())) << err.Text();
  // Some events may still arrive first, so the test asks for an early stop and not for none at
  // all.
  EXPECT_LT(never.seen, 10'000u);
}

}  // namespace
}  // namespace velmora::json
