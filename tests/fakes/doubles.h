#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velmora::fakes {

// Every kind of finite double a number writer or reader meets: random bit
// patterns, the powers of two and of ten with their neighbours, whole numbers,
// subnormals, the extremes, short decimals as sensors report them, and the points
// where the written forms switch notation. The same values on every run.
inline std::vector<double> SampleDoubles() {
  std::vector<double> out;
  std::mt19937_64 rng(20260501);
  const auto both = [&](double v) {
    if (!std::isfinite(v)) return;  // the neighbour above the largest double
    out.push_back(v);
    out.push_back(-v);
  };
  const auto around = [&](double v) {
    both(v);
    both(std::nextafter(v, 0.0));
    both(std::nextafter(v, std::numeric_limits<double>::infinity()));
  };
  for (int i = 0; i < 200000; ++i) both(std::bit_cast<double>(rng() >> 1));
  for (int e = -1074; e <= 1023; ++e) around(std::ldexp(1.0, e));
  for (int e = -323; e <= 308; ++e)
    around(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  for (int i = 0; i <= 5000; ++i) both(i);
  for (int i = 0; i < 20000; ++i) {
    both(static_cast<double>(rng() >> (rng() % 64)));
    both(static_cast<double>(rng() % 100000) / 10.0);  // one decimal, like a load
    both(static_cast<double>(rng() % 10000000) / 1000.0);
    both(std::bit_cast<double>(rng() & ((std::uint64_t{1} << 52) - 1)));  // subnormal
  }
  for (double v :
       {5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1.7976931348623157e308, 1e-6,
        1e21, 1e-4, 1e6, 1e-5, 1e-7, 1e22, 1e23, 9007199254740993.0, 0.1, 0.2, 0.3, 2.0 / 3.0}) {
    around(v);
  }
  both(0.0);
  return out;
}

}  // namespace velmora::fakes
