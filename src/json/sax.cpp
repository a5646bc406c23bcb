#include "json/sax.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace velmora::json {

namespace {

// Values between two looks at the context: a look is a lock and a clock read,
// and this many values take well under a millisecond.
constexpr std::size_t kCheckEvery = 4096;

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

bool IsHigh(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLow(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// A stretch of the text that the reader is shown differently, at the same length
// so that offsets stay right. RapidJSON refuses an escaped high surrogate
// without its low half and stores a lone low one as bytes that are not UTF-8:
// the four hex digits of either read as FFFD. It also refuses a number whose
// integer part or positive exponent passes about 308 digits, even when it hands
// numbers over as text: such a literal reads as a stand-in 0e000… and the
// handler gets the original. A surrogate's digits begin with d or D, a number
// with a digit or a minus, which tells the two apart.
struct Patch {
  std::uint32_t from;
  std::uint32_t to;
};

bool IsNumberPatch(std::string_view text, const Patch& p) {
  const char c = text[p.from];
  return c != 'd' && c != 'D';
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
      for (; k < n && IsDigit(s[k]); ++k) {
        x = std::min<std::size_t>(x * 10 + static_cast<std::size_t>(s[k] - '0'), 100000);
      }
      if (!negative) *exponent = x;
      j = k;
    }
  }
  return j;
}

// The first '"' or '\\' in t from i on, or t.size(): eight bytes at a time, as
// most of a text is inside strings.
std::size_t QuoteOrBackslash(std::string_view t, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::size_t n = t.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, t.data() + i, 8);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // The high bit of each byte that is zero (a borrow can only mark bytes after
    // the first zero one, so the first mark is right).
    const std::uint64_t m = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs;
    if (m != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
      } else {
        return i + static_cast<std::size_t>(std::countl_zero(m) / 8);
      }
    }
  }
  while (i < n && t[i] != '"' && t[i] != '\\') ++i;
  return i;
}

// The bytes outside strings that FindPatches must look at: a string's quote and
// a number's first character. The rest (white space, brackets, literals) it steps
// over with one look-up each.
constexpr auto kStarts = [] {
  std::array<bool, 256> a{};
  a['"'] = a['-'] = true;
  for (char c = '0'; c <= '9'; ++c) a[static_cast<unsigned char>(c)] = true;
  return a;
}();

// One pass over the text that finds what the reader must be shown differently.
// Real answers need nothing, so this allocates nothing for them.
std::vector<Patch> FindPatches(std::string_view t) {
  std::vector<Patch> out;
  const std::size_t n = t.size();
  const auto add = [&out](std::size_t from, std::size_t to) {
    out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
  };
  for (std::size_t i = 0; i < n;) {
    while (i < n && !kStarts[static_cast<unsigned char>(t[i])]) ++i;
    if (i == n) break;
    const char c = t[i];
    if (c == '"') {
      for (++i; (i = QuoteOrBackslash(t, i)) < n;) {
        if (t[i] == '"') break;
        if (i + 1 >= n || t[i + 1] != 'u') {
          i += 2;  // any other escape, \\ and \" among them
          continue;
        }
        const int cp = Hex4(t, i + 2);
        if (cp < 0) {
          i += 2;  // refused by the reader at this very place
          continue;
        }
        if (IsHigh(cp) && i + 7 < n && t[i + 6] == '\\' && t[i + 7] == 'u' &&
            IsLow(Hex4(t, i + 8))) {
          i += 12;  // a proper pair
          continue;
        }
        if (IsHigh(cp) || IsLow(cp)) add(i + 2, i + 6);
        i += 6;
      }
      ++i;  // the closing quote
      continue;
    }
    {
      std::size_t int_digits = 0;
      std::size_t exponent = 0;
      const std::size_t end = NumberEnd(t, i, &int_digits, &exponent);
      if (end == i) {
        ++i;
        continue;
      }
      if (int_digits > 300 || exponent > 300) add(i, end);
      i = end;
    }
  }
  return out;
}

// RapidJSON's input: the text with the patches applied as it is read. Outside
// the patches a read is one comparison more than a plain memory stream's.
class PatchedStream {
 public:
  using Ch = char;

  PatchedStream(std::string_view text, std::span<const Patch> patches)
      : begin_(text.data()),
        cur_(text.data()),
        end_(text.data() + text.size()),
        text_(text),
        patches_(patches) {
    Settle();
  }

  Ch Peek() const { return cur_ < plain_until_ ? *cur_ : PeekSlow(); }
  // Patches lie inside strings and numbers, never over white space, so the plain
  // bytes can be skipped directly.
  void SkipSpace() {
    while (cur_ < plain_until_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t'))
      ++cur_;
  }
  Ch Take() { return cur_ < plain_until_ ? *cur_++ : TakeSlow(); }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }

  // A read-only stream: RapidJSON's stream concept names these.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  // The patch that cur_ is in or before, and how far reads are plain from here.
  void Settle() {
    const std::size_t at = Tell();
    while (next_ < patches_.size() && patches_[next_].to <= at) ++next_;
    plain_until_ = end_;
    if (next_ < patches_.size()) {
      const char* from = begin_ + patches_[next_].from;
      plain_until_ = from > cur_ ? from : cur_;
    }
  }

  Ch TakeSlow() {
    const Ch c = PeekSlow();
    if (cur_ < end_) {
      ++cur_;
      Settle();
    }
    return c;
  }

  Ch PeekSlow() const {
    if (cur_ >= end_) return '\0';
    const Patch& p = patches_[next_];
    const std::size_t at = Tell();
    if (at < p.from || at >= p.to) return *cur_;
    if (!IsNumberPatch(text_, p)) return "FFFD"[at - p.from];
    return at == p.from ? '0' : at == p.from + 1 ? 'e' : '0';
  }

  const char* begin_;
  const char* cur_;
  const char* end_;
  const char* plain_until_ = nullptr;
  std::string_view text_;
  std::span<const Patch> patches_;
  std::size_t next_ = 0;
};

}  // namespace
}  // namespace velmora::json

// RapidJSON skips white space through this for every token: a loop over the bytes
// rather than a Peek and a Take each.
template <>
inline void rapidjson::SkipWhitespace(velmora::json::PatchedStream& is) {
  is.SkipSpace();
}

namespace velmora::json {
namespace {

// The reader works on the stream itself rather than on a copy of it, so the
// adapter can tell positions as the events come.
static_assert(rapidjson::StreamTraits<PatchedStream>::copyOptimization == 0);

enum class Stop { kNone, kTooDeep, kTooMany, kCanceled };

// Takes RapidJSON's events to the handler, counting values and levels on the way.
class Adapter final {
 public:
  Adapter(std::string_view text, const PatchedStream& in, std::span<const Patch> patches,
          Handler& h, const Context& ctx)
      : text_(text), in_(in), patches_(patches), h_(h), ctx_(ctx) {}

  // RapidJSON's handler concept.
  bool Null() {
    if (!Counted(in_.Tell() - 4)) return false;
    h_.Null();
    return true;
  }
  bool Bool(bool b) {
    if (!Counted(in_.Tell() - (b ? 4 : 5))) return false;
    h_.Bool(b);
    return true;
  }
  // Numbers arrive as their literal text (kParseNumbersAsStringsFlag).
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    const std::size_t start = in_.Tell() - len;
    while (next_patch_ < patches_.size() && patches_[next_patch_].from < start) ++next_patch_;
    if (next_patch_ < patches_.size() && patches_[next_patch_].from == start) {
      s = text_.data() + start;  // the original of a stand-in
    }
    if (!Counted(start)) return false;
    h_.Number(std::string_view(s, len));
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!Counted(kAString)) return false;
    h_.String(std::string_view(s, len));
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    h_.Key(std::string_view(s, len));
    return true;
  }
  bool StartObject() {
    if (!Opened()) return false;
    h_.StartObject();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    h_.EndObject();
    return true;
  }
  bool StartArray() {
    if (!Opened()) return false;
    h_.StartArray();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    h_.EndArray();
    return true;
  }
  // Unused with kParseNumbersAsStringsFlag, but the reader's interface names them.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  Stop StopReason() const { return stop_; }
  std::size_t StopAt() const { return stop_at_; }

 private:
  // Stands for "a string's start", found only when asked for.
  static constexpr std::size_t kAString = std::numeric_limits<std::size_t>::max();

  bool Counted(std::size_t start) {
    if (++values_ > kMaxValues) {
      stop_ = Stop::kTooMany;
      stop_at_ = start == kAString ? StringStart(in_.Tell()) : start;
      return false;
    }
    if (values_ % kCheckEvery == 0 && ctx_.Done()) {
      stop_ = Stop::kCanceled;
      return false;
    }
    return true;
  }

  bool Opened() {
    if (depth_ >= kMaxDepth) {
      stop_ = Stop::kTooDeep;
      stop_at_ = in_.Tell();
      return false;
    }
    if (!Counted(in_.Tell())) return false;
    ++depth_;
    return true;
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

  std::string_view text_;
  const PatchedStream& in_;
  std::span<const Patch> patches_;
  std::size_t next_patch_ = 0;
  Handler& h_;
  const Context& ctx_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  Stop stop_ = Stop::kNone;
  std::size_t stop_at_ = 0;
};

Error AtOffset(std::size_t offset, std::string_view what) {
  std::string s = "invalid JSON at offset ";
  s += std::to_string(offset);
  s += ": ";
  s += what;
  return Error(std::move(s));
}

// The reader's complaint in the project's own words; text and offset tell a
// bad escape from a control character, which RapidJSON names alike.
std::string_view Complaint(rapidjson::ParseErrorCode code, std::string_view text,
                           std::size_t offset) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "no value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "text after the value";
    case rapidjson::kParseErrorValueInvalid:
      return "not a value";
    case rapidjson::kParseErrorObjectMissName:
      return "missing a member name";
    case rapidjson::kParseErrorObjectMissColon:
      return "missing a colon after a member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "missing a comma or } after a member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "missing a comma or ] after an element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "bad hex digits in a \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "bad surrogate pair";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return offset < text.size() && text[offset] == '\\' ? "bad escape in a string"
                                                          : "control character in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "missing the closing quote of a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "bad UTF-8 in a string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number too big";
    case rapidjson::kParseErrorNumberMissFraction:
      return "missing the digits after a decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "missing the digits of an exponent";
    default:
      return "syntax error";
  }
}

}  // namespace

Error Read(std::string_view text, Handler& h, const Context& ctx) {
  // Patches hold 32-bit offsets; no answer the agent reads comes near this.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error("invalid JSON: a text of more than 4 GiB");
  }
  const std::vector<Patch> patches = FindPatches(text);
  PatchedStream in(text, patches);
  Adapter adapter(text, in, patches, h, ctx);
  // Iterative parsing keeps deep nesting off the machine stack; encoding is not
  // validated, so texts with invalid UTF-8 come through as they are.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::Reader reader;
  const rapidjson::ParseResult ok = reader.Parse<kFlags>(in, adapter);
  if (!ok) {
    switch (adapter.StopReason()) {
      case Stop::kTooDeep:
        return AtOffset(adapter.StopAt(),
                        "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      case Stop::kTooMany:
        return AtOffset(adapter.StopAt(), "more than " + std::to_string(kMaxValues) + " values");
      case Stop::kCanceled:
        return ctx.Err();
      case Stop::kNone:
        break;
    }
    return AtOffset(ok.Offset(), Complaint(ok.Code(), text, ok.Offset()));
  }
  // The stream reads a NUL byte as its end, so the reader stops at one without
  // complaint: anything left after it is trailing content.
  if (in.Tell() != text.size()) return AtOffset(in.Tell(), "text after the value");
  return {};
}

}  // namespace velmora::json
