#pragma once

// The JSON writer; reading is the streaming binding of json/bind.h, included
// here so that one header serves both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/bind.h"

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

  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace velmora::json
