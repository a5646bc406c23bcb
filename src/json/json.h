#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::json {

// ---- Writing -------------------------------------------------------------------
// The JSON form the agent sends: no white space, HTML-safe string escapes
// (\u003c \u003e \u0026, \u2028 \u2029), U+FFFD for bytes that are not valid
// UTF-8, shortest round-trip numbers in plain notation from 1e-6 to below 1e21.

// Appends s as a JSON string (quotes included).
void AppendString(std::string& out, std::string_view s);
// Appends a finite double; whole values carry no fraction (100, 12.5, 1e+21, 1e-7).
// Not-a-number and infinities have no JSON form: they are written as null.
void AppendNumber(std::string& out, double v);

// A streaming writer that places the commas and colons itself.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);  // inside an object, before each value
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Optional values: null when absent.
  Writer& OptString(const std::optional<std::string>& s);
  Writer& OptInt(const std::optional<std::int64_t>& v);
  Writer& OptUint(const std::optional<std::uint64_t>& v);
  Writer& OptDouble(const std::optional<double>& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// ---- Reading -------------------------------------------------------------------
// A small document tree built with RapidJSON's SAX reader (no encoding check, so
// invalid UTF-8 is accepted). Numbers keep their literal text, so that an integer
// field can refuse 30.5 or 1e3.
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;                                    // string contents, or the number's literal
  std::vector<Value> items;                            // array elements
  std::vector<std::pair<std::string, Value>> members;  // object members, in order, duplicates kept

  // Declared here and defaulted below, where Value is complete: clang with
  // libstdc++ would otherwise instantiate the pair of members while it is not.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool is_null() const { return type == Type::kNull; }
};
inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Parses exactly one JSON value with only white space around it. Nesting deeper
// than 10,000 levels is refused, and so is a text of more than 2,000,000 values
// (every scalar, array and object counts one), which bounds the tree's memory.
// An escape of an unpaired UTF-16 surrogate reads as U+FFFD. A number too large
// for a double keeps its literal like any other; decoding it into a number fails.
[[nodiscard]] Result<Value> Parse(std::string_view text);

// Says whether a parse keeps an object member: path names the members that lead
// from the root to the object (arrays add no name), key is the member's own name.
// A member that is refused is read but builds nothing and counts no values, so a
// caller can drop what its record would ignore anyway. It is a plain test of its
// arguments: a text that has to be read twice asks it about a member twice.
using KeyFilter = std::function<bool(std::span<const std::string> path, std::string_view key)>;

// Parse, keeping only the members that keep accepts (all of them when it is empty).
[[nodiscard]] Result<Value> Parse(std::string_view text, const KeyFilter& keep);

// Decoding: each returns false when the value has the wrong JSON type for the
// target (the whole read then fails). null leaves a plain target as it was and
// makes an optional target absent; null into a list or map empties it.
bool Decode(const Value& v, std::string* out);
bool Decode(const Value& v, bool* out);
bool Decode(const Value& v, std::int64_t* out);   // integer literal only, in range
bool Decode(const Value& v, std::uint64_t* out);  // integer literal only, not negative, in range
bool Decode(const Value& v, double* out);
bool Decode(const Value& v, Value* out);  // raw: any value, kept for later decoding

template <class T>
bool Decode(const Value& v, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  T t{};
  if (out->has_value()) t = **out;
  if (!Decode(v, &t)) return false;
  *out = std::move(t);
  return true;
}

template <class T>
bool Decode(const Value& v, std::vector<T>* out) {
  if (v.is_null()) {
    out->clear();
    return true;
  }
  if (v.type != Value::Type::kArray) return false;
  std::vector<T> list(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (!Decode(v.items[i], &list[i])) return false;
  }
  *out = std::move(list);
  return true;
}

// An object read as a map: every member becomes an entry; a repeated name takes
// its last value.
template <class T>
bool Decode(const Value& v, std::map<std::string, T>* out) {
  if (v.is_null()) {
    out->clear();
    return true;
  }
  if (v.type != Value::Type::kObject) return false;
  for (const auto& [name, member] : v.members) {
    T t{};
    if (auto it = out->find(name); it != out->end()) t = it->second;
    if (!Decode(member, &t)) return false;
    (*out)[name] = std::move(t);
  }
  return true;
}

namespace detail {
// Outside Fields, so that the call finds the Decode overloads (also those of the
// caller's records, by argument-dependent lookup) rather than Fields::Decode.
template <class T>
bool DecodeField(const Value& v, T* target) {
  return Decode(v, target);
}
}  // namespace detail

// Declarative binding of an object's members to fields:
//
//   bool Decode(const json::Value& v, PairResponse* r) {
//     return json::Fields().Add("token", &r->Token).Add("name", &r->Name).Decode(v);
//   }
//
// Member names match keys without regard to ASCII letter case; unknown members
// are ignored; members are applied in document order, so a repeated key takes its
// last value; a lone null is an object without members.
class Fields {
 public:
  template <class T>
  Fields& Add(std::string_view key, T* target) {
    entries_.push_back({key, [target](const Value& v) { return detail::DecodeField(v, target); }});
    return *this;
  }
  [[nodiscard]] bool Decode(const Value& v) const;

 private:
  struct Entry {
    std::string_view key;
    std::function<bool(const Value&)> decode;
  };
  std::vector<Entry> entries_;
};

// Parses text and decodes it into *out with the Decode overload for T. The error
// says what was wrong ("…at offset N", or that a value has the wrong type).
template <class T>
[[nodiscard]] Error Unmarshal(std::string_view text, T* out) {
  auto v = Parse(text);
  if (!v) return v.error();
  if (!Decode(*v, out)) return Error("json: a value has the wrong type");
  return {};
}

}  // namespace velmora::json
