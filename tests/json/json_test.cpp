#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Num(double v) {
  std::string out;
  AppendNumber(out, v);
  return out;
}

TEST(AppendString, EscapesTheHtmlSafeWay) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL needs no escape
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},            // overlong: two bytes
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want);
}

TEST(AppendNumber, WritesShortestRoundTripForms) {
  const std::pair<double, std::string> cases[] = {
      {42, "42"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {-3.25, "-3.25"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Num(v), want);
  // The largest double below 1e21 still has plain notation.
  EXPECT_EQ(Num(std::nextafter(1e21, 0.0)), "999999999999999900000");
}

TEST(Writer, PlacesCommasAndColons) {
  Writer w;
  w.BeginObject();
  w.Key("v").Int(1);
  w.Key("list").BeginArray().Int(-2).Uint(18446744073709551615u).Double(0.5).EndArray();
  w.Key("empty").BeginArray().EndArray();
  w.Key("o").BeginObject().EndObject();
  w.Key("nested").BeginArray();
  w.BeginObject().Key("a").Null().EndObject();
  w.BeginArray().EndArray();
  w.EndArray();
  w.Key("b").Bool(true);
  w.Key("<k>").String("x");
  w.Key("s").OptString(std::nullopt);
  w.Key("i").OptInt(std::int64_t{-9223372036854775807 - 1});
  w.Key("u").OptUint(std::nullopt);
  w.Key("d").OptDouble(std::nan(""));
  w.Key("d2").OptDouble(2.0);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"v":1,"list":[-2,18446744073709551615,0.5],"empty":[],"o":{},)"
                     R"("nested":[{"a":null},[]],"b":true,"\u003ck\u003e":"x","s":null,)"
                     R"("i":-9223372036854775808,"u":null,"d":null,"d2":2})");
  EXPECT_EQ(Writer().Int(7).take(), "7");
}

TEST(Parse, BuildsTheTreeWithLiteralsAndOrder) {
  auto v = Parse(" {\"b\": [1, -2.50, 1E3, true, null], \"a\": \"x\\u0000y\", \"b\": {}} \n");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->type, Value::Type::kObject);
  ASSERT_EQ(v->members.size(), 3u);  // duplicates kept, in order
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[1].first, "a");
  EXPECT_EQ(v->members[2].first, "b");
  const Value& list = v->members[0].second;
  ASSERT_EQ(list.items.size(), 5u);
  EXPECT_EQ(list.items[0].type, Value::Type::kNumber);
  EXPECT_EQ(list.items[0].text, "1");
  EXPECT_EQ(list.items[1].text, "-2.50");  // the literal, not a reformatted number
  EXPECT_EQ(list.items[2].text, "1E3");
  EXPECT_EQ(list.items[3].type, Value::Type::kBool);
  EXPECT_TRUE(list.items[3].boolean);
  EXPECT_TRUE(list.items[4].is_null());
  EXPECT_EQ(v->members[1].second.text, std::string("x\0y", 3));  // NUL keeps the length
  EXPECT_EQ(v->members[2].second.type, Value::Type::kObject);
}

TEST(Parse, PassesInvalidUtf8Through) {
  auto v = Parse("[\"a\xFF\xC0\x80z\", \"\xE4\xB8\xAD\"]");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->items[0].text, "a\xFF\xC0\x80z");
  EXPECT_EQ(v->items[1].text, "\xE4\xB8\xAD");
  auto pair = Parse(R"("\ud83d\ude00\u00e9")");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->text, "\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Parse, ReadsUnpairedSurrogateEscapesAsReplacement) {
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
  for (const auto& [in, want] : cases) {
    auto v = Parse(in);
    ASSERT_TRUE(v) << in << ": " << v.error().text();
    EXPECT_EQ(v->text, want) << in;
  }
  // Names too; a text between strings is not one.
  auto v = Parse(R"({"\udc00":"a\"b","k":["\\", "\ud800"]})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->members.at(0).first, "\xEF\xBF\xBD");
  EXPECT_EQ(v->members.at(0).second.text, "a\"b");
  EXPECT_EQ(v->members.at(1).second.items.at(0).text, "\\");
  EXPECT_EQ(v->members.at(1).second.items.at(1).text, "\xEF\xBF\xBD");
}

TEST(Parse, ReportsErrorsWithTheirOffset) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON at offset 0: The document is empty."},
      {"   ", "invalid JSON at offset 3: The document is empty."},
      {"{} x", "invalid JSON at offset 3: The document root must not be followed by other values."},
      {"1 2", "invalid JSON at offset 2: The document root must not be followed by other values."},
      {std::string("{}\0{}", 5),
       "invalid JSON at offset 2: The document root must not be followed by other values."},
      {"{\"a\":1,}", "invalid JSON at offset 7: Missing a name for object member."},
      {"[1,]", "invalid JSON at offset 3: Invalid value."},
      {"NaN", "invalid JSON at offset 0: Invalid value."},
      {"[Infinity]", "invalid JSON at offset 1: Invalid value."},
      {"[-Infinity]", "invalid JSON at offset 2: Invalid value."},
      {"{\"a\" 1}", "invalid JSON at offset 5: Missing a colon after a name of object member."},
      {"\"abc", "invalid JSON at offset 4: Missing a closing quotation mark in string."},
      {"[1e400x]", "invalid JSON at offset 6: Missing a comma or ']' after an array element."},
      {"[01e400]", "invalid JSON at offset 2: Missing a comma or ']' after an array element."},
      {"[-1e]", "invalid JSON at offset 4: Miss exponent in number."},
      {"\"a\tb\"", "invalid JSON at offset 2: Invalid escape character in string."},  // raw tab
      {R"("\ud8")", "invalid JSON at offset 1: Incorrect hex digit after \\u escape in string."},
      {R"("\ud800\u00zz")",
       "invalid JSON at offset 7: Incorrect hex digit after \\u escape in string."},
      {R"(["\ud800", x])", "invalid JSON at offset 11: Invalid value."},
      {R"([\ud800])", "invalid JSON at offset 1: Invalid value."},
      {"[1,2", "invalid JSON at offset 4: Missing a comma or ']' after an array element."},
      {"01", "invalid JSON at offset 1: The document root must not be followed by other values."},
  };
  for (const auto& [in, want] : cases) {
    auto v = Parse(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().text(), want) << in;
  }
}

TEST(Parse, RefusesNestingDeeperThanTenThousand) {
  auto ok = Parse(std::string(10000, '[') + std::string(10000, ']'));
  ASSERT_TRUE(ok) << ok.error().text();
  auto deep = Parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid JSON at offset 10000: nesting deeper than 10000 levels");
  // Far deeper, unclosed, and through objects: refused without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(20000, '[')));
  std::string objects;
  for (int i = 0; i < 20000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects));
}

// An array of count copies of element: count + 1 values in all.
std::string ArrayOf(std::size_t count, std::string_view element) {
  std::string s = "[";
  s.reserve(count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += element;
  }
  s += ']';
  return s;
}

TEST(Parse, RefusesMoreThanTwoMillionValues) {
  auto full = Parse(ArrayOf(1'999'999, "0"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->items.size(), 1'999'999u);

  // One past the limit, the offset is where the value that went past begins.
  const std::string_view elements[] = {"0", "[]", R"("a\"\\")", "false", R"({"k":1})"};
  for (const std::string_view element : elements) {
    // Members count as their values: {"k":1} is two.
    const std::size_t count = element == R"({"k":1})" ? 1'000'000 : 2'000'000;
    const std::size_t last = 1 + (count - 1) * (element.size() + 1);
    const std::size_t at = element == R"({"k":1})" ? last + 5 : last;
    auto v = Parse(ArrayOf(count, element));
    ASSERT_FALSE(v) << element;
    EXPECT_EQ(v.error().text(),
              "invalid JSON at offset " + std::to_string(at) + ": more than 2000000 values")
        << element;
  }
}

TEST(Parse, KeyFilterDropsMembersWithWhatTheyHold) {
  std::vector<std::string> asked;
  const KeyFilter keep = [&asked](std::span<const std::string> path, std::string_view key) {
    std::string where;
    for (const std::string& name : path) where += name + "/";
    asked.push_back(where + std::string(key));
    return key != "drop" && key != "x";
  };
  auto v = Parse(R"({"a":{"b":1,"drop":{"c":[1,{"x":2}]},"e":[{"f":3,"x":4},[{"g":5}]]},)"
                 R"("drop":[1,{"h":{}}],"x":null,"n":1,"DROP":"kept"})",
                 keep);
  ASSERT_TRUE(v) << v.error().text();
  // Dropped members are not looked into; arrays add no name to the path.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "a/b", "a/drop", "a/e", "a/e/f", "a/e/x", "a/e/g",
                                             "drop", "x", "n", "DROP"}));
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[1].first, "n");
  EXPECT_EQ(v->members[1].second.text, "1");
  EXPECT_EQ(v->members[2].first, "DROP");
  const Value& a = v->members[0].second;
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_EQ(a.members[0].first, "b");
  EXPECT_EQ(a.members[1].first, "e");
  const Value& e = a.members[1].second;
  ASSERT_EQ(e.items.size(), 2u);
  ASSERT_EQ(e.items[0].members.size(), 1u);
  EXPECT_EQ(e.items[0].members[0].first, "f");
  EXPECT_EQ(e.items[1].items.at(0).members.at(0).first, "g");

  // A huge literal after a dropped one is still itself.
  auto huge = Parse(R"({"drop":[1e400,{"x":2e400}],"n":[1e401],"x":3e400,"m":4e400})", keep);
  ASSERT_TRUE(huge) << huge.error().text();
  ASSERT_EQ(huge->members.size(), 2u);
  EXPECT_EQ(huge->members[0].second.items.at(0).text, "1e401");
  EXPECT_EQ(huge->members[1].second.text, "4e400");

  // What is dropped counts no values, but still counts its nesting.
  const KeyFilter version_only = [](std::span<const std::string> path, std::string_view key) {
    return !path.empty() || key == "version";
  };
  auto big = Parse(R"({"junk":)" + ArrayOf(3'000'000, "[0]") + R"(,"version":"x"})", version_only);
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_EQ(big->members.size(), 1u);
  EXPECT_EQ(big->members[0].second.text, "x");
  auto deep =
      Parse(R"({"junk":)" + std::string(10000, '[') + std::string(10000, ']') + "}", version_only);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid JSON at offset 10007: nesting deeper than 10000 levels");

  // An empty filter keeps everything.
  auto all = Parse(R"({"drop":1})", KeyFilter());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->members.size(), 1u);
}

TEST(DecodeScalars, AcceptOnlyTheirOwnTypeAndLeaveTargetsOnNull) {
  const auto parse = [](std::string_view s) {
    auto v = Parse(s);
    EXPECT_TRUE(v) << s;
    return v.value_or(Value{});
  };
  std::string s = "keep";
  EXPECT_TRUE(Decode(parse("null"), &s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(Decode(parse("5"), &s));
  EXPECT_FALSE(Decode(parse("true"), &s));
  EXPECT_TRUE(Decode(parse(R"("new")"), &s));
  EXPECT_EQ(s, "new");

  bool b = true;
  EXPECT_TRUE(Decode(parse("null"), &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Decode(parse("0"), &b));
  EXPECT_FALSE(Decode(parse(R"("false")"), &b));
  EXPECT_TRUE(Decode(parse("false"), &b));
  EXPECT_FALSE(b);

  double d = 7;
  EXPECT_TRUE(Decode(parse("null"), &d));
  EXPECT_EQ(d, 7);
  EXPECT_FALSE(Decode(parse(R"("1.5")"), &d));
  EXPECT_FALSE(Decode(parse("2e308"), &d));  // beyond the largest double
  EXPECT_EQ(d, 7);
}

TEST(DecodeNumbers, IntegersRefuseFractionsExponentsAndOverflow) {
  struct Case {
    std::string literal;
    std::optional<std::int64_t> i64;  // absent: the decode fails
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"0", 0, 0u},
      {"-0", 0, std::nullopt},
      {"30", 30, 30u},
      {"-1", -1, std::nullopt},
      {"30.5", std::nullopt, std::nullopt},
      {"30.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1E3", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.literal);
    ASSERT_TRUE(v) << c.literal;
    std::int64_t i = 77;
    EXPECT_EQ(Decode(*v, &i), c.i64.has_value()) << c.literal;
    EXPECT_EQ(i, c.i64.value_or(77)) << c.literal;  // a failure leaves the target
    std::uint64_t u = 77;
    EXPECT_EQ(Decode(*v, &u), c.u64.has_value()) << c.literal;
    EXPECT_EQ(u, c.u64.value_or(77)) << c.literal;
  }
  std::int64_t i = 0;
  EXPECT_FALSE(Decode(*Parse(R"("30")"), &i));
  EXPECT_FALSE(Decode(*Parse("true"), &i));
}

TEST(DecodeNumbers, DoublesReadAnyLiteral) {
  const std::pair<std::string, double> cases[] = {
      {"30", 30},
      {"-0", -0.0},
      {"30.5", 30.5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"0.1", 0.1},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-400", 0},  // below the smallest double: zero, as strtod reads it
  };
  for (const auto& [literal, want] : cases) {
    auto v = Parse(literal);
    ASSERT_TRUE(v) << literal;
    double d = 99;
    ASSERT_TRUE(Decode(*v, &d)) << literal;
    EXPECT_EQ(d, want) << literal;
    EXPECT_EQ(std::signbit(d), std::signbit(want)) << literal;
  }
}

TEST(DecodeNumbers, LiteralsBeyondADoubleParseButDoNotDecode) {
  const std::string huge = std::string("9").append(399, '0');
  const std::string cases[] = {
      "1e400",     "-1e400",       "1E+400", "0.5e999",
      "1e309",     "1.5e00000400", huge,     std::string("-").append(huge),
      huge + ".5", huge + "e5",
  };
  for (const auto& literal : cases) {
    auto v = Parse("[" + literal + "]");
    ASSERT_TRUE(v) << literal << ": " << v.error().text();
    ASSERT_EQ(v->items.size(), 1u);
    EXPECT_EQ(v->items[0].type, Value::Type::kNumber);
    EXPECT_EQ(v->items[0].text, literal);
    double d = 7;
    EXPECT_FALSE(Decode(v->items[0], &d)) << literal;
    EXPECT_EQ(d, 7);
    std::int64_t i = 7;
    EXPECT_FALSE(Decode(v->items[0], &i)) << literal;
  }
  // Beside ordinary numbers, in strings, and with a surrogate escape that makes the
  // text be rewritten at once: every literal stays where it was.
  auto v = Parse(R"({"a":[1e400,"1e400",2,-0.5e-999,1E401],"\ud800":)" + huge + "}");
  ASSERT_TRUE(v) << v.error().text();
  const auto& list = v->members.at(0).second.items;
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].text, "1e400");
  EXPECT_EQ(list[1].type, Value::Type::kString);
  EXPECT_EQ(list[1].text, "1e400");
  EXPECT_EQ(list[2].text, "2");
  EXPECT_EQ(list[3].text, "-0.5e-999");
  EXPECT_EQ(list[4].text, "1E401");
  EXPECT_EQ(v->members.at(1).first, "\xEF\xBF\xBD");
  EXPECT_EQ(v->members.at(1).second.text, huge);
}

TEST(DecodeNumbers, HugeLiteralsCanStillFitADouble) {
  const std::string literal = std::string("1").append(400, '0').append("e-100");
  auto v = Parse(literal);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->text, literal);
  double d = 0;
  ASSERT_TRUE(Decode(*v, &d));
  EXPECT_EQ(d, 1e300);
}

struct Pairing {
  std::string token;
  std::string name;
  std::optional<std::int64_t> interval;
  std::vector<std::string> tags;
  Value extra;
};

bool Decode(const Value& v, Pairing* p) {
  return Fields()
      .Add("token", &p->token)
      .Add("name", &p->name)
      .Add("intervalSeconds", &p->interval)
      .Add("tags", &p->tags)
      .Add("extra", &p->extra)
      .Decode(v);
}

TEST(Fields, MatchKeysIgnoringCaseInDocumentOrder) {
  Pairing p;
  Error e = Unmarshal(R"({"TOKEN":"t1","Name":"pc","unknown":[1,{"x":2}],"intervalseconds":30,)"
                      R"("tags":["a","b"],"token":"t2","EXTRA":{"k":[true]}})",
                      &p);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(p.token, "t2");  // the last of the repeated key wins
  EXPECT_EQ(p.name, "pc");
  EXPECT_EQ(p.interval, 30);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(p.extra.type, Value::Type::kObject);  // kept raw for later
  EXPECT_EQ(p.extra.members.at(0).first, "k");
  EXPECT_TRUE(p.extra.members.at(0).second.items.at(0).boolean);
}

TEST(Fields, NullsLeaveOrClearTargets) {
  Pairing p{"tok", "pc", 5, {"a"}, {}};
  Error e = Unmarshal(R"({"token":null,"name":null,"intervalSeconds":null,"tags":null})", &p);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(p.token, "tok");
  EXPECT_EQ(p.name, "pc");
  EXPECT_EQ(p.interval, std::nullopt);
  EXPECT_TRUE(p.tags.empty());

  Pairing q{"tok", "", std::nullopt, {}, {}};
  ASSERT_FALSE(Unmarshal(" null ", &q));  // a lone null is an empty object
  EXPECT_EQ(q.token, "tok");
  ASSERT_FALSE(Unmarshal("{}", &q));
}

TEST(Fields, WrongTypesFailTheWholeRead) {
  const std::string cases[] = {
      R"({"token":5})",
      R"({"name":true})",
      R"({"intervalSeconds":30.5})",
      R"({"intervalSeconds":1e3})",
      R"({"intervalSeconds":"30"})",
      R"({"intervalSeconds":9223372036854775808})",
      R"({"tags":"a"})",
      R"({"tags":["a",1]})",
      R"([])",
      R"("token")",
      R"(7)",
  };
  for (const auto& in : cases) {
    Pairing p;
    Error e = Unmarshal(in, &p);
    EXPECT_EQ(e.text(), "json: a value has the wrong type") << in;
  }
  Pairing p;
  EXPECT_EQ(Unmarshal(R"({"token":"a"} {})", &p).text(),
            "invalid JSON at offset 14: The document root must not be followed by other values.");
}

TEST(Fields, PreferTheExactCaseEntry) {
  std::string lower, upper;
  const auto bind = [&](const Value& v) {
    return Fields().Add("id", &lower).Add("ID", &upper).Decode(v);
  };
  ASSERT_TRUE(bind(*Parse(R"({"ID":"u","id":"l"})")));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  ASSERT_TRUE(bind(*Parse(R"({"Id":"first"})")));  // no exact entry: the first that folds
  EXPECT_EQ(lower, "first");
  EXPECT_EQ(upper, "u");
}

TEST(DecodeContainers, MapsAndListsOfRecords) {
  std::map<std::string, std::int64_t> m{{"old", 1}};
  ASSERT_TRUE(Decode(*Parse(R"({"a":1,"b":2,"a":3})"), &m));
  EXPECT_EQ(m, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}, {"old", 1}}));
  EXPECT_FALSE(Decode(*Parse(R"({"a":"x"})"), &m));
  ASSERT_TRUE(Decode(*Parse("null"), &m));
  EXPECT_TRUE(m.empty());

  std::vector<Pairing> list;
  ASSERT_TRUE(Decode(*Parse(R"([{"token":"a"},null,{"name":"n"}])"), &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].token, "a");
  EXPECT_EQ(list[1].token, "");
  EXPECT_EQ(list[2].name, "n");
  EXPECT_FALSE(Decode(*Parse(R"([{"token":"a"},{"token":1}])"), &list));
  EXPECT_EQ(list.size(), 3u);  // a failed read leaves the list as it was
}

}  // namespace
}  // namespace velmora::json
