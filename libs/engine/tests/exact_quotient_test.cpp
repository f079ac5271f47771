// The divider-free quotient against the division itself, bit for bit.
#include "exact_quotient.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::engine::detail {
namespace {

bool has_fma_lanes() {
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}

__attribute__((target("avx2,fma"))) void quotients8(const float* x, float* out, std::size_t n,
                                                    float d) {
  const Reciprocal8 r = reciprocal8(d);
  for (std::size_t i = 0; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, exact_quotient(_mm256_loadu_ps(x + i), r));
}

bool has_avx512() {
  return __builtin_cpu_supports("avx512f") != 0;
}

__attribute__((target("avx2,fma,avx512f"))) void quotients16(const float* x, float* out,
                                                             std::size_t n, float d) {
  const Reciprocal16 r = reciprocal16(d);
  for (std::size_t i = 0; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, exact_quotient(_mm512_loadu_ps(x + i), r));
}

// The float forms this processor runs: eight lanes, and sixteen where it has AVX-512.
using FloatQuotients = void (*)(const float*, float*, std::size_t, float);
std::vector<FloatQuotients> float_forms() {
  std::vector<FloatQuotients> forms = {&quotients8};
  if (has_avx512()) forms.push_back(&quotients16);
  return forms;
}

__attribute__((target("avx2,fma"))) void quotients4(const double* x, double* out, std::size_t n,
                                                    double d) {
  const Reciprocal4 r = reciprocal4(d);
  for (std::size_t i = 0; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, exact_quotient(_mm256_loadu_pd(x + i), r));
}

// How many quotients differ in any bit from the division's.
template <typename T>
std::size_t wrong_quotients(const std::vector<T>& x, const std::vector<T>& q, T d) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    wrong += std::bit_cast<Bits>(q[i]) != std::bit_cast<Bits>(x[i] / d);
  return wrong;
}

// Every float of [1, 2) for each divisor: the steps scale exactly by powers of two, so one binade
// stands for every normal x. The divisors are those the engine's passes divide by (window
// spans 2r + 1, the colour ranges of the skin bands, 255) and awkward significands (all ones,
// one past a power of two).
TEST(ExactQuotient, EveryFloatOfABinadeRoundsAsTheDivision) {
  if (!has_fma_lanes()) GTEST_SKIP() << "no AVX2 with FMA";
  const float divisors[] = {3.0f,          5.0f,          7.0f,  9.0f,  11.0f,  12.0f,
                            30.0f,         31.0f,         33.0f, 63.0f, 255.0f, 1024.0f,
                            0x1.fffffep0f, 0x1.000002p0f, 3.3f,  0.1f};
  constexpr std::size_t kBinade = std::size_t{1} << 23;
  std::vector<float> x(kBinade), q(kBinade);
  for (std::size_t m = 0; m < kBinade; ++m)
    x[m] = std::bit_cast<float>(std::uint32_t{0x3f800000u} | static_cast<std::uint32_t>(m));
  for (const FloatQuotients quotients : float_forms())
    for (const float d : divisors) {
      quotients(x.data(), q.data(), kBinade, d);
      EXPECT_EQ(wrong_quotients(x, q, d), 0u) << "divisor " << d;
    }
}

TEST(ExactQuotient, KeepsZerosSignsAndTheEndsOfItsRange) {
  if (!has_fma_lanes()) GTEST_SKIP() << "no AVX2 with FMA";
  std::vector<float> x = {0.0f,     -0.0f,  1.0f,    -1.0f,          0x1p-100f, -0x1p-100f,
                          0x1p100f, 255.0f, -254.0f, 0x1.fffffep99f, 7.0f,      1e-20f,
                          -3e20f,   0.5f,   1e-30f,  65.0f};
  std::vector<float> q(x.size());
  for (const FloatQuotients quotients : float_forms())
    for (const float d : {255.0f, 12.0f, 31.0f, 1.0f}) {
      quotients(x.data(), q.data(), x.size(), d);
      for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[i]), std::bit_cast<std::uint32_t>(x[i] / d))
            << x[i] << " / " << d;
    }
}

TEST(ExactQuotient, DoublesRoundAsTheDivision) {
  if (!has_fma_lanes()) GTEST_SKIP() << "no AVX2 with FMA";
  std::mt19937_64 rng(7);
  constexpr std::size_t kCount = 1 << 20;
  std::vector<double> x(kCount), q(kCount);
  // Sums of floats as the box windows make them (a window's sum is exact in a double) and
  // numbers of every significand over a wide range.
  for (std::size_t i = 0; i < kCount; ++i) {
    const double significand = 1.0 + static_cast<double>(rng() >> 12) * 0x1p-52;
    x[i] = i % 2 == 0 ? std::ldexp(significand, static_cast<int>(rng() % 200) - 100)
                      : static_cast<double>(static_cast<float>(rng() % 1000000) * 0x1p-10f);
    if (i % 7 == 0) x[i] = -x[i];
  }
  x[0] = 0.0;
  x[1] = -0.0;
  // Among them the window spans of the matte's row blurs, 2r + 1 for r up to 15.
  std::vector<double> divisors = {63.0, 961.0, 29791.0, 0x1.fffffffffffffp0, 1.1};
  for (double span = 3.0; span <= 31.0; span += 2.0) divisors.push_back(span);
  for (const double d : divisors) {
    quotients4(x.data(), q.data(), kCount, d);
    EXPECT_EQ(wrong_quotients(x, q, d), 0u) << "divisor " << d;
  }
}

}  // namespace
}  // namespace orvanta::engine::detail
