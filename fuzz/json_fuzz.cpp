// The JSON reader and writer: whatever reads is written back, and what is written
// reads again and writes the same bytes (the writer's form is a fixed point).

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/sax.h"
#include "support.h"

namespace {

using velmora::json::Value;
using velmora::json::Writer;

// Writes every event it reads: the round trip of one text through the reader.
class Copy final : public velmora::json::Handler {
 public:
  void Null() override { w_.Null(); }
  void Bool(bool b) override { w_.Bool(b); }
  void Number(std::string_view literal) override {
    w_.Double(std::strtod(std::string(literal).c_str(), nullptr));
  }
  void String(std::string_view s) override { w_.String(s); }
  void StartObject() override { w_.BeginObject(); }
  void Key(std::string_view key) override { w_.Key(key); }
  void EndObject() override { w_.EndObject(); }
  void StartArray() override { w_.BeginArray(); }
  void EndArray() override { w_.EndArray(); }
  std::string Take() { return w_.Take(); }

 private:
  Writer w_;
};

// The text read and written again; nothing when it doesn't read.
std::optional<std::string> Rewritten(std::string_view text, velmora::Error* why) {
  Copy copy;
  velmora::Error err = velmora::json::Read(text, copy);
  if (err) {
    *why = err;
    return std::nullopt;
  }
  return copy.Take();
}

// Every typed decoding of the whole value, for the crashes they might hide.
void DecodeAll(std::string_view text) {
  const Value v{text};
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmora::Error why;
  std::optional<std::string> once = Rewritten(text, &why);
  if (!once) return 0;
  DecodeAll(text);
  std::optional<std::string> twice = Rewritten(*once, &why);
  if (!twice) velmora::fuzz::Violated("the writer's output doesn't read", why.Text());
  // Bytes that aren't UTF-8 are written as the escape \ufffd and read back as
  // U+FFFD itself, which is written as it is: from the second writing on, the
  // form is fixed.
  std::optional<std::string> third = Rewritten(*twice, &why);
  if (!third) velmora::fuzz::Violated("the writer's output doesn't read", why.Text());
  if (*third != *twice) velmora::fuzz::Violated("writing what was written changed it", *twice);
  return 0;
}
