#include "json/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/number.h"
#include "base/text.h"

namespace velmora::json {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::size_t kMaxDepth = 10000;
// About twice the values of the largest real answers (a 16 MiB ComfyUI history
// holds under a million), so that junk made of tiny values can't take gigabytes.
constexpr std::size_t kMaxValues = 2'000'000;

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(cp >> shift) & 0xF];
}

}  // namespace

// ---- Writing -------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  const auto flush = [&](std::size_t upto) { out.append(s.substr(start, upto - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        default:
          break;
      }
      if (esc != nullptr) {
        flush(i);
        out += esc;
        start = ++i;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        flush(i);
        AppendUnicodeEscape(out, b);
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid JSON, but they end lines in JavaScript sources.
      flush(i);
      AppendUnicodeEscape(out, r.cp);
      start = i += r.len;
    } else {
      i += r.len;
    }
  }
  flush(s.size());
  out += '"';
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Plain notation is laid out from the shortest digits, so a large whole number
  // ends in zeros (123456789012345680000), not in the exact binary value's digits.
  const number::Decimal d = number::Shortest(v);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // One-digit exponents without a leading zero ("1e-7"), as JavaScript writes them.
    number::AppendExponent(out, d, 1);
  } else {
    number::AppendPlain(out, d);
  }
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  first_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  first_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  Separate();
  AppendNumber(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::OptString(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
Writer& Writer::OptInt(const std::optional<std::int64_t>& v) { return v ? Int(*v) : Null(); }
Writer& Writer::OptUint(const std::optional<std::uint64_t>& v) { return v ? Uint(*v) : Null(); }
Writer& Writer::OptDouble(const std::optional<double>& v) { return v ? Double(*v) : Null(); }

// ---- Reading -------------------------------------------------------------------

namespace {

// The builder finds where a value began from the stream's position while the
// handler runs, which holds because the reader works on this stream itself rather
// than on a copy of it.
static_assert(rapidjson::StreamTraits<rapidjson::MemoryStream>::copyOptimization == 0);

// Builds the tree from RapidJSON's events. Open containers live on an explicit
// stack and move into their parent when they close, so no pointer into a growing
// vector is ever kept.
class TreeBuilder {
 public:
  // text is what the reader reads through in; source is the caller's text, whose
  // literals at the offsets in big_numbers the reader saw as stand-ins.
  TreeBuilder(std::string_view text, const rapidjson::MemoryStream& in, std::string_view source,
              std::span<const std::size_t> big_numbers, const KeyFilter& keep)
      : text_(text), in_(in), source_(source), big_numbers_(big_numbers), keep_(keep) {}

  bool Null() {
    if (Skipped()) return true;
    if (!Counted()) return Over(in_.Tell() - 4);
    return Add(Value{});
  }
  bool Bool(bool b) {
    if (Skipped()) return true;
    if (!Counted()) return Over(in_.Tell() - (b ? 4 : 5));
    Value v;
    v.type = Value::Type::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  // Numbers arrive as their literal text (kParseNumbersAsStringsFlag).
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const std::size_t start = in_.Tell() - len;
    // Checked before skipping, so that the stand-ins of dropped members are passed too.
    if (next_big_ < big_numbers_.size() && big_numbers_[next_big_] == start) {
      s = source_.data() + start;
      ++next_big_;
    }
    if (Skipped()) return true;
    if (!Counted()) return Over(start);
    return Add(Scalar(Value::Type::kNumber, s, len));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (Skipped()) return true;
    if (!Counted()) return Over(StringStart(in_.Tell()));
    return Add(Scalar(Value::Type::kString, s, len));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (skip_depth_ > 0) return true;
    const std::string_view key(s, len);
    if (keep_ && !keep_(path_, key)) {
      skip_next_ = true;
      return true;
    }
    open_.back().key.assign(key);
    return true;
  }
  bool StartObject() { return Open(Value::Type::kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Type::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  // Unused with kParseNumbersAsStringsFlag, but the reader's interface names them.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool too_deep() const { return too_deep_; }
  // Where the value that went past kMaxValues began, when one did.
  std::optional<std::size_t> over_at() const { return over_at_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;  // the name of the member whose value comes next
  };

  static Value Scalar(Value::Type type, const char* s, rapidjson::SizeType len) {
    Value v;
    v.type = type;
    v.text.assign(s, len);
    return v;
  }

  // True for a scalar that belongs to a dropped member (and then passes it).
  bool Skipped() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }

  bool Counted() { return ++values_ <= kMaxValues; }

  bool Over(std::size_t start) {
    over_at_ = start;
    return false;
  }

  // The opening quote of the string whose closing quote is just before end: the
  // nearest quote before it that no odd run of backslashes escapes.
  std::size_t StringStart(std::size_t end) const {
    std::size_t i = end - 1;
    while (i > 0) {
      --i;
      if (text_[i] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < i && text_[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return 0;
  }

  bool Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = open_.back();
    if (top.value.type == Value::Type::kArray) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  bool Open(Value::Type type) {
    if (open_.size() + skip_depth_ >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    if (!Counted()) return Over(in_.Tell());
    // A container that is a member's value lends its name to the path while open.
    if (!open_.empty() && open_.back().value.type == Value::Type::kObject) {
      path_.push_back(std::move(open_.back().key));
    }
    open_.emplace_back();
    open_.back().value.type = type;
    return true;
  }

  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Value v = std::move(open_.back().value);
    open_.pop_back();
    if (!open_.empty() && open_.back().value.type == Value::Type::kObject) {
      open_.back().key = std::move(path_.back());
      path_.pop_back();
    }
    return Add(std::move(v));
  }

  std::string_view text_;
  const rapidjson::MemoryStream& in_;
  std::string_view source_;
  std::span<const std::size_t> big_numbers_;
  std::size_t next_big_ = 0;
  const KeyFilter& keep_;

  std::vector<Frame> open_;
  std::vector<std::string> path_;  // names of the open containers that are members
  Value root_;
  std::size_t values_ = 0;
  bool skip_next_ = false;      // the next value belongs to a dropped member
  std::size_t skip_depth_ = 0;  // containers open inside a dropped member
  bool too_deep_ = false;
  std::optional<std::size_t> over_at_;
};

std::string AtOffset(std::size_t offset, std::string_view what) {
  std::string s = "invalid JSON at offset ";
  s += std::to_string(offset);
  s += ": ";
  s += what;
  return s;
}

bool IsIntegerLiteral(const std::string& s) { return s.find_first_of(".eE") == std::string::npos; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of four hex digits at s[i], or -1.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = 0;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// A cheap look for "\uD800" to "\uDFFF" (any case) anywhere: most texts have none
// and so need no rewriting.
bool MayHoldSurrogateEscape(std::string_view s) {
  for (std::size_t at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 2)) {
    if (at + 3 >= s.size()) return false;
    const char d = s[at + 2];
    const char x = s[at + 3];
    if ((d == 'd' || d == 'D') &&
        (x == '8' || x == '9' || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F'))) {
      return true;
    }
  }
  return false;
}

// The end of the JSON number that starts at s[i], or i when none does.
std::size_t NumberEnd(std::string_view s, std::size_t i, std::size_t* int_digits,
                      std::size_t* exponent) {
  const std::size_t n = s.size();
  std::size_t j = i;
  if (j < n && s[j] == '-') ++j;
  const std::size_t digits_from = j;
  if (j < n && s[j] == '0') {
    ++j;
  } else if (j < n && s[j] >= '1' && s[j] <= '9') {
    while (j < n && IsDigit(s[j])) ++j;
  } else {
    return i;
  }
  *int_digits = j - digits_from;
  if (j + 1 < n && s[j] == '.' && IsDigit(s[j + 1])) {
    j += 2;
    while (j < n && IsDigit(s[j])) ++j;
  }
  *exponent = 0;
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    bool negative = false;
    if (k < n && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
    if (k < n && IsDigit(s[k])) {
      std::size_t x = 0;
      for (; k < n && IsDigit(s[k]); ++k)
        x = std::min<std::size_t>(x * 10 + static_cast<std::size_t>(s[k] - '0'), 100000);
      if (!negative) *exponent = x;
      j = k;
    }
  }
  return j;
}

// The text as RapidJSON can read it, at the same length so that offsets stay right.
struct Prepared {
  std::string text;
  std::vector<std::size_t> big_numbers;  // offsets of the literals replaced by a stand-in
};

// RapidJSON refuses an escaped high surrogate without its low half, and stores a
// lone low one as bytes that are not UTF-8; both become \uFFFD here. It also
// refuses a number whose integer part or positive exponent passes about 308
// digits, even when it hands numbers over as text: such a literal becomes a
// stand-in of the same length (0e000…) and the builder puts the original back.
Prepared Prepare(std::string_view source) {
  Prepared p{std::string(source), {}};
  std::string& t = p.text;
  const std::size_t n = t.size();
  const auto is_high = [](int cp) { return cp >= 0xD800 && cp <= 0xDBFF; };
  const auto is_low = [](int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; };
  for (std::size_t i = 0; i < n;) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < n && t[i] != '"';) {
        if (t[i] != '\\') {
          ++i;
          continue;
        }
        if (i + 1 >= n || t[i + 1] != 'u') {
          i += 2;  // any other escape, \\ and \" among them
          continue;
        }
        const int cp = Hex4(t, i + 2);
        if (cp < 0) {
          i += 2;  // refused by the reader at this very place
          continue;
        }
        if (is_high(cp) && i + 7 < n && t[i + 6] == '\\' && t[i + 7] == 'u' &&
            is_low(Hex4(t, i + 8))) {
          i += 12;  // a proper pair
          continue;
        }
        if (is_high(cp) || is_low(cp)) t.replace(i + 2, 4, "FFFD");
        i += 6;
      }
      ++i;  // the closing quote
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      std::size_t int_digits = 0;
      std::size_t exponent = 0;
      const std::size_t end = NumberEnd(t, i, &int_digits, &exponent);
      if (end == i) {
        ++i;
        continue;
      }
      if (int_digits > 300 || exponent > 300) {
        t[i] = '0';
        t[i + 1] = 'e';
        std::fill(t.begin() + static_cast<std::ptrdiff_t>(i + 2),
                  t.begin() + static_cast<std::ptrdiff_t>(end), '0');
        p.big_numbers.push_back(i);
      }
      i = end;
      continue;
    }
    ++i;
  }
  return p;
}

struct Attempt {
  Result<Value> value;
  bool number_too_big = false;
};

Attempt ParseAs(std::string_view text, std::string_view source,
                std::span<const std::size_t> big_numbers, const KeyFilter& keep) {
  // Iterative parsing keeps deep nesting off the machine stack; encoding is not
  // validated, so texts with invalid UTF-8 come through as they are.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder(text, in, source, big_numbers, keep);
  const rapidjson::ParseResult ok = reader.Parse<kFlags>(in, builder);
  if (!ok) {
    if (builder.too_deep()) {
      return {Fail(AtOffset(ok.Offset(), "nesting deeper than 10000 levels")), false};
    }
    if (auto at = builder.over_at()) {
      return {Fail(AtOffset(*at, "more than " + std::to_string(kMaxValues) + " values")), false};
    }
    return {Fail(AtOffset(ok.Offset(), rapidjson::GetParseError_En(ok.Code()))),
            ok.Code() == rapidjson::kParseErrorNumberTooBig};
  }
  // The memory stream reads a NUL byte as its end, so the reader stops at one
  // without complaint: anything left after it is trailing content.
  if (in.Tell() != text.size()) {
    return {Fail(AtOffset(in.Tell(), rapidjson::GetParseError_En(
                                         rapidjson::kParseErrorDocumentRootNotSingular))),
            false};
  }
  return {builder.take(), false};
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Parse(text, KeyFilter()); }

Result<Value> Parse(std::string_view text, const KeyFilter& keep) {
  // Texts go to the reader as they are unless they need rewriting: one with a
  // surrogate escape is rewritten at once, one with a huge number only when the
  // reader has refused it.
  if (!MayHoldSurrogateEscape(text)) {
    Attempt first = ParseAs(text, text, {}, keep);
    if (!first.number_too_big) return std::move(first.value);
  }
  const Prepared p = Prepare(text);
  return std::move(ParseAs(p.text, text, p.big_numbers, keep).value);
}

bool Decode(const Value& v, std::string* out) {
  if (v.is_null()) return true;
  if (v.type != Value::Type::kString) return false;
  *out = v.text;
  return true;
}

bool Decode(const Value& v, bool* out) {
  if (v.is_null()) return true;
  if (v.type != Value::Type::kBool) return false;
  *out = v.boolean;
  return true;
}

bool Decode(const Value& v, std::int64_t* out) {
  if (v.is_null()) return true;
  if (v.type != Value::Type::kNumber || !IsIntegerLiteral(v.text)) return false;
  std::int64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto r = std::from_chars(v.text.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *out = n;
  return true;
}

bool Decode(const Value& v, std::uint64_t* out) {
  if (v.is_null()) return true;
  if (v.type != Value::Type::kNumber || !IsIntegerLiteral(v.text)) return false;
  if (!v.text.empty() && v.text[0] == '-') return false;
  std::uint64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto r = std::from_chars(v.text.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *out = n;
  return true;
}

bool Decode(const Value& v, double* out) {
  if (v.is_null()) return true;
  if (v.type != Value::Type::kNumber) return false;
  const std::optional<double> d = number::Read(v.text);
  if (!d) return false;
  *out = *d;
  return true;
}

bool Decode(const Value& v, Value* out) {
  *out = v;
  return true;
}

bool Fields::Decode(const Value& v) const {
  if (v.is_null()) return true;
  if (v.type != Value::Type::kObject) return false;
  for (const auto& [name, member] : v.members) {
    const Entry* match = nullptr;
    for (const Entry& e : entries_) {
      if (e.key == name) {
        match = &e;
        break;
      }
      if (match == nullptr && text::EqualFoldAscii(e.key, name)) match = &e;
    }
    if (match != nullptr && !match->decode(member)) return false;
  }
  return true;
}

}  // namespace velmora::json
