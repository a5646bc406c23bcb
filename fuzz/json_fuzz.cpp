// The JSON reader and writer: whatever reads is written back, and what is written
// reads again and writes the same bytes (the writer's form is a fixed point).

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "json/json.h"
#include "support.h"

namespace {

using velmora::json::Value;
using velmora::json::Writer;

void WriteValue(Writer& w, const Value& v) {
  switch (v.type) {
    case Value::Type::kNull:
      w.Null();
      break;
    case Value::Type::kBool:
      w.Bool(v.boolean);
      break;
    case Value::Type::kNumber:
      w.Double(std::strtod(v.text.c_str(), nullptr));
      break;
    case Value::Type::kString:
      w.String(v.text);
      break;
    case Value::Type::kArray:
      w.BeginArray();
      for (const Value& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case Value::Type::kObject:
      w.BeginObject();
      for (const auto& [key, member] : v.members) {
        w.Key(key);
        WriteValue(w, member);
      }
      w.EndObject();
      break;
  }
}

std::string Written(const Value& v) {
  Writer w;
  WriteValue(w, v);
  return w.take();
}

// Every typed decoding of every value, for the crashes they might hide.
void DecodeAll(const Value& v) {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::optional<std::int64_t> oi;
  std::vector<std::string> list;
  std::map<std::string, double> map;
  (void)velmora::json::Decode(v, &s);
  (void)velmora::json::Decode(v, &b);
  (void)velmora::json::Decode(v, &i);
  (void)velmora::json::Decode(v, &u);
  (void)velmora::json::Decode(v, &d);
  (void)velmora::json::Decode(v, &oi);
  (void)velmora::json::Decode(v, &list);
  (void)velmora::json::Decode(v, &map);
  for (const Value& item : v.items) DecodeAll(item);
  for (const auto& member : v.members) DecodeAll(member.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = velmora::json::Parse(text);
  if (!v) return 0;
  DecodeAll(*v);
  const std::string once = Written(*v);
  auto again = velmora::json::Parse(once);
  if (!again) velmora::fuzz::Violated("the writer's output doesn't read", again.error().text());
  // Bytes that aren't UTF-8 are written as the escape \ufffd and read back as
  // U+FFFD itself, which is written as it is: from the second writing on, the
  // form is fixed.
  const std::string twice = Written(*again);
  auto third = velmora::json::Parse(twice);
  if (!third) velmora::fuzz::Violated("the writer's output doesn't read", third.error().text());
  if (Written(*third) != twice)
    velmora::fuzz::Violated("writing what was written changed it", twice);
  return 0;
}
