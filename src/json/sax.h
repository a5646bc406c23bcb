#pragma once

// Reading JSON as a stream of events, with RapidJSON's SAX reader underneath:
// nothing is built, so the memory a text needs does not grow with the text.

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmora::json {

// The events of one JSON text, in document order. Strings and keys are the
// decoded bytes (escapes resolved, invalid UTF-8 passed on as it is) and hold
// only during the call; numbers come as their literal text.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Number(std::string_view literal) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void StartObject() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void EndObject() = 0;
  virtual void StartArray() = 0;
  virtual void EndArray() = 0;
};

// At most this deep, and at most this many values (every scalar, array and
// object counts one) in one text, so that junk can't take unbounded time.
inline constexpr std::size_t kMaxDepth = 10000;
inline constexpr std::size_t kMaxValues = 2'000'000;

// Reads text as exactly one JSON value with only white space around it and hands
// its events to h. Fails with "invalid JSON at offset N: …" for bad syntax,
// nesting deeper than kMaxDepth or more than kMaxValues values; events may have
// been delivered before the failure. An escape of an unpaired UTF-16 surrogate
// reads as U+FFFD; a number too large for a double is delivered like any other.
// ctx is looked at every few thousand values: once it has ended, the read stops
// with ctx.Err().
[[nodiscard]] Error Read(std::string_view text, Handler& h, const Context& ctx = {});

}  // namespace velmora::json
