// The gaze-warp network: its convolutions against plain nested loops, its weight table's reader,
// the built-in table's warps staying in range, and whole inferences against a slow reference
// written from the network's description, on one thread, on many and on several at once.
#include "orvanta/engine/gaze.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace orvanta::engine::gaze {
namespace {

// Checks the network at three levels: single operations (convolution, dense layer, concatenation,
// point maps, upsampling, table reader), one block, and whole inferences. Random tables are
// written once as floats and then read twice, by the engine through load() and by ref_read() into
// RefNet, so both sides compute from the same numbers without sharing reading code. The ref_
// functions pass RefMap values from step to step and end in a RefWarp, which is compared with the
// engine's EyeWarp within a small tolerance. Random data comes from fixed seeds, and tests that
// compare bytes use engine results on both sides, since the reference's doubles differ in the last
// digits.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shifting the bit pattern, rather than copying memory, gives the same bytes whatever the
// machine's own byte order. For example 1.0f is 0x3F800000 and becomes 00 00 80 3F.
std::vector<std::byte> little_endian(const std::vector<float>& values) {
  std::vector<std::byte> bytes;
  bytes.reserve(values.size() * 4);
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(std::byte((bits >> shift) & 0xFF));
  }
  return bytes;
}

// Values are drawn one by one from the caller's generator, so adding, removing or reordering a
// call changes everything drawn after it from the same generator.
std::vector<float> uniform(std::size_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// ---- The reference: the network as its description reads, in double precision ----

struct Shape {
  int kernel, inputs, outputs;
  bool normalised;
};

// The layers in the table's order, as the network's description lists them.
const Shape kCoarseShapes[] = {{5, 31, 32, true},
                               {3, 32, 64, true},
                               {3, 96, 64, true},
                               {3, 160, 32, true},
                               {1, 32, 16, false}};
// Input counts follow from the concatenations: 47 is the 31 input channels plus 16 upsampled
// coarse ones, 96 is 32 + 64, and 128 is 32 + 64 + 32. With the dense layers' 592 values, the
// coarse block's 145,888, these 102,752 and the keep head's 800, the table comes to 250,032
// floats.
const Shape kFineShapes[] = {
    {5, 47, 32, true}, {3, 32, 64, true}, {3, 96, 32, true}, {3, 128, 16, true}, {1, 16, 4, false}};
const Shape kKeepShapes[] = {{3, 2, 8, true}, {3, 8, 8, true}, {1, 8, 2, false}};
// Input counts of the three dense layers. Each gives 16 outputs, so each takes inputs x 16 weights
// and then 16 biases from the table.
const int kDenseIn[] = {2, 16, 16};

// Values lie row by row with a cell's channels side by side, the same layout as the engine's maps,
// which lets a test copy one straight into the other. The accessors check no bounds, so callers
// test coordinates first.
struct RefMap {
  int height, width, channels;
  std::vector<double> v;
  double& at(int y, int x, int c) { return v[(std::size_t(y) * width + x) * channels + c]; }
  double at(int y, int x, int c) const { return v[(std::size_t(y) * width + x) * channels + c]; }
};

RefMap ref_zeros(int h, int w, int c) {
  return {h, w, c, std::vector<double>(std::size_t(h) * w * c, 0.0)};
}

// Scale and shift hold the batch normalisation already folded into one multiplication and one
// addition per output. Both stay empty for a plain layer.
struct RefConv {
  Shape shape;
  std::vector<double> weights, scale, shift;
};

struct RefDense {
  int inputs;
  std::vector<double> weights, bias;
};

struct RefNet {
  std::vector<RefDense> dense;
  std::vector<RefConv> coarse, fine, keep;
};

// Reads the table front to back in its documented order.
RefNet ref_read(const std::vector<float>& t) {
  std::size_t at = 0;
  // Copies the next n values and moves on, without a bounds check, so the table must be as long as
  // the shapes ask for. random_table() builds its length from the same shapes.
  auto take = [&](std::size_t n) {
    std::vector<double> v(t.begin() + at, t.begin() + at + n);
    at += n;
    return v;
  };
  RefNet net;
  for (int in : kDenseIn) {
    RefDense d{in, take(std::size_t(in) * 16), {}};
    // Taken in a statement of its own after the weights, since the 16 biases follow them in the
    // table.
    d.bias = take(16);
    net.dense.push_back(d);
  }
  auto layers = [&](const auto& shapes, std::vector<RefConv>& out) {
    for (const Shape& s : shapes) {
      RefConv c{s, take(std::size_t(s.kernel) * s.kernel * s.inputs * s.outputs), {}, {}};
      if (s.normalised) {
        // Declarators in one declaration are initialised from left to right, so these four calls
        // read gamma, beta, mean and variance in table order. As arguments of one function call
        // their order would not be fixed.
        const auto gamma = take(s.outputs), beta = take(s.outputs), mean = take(s.outputs),
                   var = take(s.outputs);
        for (int o = 0; o < s.outputs; ++o) {
          // Normalising is gamma x (v - mean) / sqrt(var + 0.00001) + beta. Multiplied out, that
          // is v x scale + (beta - mean x scale), so the shift needs the scale pushed just before
          // it. The small constant keeps a zero variance from dividing by zero.
          c.scale.push_back(gamma[o] / std::sqrt(var[o] + 0.00001));
          c.shift.push_back(beta[o] - mean[o] * c.scale.back());
        }
      }
      out.push_back(c);
    }
  };
  layers(kCoarseShapes, net.coarse);
  layers(kFineShapes, net.fine);
  layers(kKeepShapes, net.keep);
  // Values left over would mean that the shapes above and the table disagree, and then later
  // comparisons would say nothing about the engine.
  EXPECT_EQ(at, t.size());
  return net;
}

// The convolution by its definition: zero padding, every kernel cell, input and output.
RefMap ref_conv(const RefMap& in, const RefConv& c) {
  const Shape& s = c.shape;
  // Half the kernel on either side: 2 for a 5 x 5 kernel, 1 for 3 x 3 and 0 for 1 x 1. The formula
  // centres odd kernels, and all shapes above are odd.
  const int pad = (s.kernel - 1) / 2;
  RefMap out = ref_zeros(in.height, in.width, s.outputs);
  std::vector<double> acc(s.outputs);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int ky = 0; ky < s.kernel; ++ky)
        for (int kx = 0; kx < s.kernel; ++kx) {
          const int yy = y + ky - pad, xx = x + kx - pad;
          // A kernel cell outside the map adds nothing, which equals padding with zeros. The sum
          // is not rescaled for the missing cells at the border.
          if (yy < 0 || yy >= in.height || xx < 0 || xx >= in.width) continue;
          for (int ci = 0; ci < s.inputs; ++ci) {
            const double v = in.at(yy, xx, ci);
            const double* w =
                &c.weights[((std::size_t(ky) * s.kernel + kx) * s.inputs + ci) * s.outputs];
            for (int co = 0; co < s.outputs; ++co) acc[co] += v * w[co];
          }
        }
      for (int co = 0; co < s.outputs; ++co) {
        double v = acc[co];
        // The ReLU acts on the raw sum, before scale and shift, so a normalised output can still
        // be negative. The comparison is false for NaN, which therefore becomes 0 as well.
        if (s.normalised) v = (v > 0 ? v : 0.0) * c.scale[co] + c.shift[co];
        out.at(y, x, co) = v;
      }
    }
  return out;
}

// Joins channels cell by cell in list order, and later layers' weights depend on that order. The
// list must not be empty, and the maps must share the first one's height and width.
RefMap ref_concat(const std::vector<const RefMap*>& maps) {
  int channels = 0;
  for (const RefMap* m : maps) channels += m->channels;
  RefMap out = ref_zeros(maps[0]->height, maps[0]->width, channels);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      int c = 0;
      for (const RefMap* m : maps)
        for (int k = 0; k < m->channels; ++k) out.at(y, x, c++) = m->at(y, x, k);
    }
  return out;
}

// Densely connected block: the third and fourth layers see the results of the earlier ones again,
// not just the last. For the coarse block the channels run 32, 32 + 64 = 96 and 32 + 64 + 64 =
// 160, matching the input counts in its shapes. The block's own input goes to the first layer
// alone.
RefMap ref_trans(const RefMap& in, const std::vector<RefConv>& b) {
  const RefMap x1 = ref_conv(in, b[0]);
  const RefMap x2 = ref_conv(x1, b[1]);
  const RefMap x3 = ref_conv(ref_concat({&x1, &x2}), b[2]);
  const RefMap x4 = ref_conv(ref_concat({&x1, &x2, &x3}), b[3]);
  return ref_conv(x4, b[4]);
}

// Flow holds two values per cell, x then y, and keep holds one, both row by row. For 48 x 64 cells
// that is 6,144 and 3,072 values, in the order of the engine's warp so that indices can be
// compared directly.
struct RefWarp {
  std::vector<double> flow, keep;
};

RefWarp ref_infer(const RefNet& net, const std::vector<float>& image,
                  const std::vector<float>& maps, std::array<float, 2> condition) {
  // Starts as the two condition values and is replaced by 16 outputs after the first dense layer,
  // which is why the inner loop takes its length from the layer.
  std::vector<double> e(condition.begin(), condition.end());
  for (const RefDense& d : net.dense) {
    std::vector<double> next(16);
    for (int o = 0; o < 16; ++o) {
      double sum = 0;
      for (int i = 0; i < d.inputs; ++i) sum += e[i] * d.weights[std::size_t(i) * 16 + o];
      // Bias is added before the cut at 0, so a positive bias can lift a slightly negative sum
      // above it.
      next[o] = std::max(0.0, d.bias[o] + sum);
    }
    e = next;
  }
  RefMap input = ref_zeros(48, 64, 31);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const std::size_t cell = std::size_t(y) * 64 + x;
      // The 31 channels are 3 of picture, 12 of point maps from index 3 and 16 condition features
      // from index 15. The condition features are the same in all cells, which hands the
      // convolutions a global value at each position.
      for (int c = 0; c < 3; ++c) input.at(y, x, c) = image[cell * 3 + c];
      for (int c = 0; c < 12; ++c) input.at(y, x, 3 + c) = maps[cell * 12 + c];
      for (int c = 0; c < 16; ++c) input.at(y, x, 15 + c) = e[c];
    }
  RefMap half = ref_zeros(24, 32, 31);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 31; ++c)
        half.at(y, x, c) = (input.at(2 * y, 2 * x, c) + input.at(2 * y, 2 * x + 1, c) +
                            input.at(2 * y + 1, 2 * x, c) + input.at(2 * y + 1, 2 * x + 1, c)) /
                           4;
  RefMap coarse = ref_trans(half, net.coarse);
  // Applied before upsampling, so averages are taken of values already squeezed into -1..1.
  // Swapping the two steps would give different numbers in the odd cells.
  for (double& v : coarse.v) v = std::tanh(v);
  RefMap up = ref_zeros(48, 64, 16);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      for (int c = 0; c < 16; ++c) {
        double sum = 0;
        int terms = 0;
        // For an even coordinate both candidates are the same cell, so it is counted twice and the
        // mean is unchanged. An odd one averages two neighbours: row 5 uses rows 2 and 3. Row 47
        // would use rows 23 and 24, and 24 is dropped, so dividing by the terms counted leaves a
        // copy of row 23.
        for (int r : {y / 2, (y + 1) / 2})
          for (int q : {x / 2, (x + 1) / 2})
            if (r < 24 && q < 32) sum += coarse.at(r, q, c), ++terms;
        up.at(y, x, c) = sum / terms;
      }
  const RefMap f = ref_trans(ref_concat({&input, &up}), net.fine);
  // Outputs 0 and 1 of the fine block become the flow, while 2 and 3, still without a tanh, feed
  // the keep head.
  RefMap f23 = ref_zeros(48, 64, 2);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) f23.at(y, x, 0) = f.at(y, x, 2), f23.at(y, x, 1) = f.at(y, x, 3);
  const RefMap k = ref_conv(ref_conv(ref_conv(f23, net.keep[0]), net.keep[1]), net.keep[2]);
  RefWarp w;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      w.flow.push_back(std::tanh(f.at(y, x, 0)));
      w.flow.push_back(std::tanh(f.at(y, x, 1)));
      const double k0 = k.at(y, x, 0), k1 = k.at(y, x, 1), m = std::max(k0, k1);
      // Softmax over two values, giving the share of the first. Subtracting the larger one keeps
      // both exponents at 0 or below, so exp cannot overflow. With k0 = 2 and k1 = 0 it is 1 / (1
      // + e^-2), about 0.88.
      w.keep.push_back(std::exp(k0 - m) / (std::exp(k0 - m) + std::exp(k1 - m)));
    }
  return w;
}

// ---- Test data ----

// A table of trained-looking values: weights that keep activations near unit size, and
// normalisations with positive variances, so the warp is neither flat nor saturated.
std::vector<float> random_table(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> t;
  auto put = [&](std::vector<float> v) { t.insert(t.end(), v.begin(), v.end()); };
  for (int in : kDenseIn) {
    // Uniform values in -a..a have variance a x a / 3, so a = sqrt(3 / inputs) makes a sum over
    // unit-sized inputs come out near unit size. The first layer is ten times smaller because the
    // tests pass 13 as its first input: a is about 0.12, and 13 x 0.12 stays near 1.6.
    const float a = std::sqrt(3.0f / static_cast<float>(in)) * (in == 2 ? 0.1f : 1.0f);
    put(uniform(std::size_t(in) * 16, -a, a, rng));
    put(uniform(16, -0.2f, 0.4f, rng));
  }
  auto layers = [&](const auto& shapes) {
    for (const Shape& s : shapes) {
      const float fan_in = static_cast<float>(s.kernel * s.kernel * s.inputs);
      // Same rule with the kernel's area counted in, for a 3 x 3 layer of 32 inputs 288 terms per
      // sum. The factor 1.4, about the square root of 2, makes up for the ReLU dropping half of
      // the signal.
      const float a = std::sqrt(3.0f / fan_in) * 1.4f;
      put(uniform(std::size_t(s.kernel) * s.kernel * s.inputs * s.outputs, -a, a, rng));
      if (!s.normalised) continue;
      put(uniform(s.outputs, 0.5f, 1.5f, rng));   // gamma
      put(uniform(s.outputs, -0.3f, 0.3f, rng));  // beta
      put(uniform(s.outputs, 0.0f, 0.5f, rng));   // running mean
      put(uniform(s.outputs, 0.5f, 2.0f, rng));   // running variance
    }
  };
  layers(kCoarseShapes);
  layers(kFineShapes);
  layers(kKeepShapes);
  return t;
}

// A refused table fails the test but does not stop it, so an empty network is returned instead of
// reading a value that is not there.
Net load(const std::vector<float>& table) {
  auto net = Net::from_table(little_endian(table));
  EXPECT_TRUE(net.has_value());
  return net ? std::move(*net) : Net{};
}

// One eye crop's inputs: a picture in 0..1 and the point maps of six outline points.
struct Inputs {
  std::vector<float> image;
  std::vector<float> maps;
};

// Braces evaluate from left to right, so one seed gives the same picture and the same points on
// each call. Several tests rely on this to repeat an input.
Inputs random_inputs(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Inputs in{uniform(kCells * kImageChannels, 0.0f, 1.0f, rng), {}};
  std::uniform_real_distribution<float> px(8.0f, 56.0f), py(14.0f, 34.0f);
  Points points;
  for (auto& p : points) p = {px(rng), py(rng)};
  const auto maps = point_maps(points);
  // Point maps span the crop (-64..64); scaled down as a trained network's input layer would be.
  for (float v : maps) in.maps.push_back(v / 32.0f);
  return in;
}

// Stricter than comparing values: 0.0 and -0.0 count as different here, while two NaNs of the same
// bits count as equal. It needs arrays that hold their values inline, since sizeof of a vector
// would cover just its handle.
bool same_bytes(const EyeWarp& a, const EyeWarp& b) {
  return std::memcmp(a.flow.data(), b.flow.data(), sizeof a.flow) == 0 &&
         std::memcmp(a.keep.data(), b.keep.data(), sizeof a.keep) == 0;
}

// ---- Convolution ----

Conv random_conv(std::uint32_t k, std::uint32_t in, std::uint32_t out, bool normalised,
                 std::mt19937& rng) {
  Conv c{k, in, out, uniform(std::size_t{k} * k * in * out, -1.0f, 1.0f, rng), std::nullopt};
  if (normalised)
    c.norm = Conv::Norm{uniform(out, -2.0f, 2.0f, rng), uniform(out, -1.0f, 1.0f, rng)};
  return c;
}

struct ConvCase {
  const char* name;
  std::uint32_t kernel, height, width, inputs, outputs;
  bool normalised;
};

// The product's summation order is the BLAS's, so the comparison allows 1e-5 of the sum of the
// absolute products (scaled by the normalisation) beside a floor for values near 0.
TEST(GazeConv, MatchesANestedLoopConvolution) {
  const ConvCase cases[] = {
      {"1 x 1, plain", 1, 7, 5, 3, 4, false},
      {"3 x 3, normalised, odd sides", 3, 9, 11, 5, 6, true},
      {"5 x 5, normalised", 5, 13, 7, 4, 3, true},
      {"5 x 5 wider than the map", 5, 2, 3, 3, 2, false},
      {"3 x 3 on one cell", 3, 1, 1, 2, 3, true},
      {"a partial last band", 3, 11, 13, 8, 5, false},
      {"the keep head's first layer, many bands", 3, 48, 64, 2, 8, true},
      {"the coarse block's first layer", 5, 24, 32, 31, 32, true},
  };
  std::mt19937 rng(7);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Conv layer = random_conv(c.kernel, c.inputs, c.outputs, c.normalised, rng);
    Map input{c.height, c.width, c.inputs,
              uniform(std::size_t{c.height} * c.width * c.inputs, -1.0f, 1.0f, rng)};
    const Map got = conv(input, layer);
    ASSERT_EQ(got.height, c.height);
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.channels, c.outputs);
    ASSERT_TRUE(got.well_formed());

    // Signed arithmetic matters in these loops. At the top left cell y + ky - pad is negative, and
    // in unsigned numbers it would wrap to a huge value.
    const int pad = static_cast<int>(c.kernel / 2);
    for (int y = 0; y < static_cast<int>(c.height); ++y)
      for (int x = 0; x < static_cast<int>(c.width); ++x)
        for (std::uint32_t co = 0; co < c.outputs; ++co) {
          double sum = 0, magnitude = 0;
          for (int ky = 0; ky < static_cast<int>(c.kernel); ++ky)
            for (int kx = 0; kx < static_cast<int>(c.kernel); ++kx) {
              const int yy = y + ky - pad, xx = x + kx - pad;
              if (yy < 0 || yy >= static_cast<int>(c.height) || xx < 0 ||
                  xx >= static_cast<int>(c.width))
                continue;
              for (std::uint32_t ci = 0; ci < c.inputs; ++ci) {
                const double term =
                    double(input.values[(std::size_t(yy) * c.width + xx) * c.inputs + ci]) *
                    layer.weights[((std::size_t(ky) * c.kernel + kx) * c.inputs + ci) * c.outputs +
                                  co];
                sum += term;
                // Sum of absolute products, kept because rounding error grows with the size of the
                // terms and not with their sum. Large terms that cancel to nearly 0 would fail a
                // tolerance taken from the result.
                magnitude += std::abs(term);
              }
            }
          double want = sum, scale = 1;
          if (layer.norm) {
            scale = std::abs(layer.norm->scale[co]);
            // The ReLU never enlarges a difference, so an error in the sum reaches the output
            // multiplied by the scale at most. That is why the tolerance below is multiplied by
            // it.
            want = std::max(sum, 0.0) * layer.norm->scale[co] + layer.norm->shift[co];
          }
          const float have = got.values[(std::size_t(y) * c.width + x) * c.outputs + co];
          ASSERT_NEAR(have, want, 1e-5 * magnitude * scale + 1e-6)
              << "cell " << y << ", " << x << " output " << co;
        }
  }
}

struct NormCase {
  const char* name;
  float value, scale, shift, expected;
};

// v -> max(v, 0) x scale + shift: the ReLU first (a negative value gives the shift, not 0), and a
// NaN counts as 0.
TEST(GazeConv, ReluComesBeforeTheFoldedNormalisation) {
  const NormCase cases[] = {
      {"negative gives the shift", -2.0f, 2.0f, 0.5f, 0.5f},
      {"positive is scaled and shifted", 3.0f, 2.0f, 0.5f, 6.5f},
      {"a negative scale is not cut by the ReLU", 3.0f, -1.0f, 0.0f, -3.0f},
      {"NaN counts as 0", kNaN, 2.0f, 0.5f, 0.5f},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With one weight of 1 the convolution hands its input straight on, so the result shows the
    // activation alone. For 3 it is 3 x 2 + 0.5 = 6.5. Were the ReLU last, -2 would give 0 rather
    // than 0.5.
    const Conv layer{1, 1, 1, {1.0f}, Conv::Norm{{c.scale}, {c.shift}}};
    const Map out = conv(Map{1, 1, 1, {c.value}}, layer);
    ASSERT_EQ(out.values.size(), 1u);
    EXPECT_EQ(out.values[0], c.expected);
  }
}

TEST(GazeConv, InputsThatDoNotMatchTheLayerGiveZeros) {
  std::mt19937 rng(3);
  const Conv layer = random_conv(3, 4, 2, true, rng);
  // A copy one weight short, with its sizes unchanged, so just the length of the weights gives it
  // away.
  Conv short_weights = layer;
  short_weights.weights.pop_back();
  struct Case {
    const char* name;
    Map input;
    const Conv& layer;
  };
  // A 3 x 5 map with 4 channels needs 60 values. The first case is consistent in itself at 45 but
  // has the wrong depth, and the second lacks one value.
  const Case cases[] = {
      {"other channel count", Map{3, 5, 3, uniform(45, -1, 1, rng)}, layer},
      {"values short of the size", Map{3, 5, 4, uniform(59, -1, 1, rng)}, layer},
      {"weights short of the layer", Map{3, 5, 4, uniform(60, -1, 1, rng)}, short_weights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Map out = conv(c.input, c.layer);
    EXPECT_EQ(out.height, 3u);
    EXPECT_EQ(out.width, 5u);
    EXPECT_EQ(out.channels, 2u);
    // Plain zeros in 3 x 5 x 2 = 30 places, not the layer's shift, so the normalisation is not
    // applied to a refused input.
    EXPECT_EQ(out.values, std::vector<float>(30, 0.0f));
  }
}

TEST(GazeDense, WeightsAreInputMajorAndTheReluCutsNegativesAndNaN) {
  Dense d{2, std::vector<float>(32), {}};
  for (std::uint32_t o = 0; o < 16; ++o) {
    // Weight of input i for output o sits at i x 16 + o. The two inputs get opposite weights, so
    // inputs 2 and 1 leave 2(o + 1) - (o + 1) + 0.5 = o + 1.5, and swapped they leave -(o + 1) +
    // 0.5, which is below 0 for all outputs. These numbers are exact in float, so equality can be
    // tested.
    d.weights[0 * 16 + o] = static_cast<float>(o + 1);
    d.weights[1 * 16 + o] = -static_cast<float>(o + 1);
    d.bias[o] = 0.5f;
  }
  struct Case {
    const char* name;
    std::array<float, 2> input;
    bool zero;  // else output o = 0.5 + (o + 1)
  };
  const Case cases[] = {
      {"first input counts twice the second", {2.0f, 1.0f}, false},
      {"negative sums give 0", {1.0f, 2.0f}, true},
      {"NaN gives 0", {kNaN, 0.0f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = d.apply(c.input);
    for (std::uint32_t o = 0; o < 16; ++o)
      EXPECT_EQ(out[o], c.zero ? 0.0f : 0.5f + static_cast<float>(o + 1)) << "output " << o;
  }
}

// ---- Maps ----

TEST(GazeMap, ConcatKeepsEachMapsChannelsInOrder) {
  // Distinct bases make the source of a value readable from the value: cell 2 of the joined map
  // must read 2, 104, 105, 1002.
  auto counting = [](std::uint32_t channels, float base) {
    Map m = Map::zeros(2, 3, channels);
    for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = base + static_cast<float>(i);
    return m;
  };
  const Map a = counting(1, 0), b = counting(2, 100), c = counting(1, 1000);
  const Map ab = Map::concat(a, b);
  const Map abc = Map::concat(a, b, c);
  ASSERT_EQ(ab.channels, 3u);
  ASSERT_EQ(abc.channels, 4u);
  ASSERT_TRUE(abc.well_formed());
  for (std::size_t cell = 0; cell < 6; ++cell) {
    SCOPED_TRACE(cell);
    const float expected[] = {static_cast<float>(cell), 100.0f + 2 * cell, 101.0f + 2 * cell,
                              1000.0f + cell};
    for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_EQ(ab.values[cell * 3 + ch], expected[ch]);
    for (std::size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(abc.values[cell * 4 + ch], expected[ch]);
  }
  // A map of another size adds its channels as zeros.
  const Map other_size{3, 2, 2, counting(2, 5).values};
  const Map odd = Map::concat(a, other_size);
  ASSERT_EQ(odd.channels, 3u);
  for (std::size_t cell = 0; cell < 6; ++cell) {
    EXPECT_EQ(odd.values[cell * 3], static_cast<float>(cell));
    EXPECT_EQ(odd.values[cell * 3 + 1], 0.0f);
    EXPECT_EQ(odd.values[cell * 3 + 2], 0.0f);
  }
}

TEST(GazePointMaps, AreCellMinusTheTruncatedPoint) {
  struct Case {
    const char* name;
    std::size_t index;
    std::pair<float, float> point;
    float dx, dy;  // channel 2i = x - dx, 2i + 1 = y - dy
  };
  // Cutting goes towards zero: -3.2 becomes -3, where rounding down would give -4, and 47.9
  // becomes 47, where rounding to nearest would give 48. Indices 0, 3 and 5 check channel pairs
  // 0-1, 6-7 and 10-11.
  const Case cases[] = {
      {"(10.7, -0.5): x - 10, y - 0", 0, {10.7f, -0.5f}, 10.0f, 0.0f},
      {"(-3.2, 47.9): x + 3, y - 47", 3, {-3.2f, 47.9f}, -3.0f, 47.0f},
      {"whole numbers stay", 5, {63.0f, 1.0f}, 63.0f, 1.0f},
  };
  Points points{};
  for (const Case& c : cases) points[c.index] = c.point;
  const auto maps = point_maps(points);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t y = 0; y < kMapHeight; ++y)
      for (std::uint32_t x = 0; x < kMapWidth; ++x) {
        const float* cell = maps.data() + (std::size_t{y} * kMapWidth + x) * kPointChannels;
        ASSERT_EQ(cell[2 * c.index], static_cast<float>(x) - c.dx) << x << ", " << y;
        ASSERT_EQ(cell[2 * c.index + 1], static_cast<float>(y) - c.dy) << x << ", " << y;
      }
  }
}

TEST(GazeUpsample, EvenCellsCopyOddOnesAverageAndTheLastCopiesItsNeighbour) {
  std::mt19937 rng(11);
  const Map c{24, 32, 3, uniform(24 * 32 * 3, -1.0f, 1.0f, rng)};
  const Map up = upsample(c);
  ASSERT_EQ(up.height, 48u);
  ASSERT_EQ(up.width, 64u);
  ASSERT_EQ(up.channels, 3u);
  auto C = [&](int y, int x, int ch) { return c.values[(std::size_t(y) * 32 + x) * 3 + ch]; };
  auto U = [&](int y, int x, int ch) { return up.values[(std::size_t(y) * 64 + x) * 3 + ch]; };
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(ch);
    // The corner has no neighbour below or to the right, so it is an exact copy. The averaged
    // cells below allow a few units in the last place, since the order of the additions may
    // differ.
    EXPECT_EQ(U(47, 63, ch), C(23, 31, ch));
    EXPECT_FLOAT_EQ(U(1, 1, ch), (C(0, 0, ch) + C(0, 1, ch) + C(1, 0, ch) + C(1, 1, ch)) / 4);
    EXPECT_FLOAT_EQ(U(0, 1, ch), (C(0, 0, ch) + C(0, 1, ch)) / 2);
    EXPECT_FLOAT_EQ(U(47, 20, ch), C(23, 10, ch));
    EXPECT_FLOAT_EQ(U(47, 21, ch), (C(23, 10, ch) + C(23, 11, ch)) / 2);
    EXPECT_FLOAT_EQ(U(5, 63, ch), (C(2, 31, ch) + C(3, 31, ch)) / 2);
    for (int y = 0; y < 48; y += 2)
      for (int x = 0; x < 64; x += 2) ASSERT_EQ(U(y, x, ch), C(y / 2, x / 2, ch)) << y << ", " << x;
  }
}

// ---- The weight table ----

TEST(GazeTable, OnlyTheNetworksLengthLoads) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool loads;
  };
  // One byte too many or too few must fail as well, so the length may not be rounded down to whole
  // floats. The full table is 250,032 x 4 = 1,000,128 bytes.
  const Case cases[] = {
      {"250,031 floats", (kTableFloats - 1) * 4, false},
      {"250,033 floats", (kTableFloats + 1) * 4, false},
      {"one byte more", kTableFloats * 4 + 1, false},
      {"one byte less", kTableFloats * 4 - 1, false},
      {"empty", 0, false},
      {"250,032 floats", kTableFloats * 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> table(c.bytes, std::byte{0});
    const auto net = Net::from_table(table);
    EXPECT_EQ(net.has_value(), c.loads);
    // The error may be read just when there is no value. A wrongly loaded table has already failed
    // the line above and skips this check.
    if (!c.loads && !net) {
      EXPECT_EQ(net.error(), "gaze-warp.bin does not match the network");
    }
  }
}

TEST(GazeReader, DecodesLittleEndianAndNeverReadsPastTheEnd) {
  const std::vector<std::byte> table = {
      std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3F},  // 1.0
      std::byte{0x00}, std::byte{0x00}, std::byte{0x20}, std::byte{0xC0},  // -2.5
      std::byte{0x01}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00},  // smallest denormal
  };
  Reader r(table);
  const auto two = r.take(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<float>{1.0f, -2.5f}));
  EXPECT_EQ(r.position(), 2u);

  // One float is left and two are asked for. The failed read must not move the position, or the
  // last value could not be read afterwards.
  const auto past = r.take(2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), "gaze-warp.bin does not match the network");
  EXPECT_EQ(r.position(), 2u);
  EXPECT_FALSE(r.at_end());

  const auto last = r.take(1);
  ASSERT_TRUE(last.has_value());
  // Smallest positive float, which shows that the bits arrive unchanged and that tiny values are
  // not flushed to 0.
  EXPECT_EQ((*last)[0], std::numeric_limits<float>::denorm_min());
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.take(1).has_value());
}

TEST(GazeReader, FoldsTheBatchNormalisationAtLoad) {
  // A 1 x 1 layer of one input and two outputs: weights, gamma, beta, mean, variance.
  const std::vector<float> values = {0.25f, -4.0f, 3.0f, -1.0f,    1.0f,
                                     0.0f,  0.5f,  1.0f, 3.99999f, 0.24999f};
  const std::vector<std::byte> table = little_endian(values);
  Reader r(table);
  const auto layer = r.conv(1, 1, 2);
  ASSERT_TRUE(layer.has_value());
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(layer->weights, (std::vector<float>{0.25f, -4.0f}));
  ASSERT_TRUE(layer->norm.has_value());
  // scale = gamma / sqrt(variance + 0.00001): 3 / 2 and -1 / 0.5; shift = beta - mean x scale.
  EXPECT_FLOAT_EQ(layer->norm->scale[0], 1.5f);
  EXPECT_FLOAT_EQ(layer->norm->scale[1], -2.0f);
  EXPECT_FLOAT_EQ(layer->norm->shift[0], 1.0f - 0.5f * 1.5f);
  // The second mean is 1 and its scale is -2, so beta - mean x scale is 0 + 2.
  EXPECT_FLOAT_EQ(layer->norm->shift[1], 0.0f + 1.0f * 2.0f);

  // The layer needs 2 weights and 8 normalisation values. Three floats cover the weights and half
  // of gamma, so the read must fail partway through the layer.
  const std::vector<std::byte> three = little_endian({1.0f, 2.0f, 3.0f});
  Reader short_table(three);
  EXPECT_FALSE(short_table.conv(1, 1, 2).has_value());
}

// ---- Whole inferences ----

TEST(GazeInfer, AnAllZeroTableGivesNoFlowAndHalfKeep) {
  // With gamma and variance both 0 the scale is 0 / sqrt(0.00001) = 0 rather than NaN. All
  // activations are then 0, tanh gives 0, and the softmax of two equal values gives one half.
  const Net zero = load(std::vector<float>(kTableFloats, 0.0f));
  const Inputs in = random_inputs(1);
  Workspace workspace;
  const EyeWarp w = infer(zero, in.image, in.maps, {13.0f, 0.0f}, workspace);
  for (float f : w.flow) ASSERT_EQ(f, 0.0f);
  for (float k : w.keep) ASSERT_EQ(k, 0.5f);
}

// The built-in trained table loads, and whatever the crop, even one with values that are not
// numbers or point maps far out of range, it answers displacements in -1..1 and shares in 0..1,
// the same through the thread's own buffers as through a caller's.
TEST(GazeInfer, TheBuiltInTableAnswersWarpsInRange) {
  Inputs wild = random_inputs(2);
  // Steps of 7 share no factor with the 12 map channels, so all channels receive huge values at
  // some cells.
  for (std::size_t i = 0; i < wild.maps.size(); i += 7) wild.maps[i] = 1e6f;
  wild.image[5] = kNaN;
  for (const Inputs& in : {random_inputs(3), wild}) {
    Workspace workspace;
    const EyeWarp a = infer(in.image, in.maps, {13.0f, 0.0f});
    const EyeWarp b = infer(in.image, in.maps, {13.0f, 0.0f}, workspace);
    for (const EyeWarp* w : {&a, &b}) {
      // Comparisons with NaN are false, so this range check also fails on a NaN.
      for (float f : w->flow) ASSERT_TRUE(f >= -1.0f && f <= 1.0f) << f;
      for (float k : w->keep) ASSERT_TRUE(k >= 0.0f && k <= 1.0f) << k;
    }
    EXPECT_EQ(a.flow, b.flow);
    EXPECT_EQ(a.keep, b.keep);
  }
}

// The whole network on a random table against the reference written from its description,
// which reads the table by itself: a layer read out of order, a channel misplaced in a shared
// buffer, a wrong padding or a wrong upsampling cell all show here.
TEST(GazeInfer, MatchesAPlainReimplementation) {
  const std::vector<float> table = random_table(5);
  const Net net = load(table);
  const RefNet ref = ref_read(table);
  for (std::uint32_t seed : {21u, 22u}) {
    SCOPED_TRACE(seed);
    const Inputs in = random_inputs(seed);
    Workspace workspace;
    const EyeWarp got = infer(net, in.image, in.maps, {13.0f, 0.0f}, workspace);
    const RefWarp want = ref_infer(ref, in.image, in.maps, {13.0f, 0.0f});

    // The warp must be worth comparing: displacements and keep shares that vary widely.
    const auto [flow_lo, flow_hi] = std::minmax_element(want.flow.begin(), want.flow.end());
    const auto [keep_lo, keep_hi] = std::minmax_element(want.keep.begin(), want.keep.end());
    ASSERT_GT(*flow_hi - *flow_lo, 0.5);
    ASSERT_GT(*keep_hi - *keep_lo, 0.2);

    // Float products in the BLAS's order against double sums: about 1e-6 apart.
    for (std::size_t i = 0; i < got.flow.size(); ++i)
      ASSERT_NEAR(got.flow[i], want.flow[i], 2e-5) << "flow " << i;
    for (std::size_t i = 0; i < got.keep.size(); ++i)
      ASSERT_NEAR(got.keep[i], want.keep[i], 2e-5) << "keep " << i;
  }
}

TEST(GazeTrans, MatchesTheReferenceBlock) {
  const std::vector<float> table = random_table(6);
  const Net net = load(table);
  const RefNet ref = ref_read(table);
  std::mt19937 rng(9);
  // A size other than the network's own 24 x 32, which the block accepts because its padded
  // convolutions keep height and width.
  const Map input{5, 7, 31, uniform(5 * 7 * 31, 0.0f, 1.0f, rng)};
  const Map got = trans(input, net.coarse);
  RefMap rin = ref_zeros(5, 7, 31);
  std::copy(input.values.begin(), input.values.end(), rin.v.begin());
  const RefMap want = ref_trans(rin, ref.coarse);
  ASSERT_EQ(got.channels, 16u);
  ASSERT_EQ(got.values.size(), want.v.size());
  double largest = 0;
  // The block ends in a plain layer without tanh, so its outputs have no fixed range and the
  // tolerance is taken relative to the largest one.
  for (double v : want.v) largest = std::max(largest, std::abs(v));
  for (std::size_t i = 0; i < want.v.size(); ++i)
    ASSERT_NEAR(got.values[i], want.v[i], 1e-4 * largest) << i;
}

// Bands are fixed, not cut by the thread count: one worker or many, the same bytes. Calls
// keep nothing between them: a workspace used for other inputs in between answers the same.
TEST(GazeInfer, BytesDoNotDependOnTheThreadCountOrTheCallsBefore) {
  const Net net = load(random_table(7));
  const Inputs a = random_inputs(31), b = random_inputs(32);
  Workspace first;
  const EyeWarp alone = infer(net, a.image, a.maps, {13.0f, 0.0f}, first);

  // The arena limits how many threads may work on the calls inside it, from the calling thread
  // alone up to the machine's default.
  for (int threads : {1, 2, 3, 8, tbb::this_task_arena::max_concurrency()}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    EyeWarp other, again;
    arena.execute([&] {
      Workspace workspace;
      // Running other inputs first fills the workspace with foreign values, so anything left over
      // from them would change the second answer.
      other = infer(net, b.image, b.maps, {13.0f, 0.0f}, workspace);
      again = infer(net, a.image, a.maps, {13.0f, 0.0f}, workspace);
    });
    EXPECT_TRUE(same_bytes(again, alone));
    // Guards the test itself: if both inputs gave the same warp, leftovers from the call in
    // between could not be noticed.
    EXPECT_FALSE(same_bytes(other, alone));
  }
}

// Two threads inferring at once, each with its own workspace or the thread's own, answer what
// lone calls do.
TEST(GazeInfer, ConcurrentCallsMatchLoneCalls) {
  const Net net = load(random_table(8));
  const Inputs inputs[] = {random_inputs(41), random_inputs(42)};
  EyeWarp lone[2];
  for (int i = 0; i < 2; ++i) {
    Workspace w;
    lone[i] = infer(net, inputs[i].image, inputs[i].maps, {13.0f, 0.0f}, w);
  }
  // Each thread writes its own row, and the main thread reads after both joins, so no lock is
  // needed. Network, inputs and lone answers are just read while the threads run.
  bool same[2][6] = {};
  auto run = [&](int i) {
    Workspace own;
    for (int round = 0; round < 3; ++round) {
      const Inputs& in = inputs[i];
      // Three rounds alternate the caller's workspace and the thread's own buffers, filling slots
      // 0 to 5. Repeating them also shows whether a buffer that has been used before changes the
      // answer.
      same[i][2 * round] = same_bytes(infer(net, in.image, in.maps, {13.0f, 0.0f}, own), lone[i]);
      same[i][2 * round + 1] = same_bytes(infer(net, in.image, in.maps, {13.0f, 0.0f}), lone[i]);
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same[i][k]) << "thread " << i << ", call " << k;
}

TEST(GazeInfer, InputsOrANetworkOfAnotherShapeGiveTheIdentityWarp) {
  const Net net = load(random_table(9));
  const Inputs in = random_inputs(51);
  std::vector<float> short_image(in.image.begin(), in.image.end() - 1);
  std::vector<float> long_maps = in.maps;
  long_maps.push_back(0.0f);
  Net other = net;
  // Sizes and weights stay right and just the normalisation is gone, so a check of the weight
  // counts alone would let this network through.
  other.fine.c2.norm.reset();
  struct Case {
    const char* name;
    const Net& net;
    std::span<const float> image, maps;
  };
  const Net empty;
  const Case cases[] = {
      {"image one value short", net, short_image, in.maps},
      {"maps one value long", net, in.image, long_maps},
      {"an empty network", empty, in.image, in.maps},
      {"a layer without its normalisation", other, in.image, in.maps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const EyeWarp warp = infer(c.net, c.image, c.maps, {13.0f, 0.0f}, w);
    // No displacement and a full keep share. The share of 1 tells a refused call from an inference
    // on zeros, which would give one half.
    for (float f : warp.flow) ASSERT_EQ(f, 0.0f);
    for (float k : warp.keep) ASSERT_EQ(k, 1.0f);
  }
}

// Infinities reaching the last layers would make the flow or the softmax NaN (infinity minus
// infinity, or infinity times a zero weight); such a NaN counts as 0, as in the ReLU, and an
// infinite difference answers its limit, so the answer stays a displacement in -1..1 and a share
// in 0..1.
TEST(GazeInfer, InfinitiesInTheLastLayersNeverPutNaNInTheWarp) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Net zero = load(std::vector<float>(kTableFloats, 0.0f));
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so a case can carry its own
    // edit of the network.
    void (*edit)(Net&);
    float flow_x, keep;
  };
  const Case cases[] = {
      {"F0 = inf - inf, K0 = K1 = inf",
       [](Net& n) {
         // From a table of zeros, an infinite shift makes one channel infinite in all cells. The
         // projection weights 1 and -1 then give F0 = inf - inf, a NaN that counts as 0, while
         // equal infinite K0 and K1 leave a share of one half.
         n.fine.c4.norm->shift[0] = kInf;
         n.fine.c4.norm->shift[1] = kInf;
         n.fine.projection.weights[0 * 4 + 0] = 1.0f;
         n.fine.projection.weights[1 * 4 + 0] = -1.0f;
         n.keep_head.k2.norm->shift[0] = kInf;
         n.keep_head.projection.weights[0 * 2 + 0] = 1.0f;
         n.keep_head.projection.weights[0 * 2 + 1] = 1.0f;
       },
       0.0f, 0.5f},
      {"F0 = inf, K0 = inf, K1 = inf x 0",
       [](Net& n) {
         // Here a single infinite term reaches F0, and tanh of infinity is 1. K1 is infinity times
         // a zero weight, so it counts as 0 and K0 wins the softmax completely.
         n.fine.c4.norm->shift[0] = kInf;
         n.fine.projection.weights[0 * 4 + 0] = 1.0f;
         n.keep_head.k2.norm->shift[0] = kInf;
         n.keep_head.projection.weights[0 * 2 + 0] = 1.0f;
       },
       1.0f, 1.0f},
      {"K0 = inf x 0, K1 = inf",
       [](Net& n) {
         // The mirror of the case before for the keep share: K0 counts as 0 against an infinite
         // K1, so the share is 0. The fine block is untouched and the flow stays 0.
         n.keep_head.k2.norm->shift[0] = kInf;
         n.keep_head.projection.weights[0 * 2 + 1] = 1.0f;
       },
       0.0f, 0.0f},
  };
  const Inputs in = random_inputs(61);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the infinities of one edit do not carry over into the next.
    Net n = zero;
    c.edit(n);
    Workspace w;
    const EyeWarp warp = infer(n, in.image, in.maps, {13.0f, 0.0f}, w);
    for (std::size_t cell = 0; cell < kCells; ++cell) {
      ASSERT_EQ(warp.flow[2 * cell], c.flow_x) << cell;
      // The second flow output has zero weights in all cases. Where its input is infinite the
      // product is NaN, which must come out as 0 too.
      ASSERT_EQ(warp.flow[2 * cell + 1], 0.0f) << cell;
      ASSERT_EQ(warp.keep[cell], c.keep) << cell;
    }
  }
}

// The engine spreads the products over its own pool: OpenBLAS must run each one on the calling
// thread, with no pool of its own beside oneTBB's.
TEST(GazeBlas, RunsEveryProductOnTheCallingThread) {
  std::mt19937 rng(12);
  // One product is run before the setting is asked for, and its result is not needed.
  conv(Map{3, 3, 2, uniform(18, -1.0f, 1.0f, rng)}, random_conv(3, 2, 2, false, rng));
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

}  // namespace
}  // namespace orvanta::engine::gaze
