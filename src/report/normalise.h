#pragma once

// The normalisers behind Report::Bound, visible to the package's tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::report::internal {

// 2^53: a double holds every integer up to here exactly, and so does the dashboard.
inline constexpr std::uint64_t kExactIntegerBound = 9007199254740992ULL;

// The text of an RFC 3339 date-time from outside, rewritten in Time's form: upper-case
// T, seconds required, an optional fraction of 1 to 9 digits, then Z or ±hh:mm.
// Absent when the input is absent, does not parse, names an impossible date or time,
// or is a moment that Time gives as absent.
std::optional<std::string> TimeText(const std::optional<std::string>& text);

// A percentage from 0 to 101, with 100 to 101 made 100; absent outside that range,
// for not-a-number and when absent.
std::optional<double> Percent(std::optional<double> v);

// How many leading bytes of s hold at most n UTF-16 units, never splitting a
// character; a byte that is not valid UTF-8 counts as one unit (the U+FFFD the JSON
// writer puts in its place).
std::size_t CutLength(std::string_view s, std::size_t n);

// Absent when absent or above 2^53.
std::optional<std::uint64_t> ByteCount(std::optional<std::uint64_t> v);
// The value when it lies from lo to hi inclusive; absent otherwise, and for
// not-a-number.
std::optional<double> Within(std::optional<double> v, double lo, double hi);
// Absent when absent or negative.
std::optional<std::int64_t> Count(std::optional<std::int64_t> v);

// At most the first n entries; an empty list for an absent one.
template <class T>
std::vector<T> First(std::optional<std::vector<T>> list, std::size_t n) {
  if (!list) return {};
  if (list->size() > n) list->erase(list->begin() + static_cast<std::ptrdiff_t>(n), list->end());
  return std::move(*list);
}

}  // namespace velmora::report::internal
