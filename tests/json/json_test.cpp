/*
 * Checks the exact bytes that the JSON output side produces. AppendString and AppendNumber are
 * tested alone through small wrappers, then Writer is driven through one nested document that uses
 * the same string and number forms. Writer calls return something that can be chained and also
 * work as separate statements on one object, with Take called last to obtain the text.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

// Starts from an empty string because AppendString adds to what is already there.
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
  // Plain notation runs from 1e-6 up to but not including 1e21. Outside it the exponent has a sign
  // only where written as e+ or e-, with no padding zero. NaN and the infinities have no JSON form
  // and become null.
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
  // An object as an array element takes no key, and the comma before the next array must come from
  // the state left by EndObject.
  w.BeginObject().Key("a").Null().EndObject();
  w.BeginArray().EndArray();
  w.EndArray();
  w.Key("b").Bool(true);
  w.Key("<k>").String("x");
  w.Key("s").OptString(std::nullopt);
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  w.Key("i").OptInt(std::int64_t{-9223372036854775807 - 1});
  w.Key("u").OptUint(std::nullopt);
  w.Key("d").OptDouble(std::nan(""));
  w.Key("d2").OptDouble(2.0);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"v":1,"list":[-2,18446744073709551615,0.5],"empty":[],"o":{},)"
                      R"("nested":[{"a":null},[]],"b":true,"\u003ck\u003e":"x","s":null,)"
                      R"("i":-9223372036854775808,"u":null,"d":null,"d2":2})");
  EXPECT_EQ(Writer().Int(7).Take(), "7");
}

}  // namespace
}  // namespace velmora::json
