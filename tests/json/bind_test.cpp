/*
 * Decodes small JSON texts into scalars, containers and bound structs, checking what is accepted
 * and what a refused value leaves behind. Decode takes a Value and answers true or false;
 * Unmarshal takes raw text and returns an Error that is true on failure, so ASSERT_FALSE there
 * means success. Structs reach the decoder through Bind overloads that pair names or array
 * positions with member addresses. Several tests decode into one target repeatedly, so their steps
 * depend on order: later expectations rely on what earlier decodes left.
 */
#include "json/bind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

// Malformed text passes through here unreported; it shows up only as a false return from the
// decode that follows.
Value V(std::string_view text) { return Value{text}; }

TEST(DecodeScalars, AcceptOnlyTheirOwnTypeAndLeaveTargetsOnNull) {
  std::string s = "keep";
  EXPECT_TRUE(Decode(V("null"), &s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(Decode(V("5"), &s));
  EXPECT_FALSE(Decode(V("true"), &s));
  EXPECT_TRUE(Decode(V(R"("new")"), &s));
  EXPECT_EQ(s, "new");

  // Starts as true so that a null, which must leave it alone, can be told from a decode that
  // writes false.
  bool b = true;
  EXPECT_TRUE(Decode(V("null"), &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Decode(V("0"), &b));
  EXPECT_FALSE(Decode(V(R"("false")"), &b));
  EXPECT_TRUE(Decode(V("false"), &b));
  EXPECT_FALSE(b);

  double d = 7;
  EXPECT_TRUE(Decode(V("null"), &d));
  EXPECT_EQ(d, 7);
  EXPECT_FALSE(Decode(V(R"("1.5")"), &d));
  EXPECT_FALSE(Decode(V("2e308"), &d));  // beyond the largest double
  EXPECT_EQ(d, 7);

  // An optional is where null does write: it clears the target. An empty string is still a value,
  // so it must end up engaged and not as nullopt.
  std::optional<std::string> o = "x";
  EXPECT_TRUE(Decode(V("null"), &o));
  EXPECT_EQ(o, std::nullopt);
  EXPECT_TRUE(Decode(V(R"("")"), &o));
  EXPECT_EQ(o, "");
}

TEST(DecodeNumbers, IntegersRefuseFractionsExponentsAndOverflow) {
  struct Case {
    std::string literal;
    std::optional<std::int64_t> i64;  // absent: the decode fails
    std::optional<std::uint64_t> u64;
  };
  // The form of the literal decides, not its value: 30.0 and 1e3 are whole numbers but are refused
  // for their fraction and exponent. A minus sign rules out the unsigned target even for -0. The
  // long literals sit on both sides of each limit, so 9223372036854775808 fits only the unsigned
  // type and 18446744073709551616 fits neither.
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
    // 77 appears nowhere in the table, so finding it afterwards proves that the failed decode
    // wrote nothing.
    std::int64_t i = 77;
    EXPECT_EQ(Decode(V(c.literal), &i), c.i64.has_value()) << c.literal;
    EXPECT_EQ(i, c.i64.value_or(77)) << c.literal;  // a failure leaves the target
    std::uint64_t u = 77;
    EXPECT_EQ(Decode(V(c.literal), &u), c.u64.has_value()) << c.literal;
    EXPECT_EQ(u, c.u64.value_or(77)) << c.literal;
  }
  std::int64_t i = 0;
  EXPECT_FALSE(Decode(V(R"("30")"), &i));
  EXPECT_FALSE(Decode(V("true"), &i));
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
      {"-1e-400", -0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},              // near the smallest normal
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // a tie to even
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"0.1e1", 1},
  };
  // The two long literals near 1 need correct rounding: the first is exactly 1 + 2^-53, halfway
  // between 1 and the next double, and goes to the even 1.0; one more unit in its last digit must
  // round up to 1 + 2^-52.
  for (const auto& [literal, want] : cases) {
    double d = 99;
    ASSERT_TRUE(Decode(V(literal), &d)) << literal;
    EXPECT_EQ(d, want) << literal;
    // Needed beside the equality check because -0.0 == 0.0 holds, so a lost sign on "-0" or
    // "-1e-400" would otherwise pass.
    EXPECT_EQ(std::signbit(d), std::signbit(want)) << literal;
  }
}

TEST(DecodeNumbers, LiteralsBeyondADoubleReadButDoNotDecode) {
  // A 9 and 399 zeros, about 9e399: too large through its digits alone, with no exponent to give
  // it away.
  const std::string huge = std::string("9").append(399, '0');
  const std::string cases[] = {
      "1e400",     "-1e400",       "1E+400", "0.5e999",
      "1e309",     "1.5e00000400", huge,     std::string("-").append(huge),
      huge + ".5", huge + "e5",
  };
  for (const auto& literal : cases) {
    // The same literal as an array element, to show that the number is valid syntax and fails only
    // when something asks for its value.
    const std::string text = "[" + literal + "]";
    double d = 7;
    EXPECT_FALSE(Decode(V(literal), &d)) << literal;
    EXPECT_EQ(d, 7);
    std::int64_t i = 7;
    EXPECT_FALSE(Decode(V(literal), &i)) << literal;
    // The failure is the number field's: read and not kept, they are no trouble.
    Count count;
    EXPECT_TRUE(Decode(V(text), &count)) << literal;
    EXPECT_EQ(count.n, 1u);
  }
}

TEST(DecodeNumbers, HugeLiteralsCanStillFitADouble) {
  // 401 digits scaled down by 100 places give 1e300. A reader that judged the digits before
  // applying the exponent would wrongly call this an overflow.
  const std::string literal = std::string("1").append(400, '0').append("e-100");
  double d = 0;
  ASSERT_TRUE(Decode(V(literal), &d));
  EXPECT_EQ(d, 1e300);
}

// The interval is optional so that null can clear it, whereas null leaves the plain strings as
// they were.
struct Pairing {
  std::string token;
  std::string name;
  std::optional<std::int64_t> interval;
  std::vector<std::string> tags;
};

// Stores the addresses of p's members, so p has to outlive the decode. The JSON name need not
// match the member: "intervalSeconds" fills interval.
void Bind(Fields& f, Pairing* p) {
  f.Add("token", &p->token)
      .Add("name", &p->name)
      .Add("intervalSeconds", &p->interval)
      .Add("tags", &p->tags);
}

TEST(Fields, MatchKeysIgnoringCaseInDocumentOrder) {
  Pairing p;
  const std::string text =
      R"({"TOKEN":"t1","Name":"pc","unknown":[1,{"x":2}],"intervalseconds":30,)"
      R"("tags":["a","b"],"token":"t2","EXTRA":{"k":[true]}})";
  // TOKEN and token fold to the same entry, so the field is written twice, first "t1" and then
  // "t2". The unknown members hold nested values, which must be skipped whole for the keys after
  // them to be found.
  Error e = Unmarshal(text, &p);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(p.token, "t2");  // the last of the repeated key wins
  EXPECT_EQ(p.name, "pc");
  EXPECT_EQ(p.interval, 30);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(Fields, NullsLeaveOrClearTargets) {
  // Every member starts with something in it, otherwise a field that was left alone would look the
  // same as one that was cleared.
  Pairing p{"tok", "pc", 5, {"a"}};
  Error e = Unmarshal(R"({"token":null,"name":null,"intervalSeconds":null,"tags":null})", &p);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(p.token, "tok");
  EXPECT_EQ(p.name, "pc");
  EXPECT_EQ(p.interval, std::nullopt);
  EXPECT_TRUE(p.tags.empty());

  Pairing q{"tok", "", std::nullopt, {}};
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
    // The message is the same for a wrong member, a wrong list element and a wrong top-level
    // value; it does not say where the misfit was.
    Error e = Unmarshal(in, &p);
    EXPECT_EQ(e.Text(), "json: a value has the wrong type") << in;
  }
  Pairing p;
  // The first object takes offsets 0 to 12 and a space follows, so the extra text begins at 14. In
  // the second input the misfit 5 comes first, yet the bad token at offset 18 is reported, so
  // reading goes on after a misfit.
  EXPECT_EQ(Unmarshal(R"({"token":"a"} {})", &p).Text(),
            "invalid JSON at offset 14: text after the value");
  // Bad syntax after a misfit is still what the read reports.
  EXPECT_EQ(Unmarshal(R"({"token":5,"name":x})", &p).Text(),
            "invalid JSON at offset 18: not a value");
}

TEST(Fields, PreferTheExactCaseEntry) {
  std::string lower, upper;
  // Builds a fresh Fields per call over the same two strings, so values carry over from one call
  // to the next. Entries are added in the order id, ID, which settles the tie when only folding
  // matches.
  const auto bind = [&](std::string_view text) {
    return Fields().Add("id", &lower).Add("ID", &upper).Decode(V(text));
  };
  ASSERT_TRUE(bind(R"({"ID":"u","id":"l"})"));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  ASSERT_TRUE(bind(R"({"Id":"first"})"));  // no exact entry: the first that folds
  EXPECT_EQ(lower, "first");
  EXPECT_EQ(upper, "u");
  EXPECT_FALSE(bind(R"({"id":1})"));
  EXPECT_FALSE(bind(R"({"id":"x"} x)"));
}

TEST(DecodeContainers, MapsAndListsOfRecords) {
  std::map<std::string, std::int64_t> m{{"old", 1}};
  // Members are merged into the map: "old" survives, and the repeated "a" ends as 3. Only null
  // empties it, as checked below.
  ASSERT_TRUE(Decode(V(R"({"a":1,"b":2,"a":3})"), &m));
  EXPECT_EQ(m, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}, {"old", 1}}));
  EXPECT_FALSE(Decode(V(R"({"a":"x"})"), &m));
  ASSERT_TRUE(Decode(V("null"), &m));
  EXPECT_TRUE(m.empty());

  std::vector<Pairing> list;
  // A null element still takes a place in the list, as a record with default members, so the
  // indexes keep matching the document.
  ASSERT_TRUE(Decode(V(R"([{"token":"a"},null,{"name":"n"}])"), &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].token, "a");
  EXPECT_EQ(list[1].token, "");
  EXPECT_EQ(list[2].name, "n");
  EXPECT_FALSE(Decode(V(R"([{"token":"a"},{"token":1}])"), &list));
  EXPECT_EQ(list.size(), 3u);  // a failed read leaves the list as it was
}

struct Inner {
  std::string a;
  std::vector<std::int64_t> n;
};

void Bind(Fields& f, Inner* r) { f.Add("a", &r->a).Add("n", &r->n); }

TEST(DecodeContainers, RepeatsDecodeOverRecordsAndMapsAndReplaceLists) {
  std::optional<Inner> o;
  ASSERT_TRUE(Decode(V(R"({"a":"x","n":[1,2]})"), &o));
  // Member a is absent here and keeps "x", while n becomes {3} and not {1, 2, 3}: records are
  // decoded over, lists are replaced.
  ASSERT_TRUE(Decode(V(R"({"n":[3]})"), &o));  // over the earlier value
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->a, "x");
  EXPECT_EQ(o->n, (std::vector<std::int64_t>{3}));
  ASSERT_TRUE(Decode(V("null"), &o));
  EXPECT_FALSE(o.has_value());

  std::map<std::string, Inner> m;
  // The second "k" is decoded over the first even with "j" in between, so a stays "x" while n is
  // replaced by {2, 3}.
  ASSERT_TRUE(Decode(V(R"({"k":{"a":"x","n":[1]},"j":{},"k":{"n":[2,3]}})"), &m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("k").a, "x");
  EXPECT_EQ(m.at("k").n, (std::vector<std::int64_t>{2, 3}));
}

// A map of its own that hands out its earlier values to be decoded over.
struct Ordered {
  using mapped_type = Inner;
  // Kept in order of first insertion, which lets the test check positions as well as values.
  std::vector<std::pair<std::string, Inner>> members;
  // Counts the calls to put, including those that overwrite, so it can exceed the number of
  // members.
  int puts = 0;

  void clear() { members.clear(); }
  // Returns null when the name is absent. The pointer leads into the vector, so a put that adds a
  // member may invalidate it.
  Inner* find(std::string_view name) {
    for (auto& [n, v] : members) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  // Replaces the whole value, in place so that the member keeps its position. Nothing is merged
  // here: fields of an earlier value survive only if the caller decoded over them before handing v
  // in.
  void put(std::string_view name, Inner&& v) {
    ++puts;
    if (Inner* earlier = find(name)) {
      *earlier = std::move(v);
    } else {
      members.emplace_back(std::string(name), std::move(v));
    }
  }
};

TEST(DecodeContainers, MapsOfTheirOwnDecodeOverTheEarlierValue) {
  Ordered m;
  ASSERT_TRUE(Decode(V(R"({"k":{"a":"x","n":[1]},"j":{"a":"y"},"k":{"n":[2]},"j":null})"), &m));
  // One put for each member of the text: k, j, k again and j again, the null included.
  EXPECT_EQ(m.puts, 4);
  ASSERT_EQ(m.members.size(), 2u);
  EXPECT_EQ(m.members[0].first, "k");
  EXPECT_EQ(m.members[0].second.a, "x");
  EXPECT_EQ(m.members[0].second.n, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(m.members[1].first, "j");
  EXPECT_EQ(m.members[1].second.a, "y");  // null leaves a record as it was
  ASSERT_TRUE(Decode(V("null"), &m));
  EXPECT_TRUE(m.members.empty());
}

TEST(DecodeContainers, FirstKeepsSomeAndCountsAll) {
  First<Inner, 2> first;
  // The list keeps two items but total counts all four elements, null among them. The unknown
  // member x is skipped as in any record.
  ASSERT_TRUE(Decode(V(R"([{"a":"1"},{"a":"2"},null,{"a":"4","x":[]}])"), &first));
  EXPECT_EQ(first.total, 4u);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[1].a, "2");
  // Elements past the first still have to fit.
  EXPECT_FALSE(Decode(V(R"([{"a":"1"},{"a":"2"},{"a":3}])"), &first));

  Count count;
  // Only direct elements count: [[]] and {"k":{}} are one each, which makes five.
  ASSERT_TRUE(Decode(V(R"([1,"a",null,[[]],{"k":{}}])"), &count));
  EXPECT_EQ(count.n, 5u);
  ASSERT_TRUE(Decode(V("null"), &count));
  EXPECT_EQ(count.n, 0u);
  EXPECT_FALSE(Decode(V("{}"), &count));
}

struct Pair {
  Lenient<std::string> name;
  Lenient<Inner> inner;
};

// Position 1 has no target and is skipped, so its value may be of any type.
void Bind(Elements& e, Pair* r) { e.At(0, &r->name).At(2, &r->inner); }

TEST(DecodeContainers, LenientValuesFailAlone) {
  // Lenient stands at two levels: around each pair and around each of its members. A misfit is
  // caught by the innermost one, so a bad member does not fail its pair.
  std::vector<Lenient<Pair>> list;
  const std::string text =
      R"([["a", 0, {"a":"x","n":[1]}],)"               // both fit
      R"([1, 0, {"a":"x","n":[1,"2",{"deep":[]}]}],)"  // neither: the rest is skipped
      R"(["b"],)"                                      // no third element
      R"({"not":"an array"},)"                         // the pair itself
      R"(null,)"
      R"(["c", [], {"n":null,"a":"y"}, "more"]])";
  ASSERT_TRUE(Decode(V(text), &list));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_TRUE(list[0].ok);
  EXPECT_EQ(list[0].value.name.value, "a");
  EXPECT_TRUE(list[0].value.inner.ok);
  EXPECT_EQ(list[0].value.inner.value.n, (std::vector<std::int64_t>{1}));

  // The pair is an array and therefore fits, although both of its members failed on their own.
  EXPECT_TRUE(list[1].ok);
  EXPECT_FALSE(list[1].value.name.ok);
  EXPECT_FALSE(list[1].value.inner.ok);

  // A missing third element is no failure: inner stays ok with default content, so ok does not
  // prove that the element was there.
  EXPECT_TRUE(list[2].ok);
  EXPECT_EQ(list[2].value.name.value, "b");
  EXPECT_TRUE(list[2].value.inner.ok);
  EXPECT_EQ(list[2].value.inner.value.a, "");

  EXPECT_FALSE(list[3].ok);
  EXPECT_TRUE(list[4].ok);
  EXPECT_EQ(list[4].value.name.value, "");

  EXPECT_TRUE(list[5].ok);
  EXPECT_EQ(list[5].value.inner.value.a, "y");

  // Syntax is never lenient.
  EXPECT_FALSE(Decode(V(R"([["a", 0, {"a":x}]])"), &list));
}

TEST(DecodeContainers, UnknownMembersAreSkippedWithinTheLimits) {
  Inner r;
  // The object is one level and the 9999 arrays bring it to exactly 10000, which is still allowed.
  // With 10000 arrays the last bracket is one too deep; it follows the 8 characters of the prefix,
  // so it stands at 8 + 9999 = 10007.
  std::string deep = R"({"a":"x","junk":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_FALSE(Unmarshal(deep, &r));
  EXPECT_EQ(r.a, "x");
  deep = R"({"junk":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(Unmarshal(deep, &r).Text(),
            "invalid JSON at offset 10007: nesting deeper than 10000 levels");
  std::string many = R"({"junk":[)";
  for (int i = 0; i < 2'000'000; ++i) many += "0,";
  many += R"(0],"a":"y"})";
  // The object and its array are two values, so 1999998 zeros still fit. The next zero goes past
  // the limit, at 9 + 2 * 1999998 = 4000005. Skipped values count like any others.
  EXPECT_EQ(Unmarshal(many, &r).Text(), "invalid JSON at offset 4000005: more than 2000000 values");
}

}  // namespace
}  // namespace velmora::json
