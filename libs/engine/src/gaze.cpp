#include "orvanta/engine/gaze.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <cblas.h>
#include <tbb/task_arena.h>

#include "gaze_layout.h"
#include "gaze_table.h"
#include "orvanta/engine/parallel.h"

namespace orvanta::engine::gaze {

using layout::ConvShape;

namespace {

// Output cells per matrix product at most. Every convolution's cells are cut into bands of a
// fixed size whatever the thread count, so each band's product, and with it every summation
// order, is the same on one thread as on many: the answer's bytes never depend on the pool. 32
// cells give the fine block 96 bands, enough to keep eight workers even, while each product
// stays large enough to run near the BLAS's best; the half-size map takes bands of 16, 48 rather
// than 24, so its few bands still share out evenly.
constexpr std::size_t kBandCells = 32;

constexpr std::uint32_t kHalfHeight = kMapHeight / 2;
constexpr std::uint32_t kHalfWidth = kMapWidth / 2;
constexpr std::size_t kHalfCells = std::size_t{kHalfHeight} * kHalfWidth;

// The ReLU of the folded normalisation and of the dense layers: a NaN counts as 0.
float relu(float v) {
  return v > 0.0f ? v : 0.0f;
}

// a x b x c without overflow, or nullopt.
std::optional<std::size_t> product(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t ab = 0;
  std::size_t abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return {};
  return abc;
}

// A map's values seen as cells `stride` floats apart, read from the first channels of each
// cell. Layers read and write through such views, so the maps of a densely connected block share
// one buffer: each layer writes its outputs at its own channel offset, and the concatenation of
// what came before is the buffer's first channels.
struct Cells {
  const float* data;
  std::uint32_t height;
  std::uint32_t width;
  std::size_t stride;
  std::size_t count() const { return std::size_t{height} * width; }
};

struct Target {
  float* data;
  std::size_t stride;
};

// The band size of a map of this many cells.
std::size_t band_cells(std::size_t cells) {
  return cells <= kHalfCells ? kBandCells / 2 : kBandCells;
}

std::size_t band_count(std::size_t cells) {
  return (cells + band_cells(cells) - 1) / band_cells(cells);
}

// The im2col rows of cells first .. first + count: each row the cell's receptive field, kernel
// rows outer, then kernel columns, then input channels (the weights' order); cells beyond the
// map's edge are 0.
void gather(const Cells& in, std::uint32_t kernel, std::uint32_t inputs, std::size_t first,
            std::size_t count, float* rows) {
  const std::size_t span = std::size_t{kernel} * inputs;  // one kernel row
  const std::size_t field = span * kernel;
  const std::ptrdiff_t pad = kernel / 2;
  const std::ptrdiff_t height = in.height;
  const std::ptrdiff_t width = in.width;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t cell = first + n;
    const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(cell / in.width);
    const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(cell % in.width);
    // The kernel columns that land inside the map (the cell's own column always does).
    const std::ptrdiff_t kx0 = std::max<std::ptrdiff_t>(0, pad - x);
    const std::ptrdiff_t kx1 = std::min<std::ptrdiff_t>(kernel, width + pad - x);
    float* row = rows + n * field;
    for (std::ptrdiff_t ky = 0; ky < kernel; ++ky) {
      float* seg = row + ky * span;
      const std::ptrdiff_t yy = y + ky - pad;
      if (yy < 0 || yy >= height) {
        std::fill(seg, seg + span, 0.0f);
        continue;
      }
      std::fill(seg, seg + kx0 * inputs, 0.0f);
      const float* src = in.data + static_cast<std::size_t>(yy * width + x + kx0 - pad) * in.stride;
      if (in.stride == inputs) {
        std::memcpy(seg + kx0 * inputs, src, static_cast<std::size_t>(kx1 - kx0) * inputs * 4);
      } else {
        for (std::ptrdiff_t kx = kx0; kx < kx1; ++kx)
          std::memcpy(seg + kx * inputs, src + (kx - kx0) * in.stride, std::size_t{inputs} * 4);
      }
      std::fill(seg + kx1 * inputs, seg + span, 0.0f);
    }
  }
}

// One band of a convolution: im2col of its cells into `rows` (a 1 x 1 kernel reads the map as it
// is), one serial product, then the ReLU and the folded normalisation.
void convolve_band(const Cells& in, const Conv& layer, Target out, float* rows, std::size_t first,
                   std::size_t count) {
  const std::size_t field = std::size_t{layer.kernel} * layer.kernel * layer.inputs;
  const float* a = in.data + first * in.stride;
  std::size_t lda = in.stride;
  if (layer.kernel != 1) {
    gather(in, layer.kernel, layer.inputs, first, count, rows);
    a = rows;
    lda = field;
  }
  float* c = out.data + first * out.stride;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(count),
              static_cast<blasint>(layer.outputs), static_cast<blasint>(field), 1.0f, a,
              static_cast<blasint>(lda), layer.weights.data(), static_cast<blasint>(layer.outputs),
              0.0f, c, static_cast<blasint>(out.stride));
  if (!layer.norm) return;
  const float* scale = layer.norm->scale.data();
  const float* shift = layer.norm->shift.data();
  for (std::size_t n = 0; n < count; ++n) {
    float* v = c + n * out.stride;
    for (std::uint32_t co = 0; co < layer.outputs; ++co)
      v[co] = relu(v[co]) * scale[co] + shift[co];
  }
}

// OpenBLAS runs every product on the calling thread: the bands are spread over oneTBB, and a
// BLAS pool beside it would oversubscribe the cores and cut products by its own thread count.
void hold_blas_to_one_thread() {
  static const bool held = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)held;
}

// Workers of the calling arena, each of which may gather a band at once.
std::size_t worker_slots() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// Floats of im2col scratch that `convolve` needs for a layer of this field: one band's rows for
// each worker, so a band's rows are still in cache when its product reads them.
std::size_t scratch_floats(std::size_t field) {
  return worker_slots() * kBandCells * field;
}

// The convolution of a well-formed layer whose inputs are the view's first channels into `out`,
// bands spread over the pool. `columns` holds scratch_floats(field) when the kernel is above 1:
// a worker gathers into its own slot (its index in the arena), and runs one band at a time, so
// no two bands in flight share scratch. Which slot a band uses never changes its floats.
// `finish(first, count)` runs on each band's cells once its outputs are made, in the same task:
// work that reads only those cells' outputs needs no pass of its own.
template <typename Finish>
void convolve(const Cells& in, const Conv& layer, Target out, std::span<float> columns,
              Finish&& finish) {
  hold_blas_to_one_thread();
  const std::size_t cells = in.count();
  const std::size_t slot_floats =
      kBandCells * std::size_t{layer.kernel} * layer.kernel * layer.inputs;
  const std::size_t slots = layer.kernel == 1 ? 0 : columns.size() / slot_floats;
  parallel::for_rows(
      band_count(cells),
      [&](std::size_t b0, std::size_t b1) {
        float* rows = nullptr;
        if (layer.kernel != 1) {
          const int index = tbb::this_task_arena::current_thread_index();
          // Always a slot of the arena; should the scratch ever be short, skip rather than race.
          if (index < 0 || static_cast<std::size_t>(index) >= slots) return;
          rows = columns.data() + static_cast<std::size_t>(index) * slot_floats;
        }
        for (std::size_t b = b0; b < b1; ++b) {
          const std::size_t first = b * band_cells(cells);
          const std::size_t count = std::min(band_cells(cells), cells - first);
          convolve_band(in, layer, out, rows, first, count);
          finish(first, count);
        }
      },
      1);
}

void convolve(const Cells& in, const Conv& layer, Target out, std::span<float> columns) {
  convolve(in, layer, out, columns, [](std::size_t, std::size_t) {});
}

bool has_shape(const Conv& layer, const ConvShape& shape) {
  return layer.well_formed() && layer.kernel == shape.kernel && layer.inputs == shape.inputs &&
         layer.outputs == shape.outputs && layer.norm.has_value() == shape.normalised;
}

bool has_shape(const DenseBlock& b, const std::array<ConvShape, 5>& shape) {
  return has_shape(b.c1, shape[0]) && has_shape(b.c2, shape[1]) && has_shape(b.c3, shape[2]) &&
         has_shape(b.c4, shape[3]) && has_shape(b.projection, shape[4]);
}

// Whether a network has exactly this network's layers, so the workspace's buffers fit it.
bool fits(const Net& net) {
  for (std::size_t i = 0; i < net.dense.size(); ++i) {
    const Dense& d = net.dense[i];
    if (d.inputs != layout::kDenseInputs[i] ||
        d.weights.size() != std::size_t{d.inputs} * Dense::kOutputs)
      return false;
  }
  const KeepHead& k = net.keep_head;
  return has_shape(net.coarse, layout::kCoarse) && has_shape(net.fine, layout::kFine) &&
         has_shape(k.k1, layout::kKeepHead[0]) && has_shape(k.k2, layout::kKeepHead[1]) &&
         has_shape(k.projection, layout::kKeepHead[2]);
}

// Whether each layer of a block reads what the ones before it made.
bool chains(const DenseBlock& b) {
  const Conv* layers[] = {&b.c1, &b.c2, &b.c3, &b.c4, &b.projection};
  for (const Conv* l : layers)
    if (!l->well_formed()) return false;
  return b.c2.inputs == b.c1.outputs && b.c3.inputs == b.c1.outputs + b.c2.outputs &&
         b.c4.inputs == b.c1.outputs + b.c2.outputs + b.c3.outputs &&
         b.projection.inputs == b.c4.outputs;
}

std::size_t field_of(const Conv& layer) {
  return layer.kernel == 1 ? 0 : std::size_t{layer.kernel} * layer.kernel * layer.inputs;
}

// A block over a view whose first channels are c1's inputs: x1, x2 and x3 side by side in
// `maps` (cells c4.inputs floats apart), x4 in `last`, the projection in `out`. The 1 x 1
// projection of a band's cells reads only their x4, so it runs right after c4's band, followed
// by `then(first, count)` on the projected cells.
template <typename Then>
void run_block(const Cells& in, const DenseBlock& b, float* maps, float* last, float* out,
               std::span<float> columns, Then&& then) {
  const std::size_t stride = b.c4.inputs;
  const Cells made{maps, in.height, in.width, stride};
  convolve(in, b.c1, {maps, stride}, columns);
  convolve(made, b.c2, {maps + b.c1.outputs, stride}, columns);
  convolve(made, b.c3, {maps + b.c1.outputs + b.c2.outputs, stride}, columns);
  const Cells x4{last, in.height, in.width, b.c4.outputs};
  convolve(made, b.c4, {last, b.c4.outputs}, columns, [&](std::size_t first, std::size_t count) {
    convolve_band(x4, b.projection, {out, b.projection.outputs}, nullptr, first, count);
    then(first, count);
  });
}

void run_block(const Cells& in, const DenseBlock& b, float* maps, float* last, float* out,
               std::span<float> columns) {
  run_block(in, b, maps, last, out, columns, [](std::size_t, std::size_t) {});
}

// Rows y0 .. y1 of the half-size map, each cell the mean of a 2 x 2 block of the full one (both
// sides even).
void halve_rows(const Cells& full, std::uint32_t channels, float* half, std::size_t y0,
                std::size_t y1) {
  const std::uint32_t width = full.width / 2;
  for (std::size_t y = y0; y < y1; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* a = full.data + (2 * y * full.width + 2 * x) * full.stride;
      const float* b = a + full.stride;
      const float* c = a + full.width * full.stride;
      const float* d = c + full.stride;
      float* o = half + (y * width + x) * channels;
      for (std::uint32_t ch = 0; ch < channels; ++ch)
        o[ch] = (a[ch] + b[ch] + c[ch] + d[ch]) * 0.25f;
    }
}

// The upsampling rule over a packed height x width map into a (2 height) x (2 width) view.
void upsample_into(const float* coarse, std::uint32_t height, std::uint32_t width,
                   std::uint32_t channels, float* out, std::size_t out_stride) {
  const std::size_t out_width = std::size_t{width} * 2;
  parallel::for_rows(
      std::size_t{height} * 2,
      [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
          const std::size_t r0 = y / 2;
          const std::size_t r1 = (y + 1) / 2;
          for (std::size_t x = 0; x < out_width; ++x) {
            const std::size_t c0 = x / 2;
            const std::size_t c1 = (x + 1) / 2;
            const std::size_t rows[] = {r0, r1};
            const std::size_t cols[] = {c0, c1};
            // The cells that land inside the coarse map, in the order they are summed.
            const float* terms[4];
            int count = 0;
            for (std::size_t r : rows) {
              if (r >= height) continue;
              for (std::size_t c : cols)
                if (c < width) terms[count++] = coarse + (r * width + c) * channels;
            }
            // Summed channel by channel from 0 in that order, then divided.
            float* o = out + (y * out_width + x) * out_stride;
            std::fill(o, o + channels, 0.0f);
            for (int t = 0; t < count; ++t)
              for (std::uint32_t ch = 0; ch < channels; ++ch) o[ch] += terms[t][ch];
            const float n = static_cast<float>(count);
            for (std::uint32_t ch = 0; ch < channels; ++ch) o[ch] /= n;
          }
        }
      },
      4);
}

// A NaN among the last layer's outputs counts as 0, as it does in the ReLU: the answer is then
// always a displacement in -1..1 and a share in 0..1.
float number_or_zero(float v) {
  return std::isnan(v) ? 0.0f : v;
}

// The first share of the two-way softmax, exp(k0 - m) / (exp(k0 - m) + exp(k1 - m)) with m the
// larger, where one exponent is exp(0) = 1; written through d = k1 - k0 (the same floats for
// finite values) so that an infinite input answers its limit and equal infinities share evenly.
float first_share(float k0, float k1) {
  const float d = number_or_zero(k1) - number_or_zero(k0);
  if (std::isnan(d)) return 0.5f;
  if (d <= 0.0f) return 1.0f / (1.0f + std::exp(d));
  const float e = std::exp(-d);
  return e / (e + 1.0f);
}

EyeWarp identity_warp() {
  EyeWarp warp;
  warp.keep.fill(1.0f);
  return warp;
}

// Widths of the shared buffers' cells.
constexpr std::size_t kInputStride = layout::kFine[0].inputs;  // picture, points, condition, coarse
constexpr std::size_t kCoarseMaps = layout::kCoarse[3].inputs;
constexpr std::size_t kFineMaps = layout::kFine[3].inputs;

template <std::size_t N>
constexpr std::size_t widest_field(const std::array<ConvShape, N>& block) {
  std::size_t n = 0;
  for (const ConvShape& s : block)
    if (s.kernel > 1) n = std::max(n, s.field());
  return n;
}
constexpr std::size_t kWidestField = std::max(
    {widest_field(layout::kCoarse), widest_field(layout::kFine), widest_field(layout::kKeepHead)});

}  // namespace

// Everything one inference writes, sized on the first call and reused after.
struct Workspace::Buffers {
  std::vector<float> input;        // full size: the network's input, then the upsampled answer
  std::vector<float> half;         // half size, the input's first channels
  std::vector<float> coarse_maps;  // x1, x2, x3 of the coarse block side by side
  std::vector<float> coarse_last;  // its x4
  std::vector<float> coarse_out;   // its projection, then C = tanh of it
  std::vector<float> fine_maps;
  std::vector<float> fine_last;
  std::vector<float> fine_out;  // F
  std::vector<float> keep_first;
  std::vector<float> keep_second;
  std::vector<float> keep_out;  // K
  std::vector<float> columns;   // im2col rows of one band of the widest layer per worker
  bool sized = false;

  void size_once() {
    // The arena's width is known only here; the scratch grows if it widens, else stays.
    const std::size_t scratch = scratch_floats(kWidestField);
    if (columns.size() < scratch) columns.resize(scratch);
    if (sized) return;
    input.resize(kCells * kInputStride);
    half.resize(kHalfCells * layout::kInputChannels);
    coarse_maps.resize(kHalfCells * kCoarseMaps);
    coarse_last.resize(kHalfCells * layout::kCoarse[3].outputs);
    coarse_out.resize(kHalfCells * layout::kCoarse[4].outputs);
    fine_maps.resize(kCells * kFineMaps);
    fine_last.resize(kCells * layout::kFine[3].outputs);
    fine_out.resize(kCells * layout::kFine[4].outputs);
    keep_first.resize(kCells * layout::kKeepHead[0].outputs);
    keep_second.resize(kCells * layout::kKeepHead[1].outputs);
    keep_out.resize(kCells * layout::kKeepHead[2].outputs);
    sized = true;
  }
};

Workspace::Workspace() : buffers_(std::make_unique<Buffers>()) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

Map Map::zeros(std::uint32_t height, std::uint32_t width, std::uint32_t channels) {
  Map m{height, width, channels, {}};
  m.values.assign(std::size_t{height} * width * channels, 0.0f);
  return m;
}

bool Map::well_formed() const {
  const auto n = product(height, width, channels);
  return n && *n == values.size();
}

namespace {

Map concat_maps(std::span<const Map* const> maps) {
  const Map& first = *maps[0];
  std::uint32_t channels = 0;
  for (const Map* m : maps) channels += m->channels;
  Map out = Map::zeros(first.height, first.width, channels);
  const std::size_t cells = std::size_t{first.height} * first.width;
  std::uint32_t offset = 0;
  for (const Map* m : maps) {
    if (m->well_formed() && m->height == first.height && m->width == first.width)
      for (std::size_t cell = 0; cell < cells; ++cell)
        std::copy_n(m->values.data() + cell * m->channels, m->channels,
                    out.values.data() + cell * channels + offset);
    offset += m->channels;
  }
  return out;
}

}  // namespace

Map Map::concat(const Map& first, const Map& second) {
  const Map* maps[] = {&first, &second};
  return concat_maps(maps);
}

Map Map::concat(const Map& first, const Map& second, const Map& third) {
  const Map* maps[] = {&first, &second, &third};
  return concat_maps(maps);
}

std::array<float, Dense::kOutputs> Dense::apply(std::span<const float> input) const {
  const bool filled = weights.size() == std::size_t{inputs} * kOutputs;
  const std::size_t n = filled ? std::min<std::size_t>(inputs, input.size()) : 0;
  std::array<float, kOutputs> out{};
  for (std::uint32_t o = 0; o < kOutputs; ++o) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += input[i] * weights[i * kOutputs + o];
    out[o] = relu(bias[o] + sum);
  }
  return out;
}

bool Conv::well_formed() const {
  if (kernel % 2 == 0 || inputs == 0 || outputs == 0) return false;
  const auto field = product(kernel, kernel, inputs);
  const auto n = field ? product(*field, outputs, 1) : std::nullopt;
  if (!n || *n != weights.size()) return false;
  return !norm || (norm->scale.size() == outputs && norm->shift.size() == outputs);
}

std::expected<std::vector<float>, std::string> Reader::take(std::size_t n) {
  const std::size_t left = table_.size() / 4 - position_;
  if (n > left) return std::unexpected(std::string(kTableMismatch));
  std::vector<float> values(n);
  const std::byte* p = table_.data() + position_ * 4;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    const std::uint32_t bits =
        std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
        std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
    values[i] = std::bit_cast<float>(bits);
  }
  position_ += n;
  return values;
}

std::expected<Conv, std::string> Reader::projection(std::uint32_t inputs, std::uint32_t outputs) {
  auto weights = take(std::size_t{inputs} * outputs);
  if (!weights) return std::unexpected(weights.error());
  return Conv{1, inputs, outputs, std::move(*weights), std::nullopt};
}

std::expected<Conv, std::string> Reader::conv(std::uint32_t kernel, std::uint32_t inputs,
                                              std::uint32_t outputs) {
  const auto field = product(kernel, kernel, inputs);
  const auto count = field ? product(*field, outputs, 1) : std::nullopt;
  if (!count) return std::unexpected(std::string(kTableMismatch));
  auto weights = take(*count);
  if (!weights) return std::unexpected(weights.error());
  auto gamma = take(outputs);
  auto beta = take(outputs);
  auto mean = take(outputs);
  auto variance = take(outputs);
  if (!gamma || !beta || !mean || !variance) return std::unexpected(std::string(kTableMismatch));
  Conv::Norm norm{std::vector<float>(outputs), std::vector<float>(outputs)};
  for (std::uint32_t co = 0; co < outputs; ++co) {
    norm.scale[co] = (*gamma)[co] / std::sqrt((*variance)[co] + 0.00001f);
    norm.shift[co] = (*beta)[co] - (*mean)[co] * norm.scale[co];
  }
  return Conv{kernel, inputs, outputs, std::move(*weights), std::move(norm)};
}

std::expected<Dense, std::string> Reader::dense(std::uint32_t inputs) {
  auto weights = take(std::size_t{inputs} * Dense::kOutputs);
  if (!weights) return std::unexpected(weights.error());
  auto bias = take(Dense::kOutputs);
  if (!bias) return std::unexpected(bias.error());
  Dense d{inputs, std::move(*weights), {}};
  std::copy(bias->begin(), bias->end(), d.bias.begin());
  return d;
}

namespace {

std::expected<Conv, std::string> read_layer(Reader& reader, const ConvShape& s) {
  return s.normalised ? reader.conv(s.kernel, s.inputs, s.outputs)
                      : reader.projection(s.inputs, s.outputs);
}

template <std::size_t N>
std::expected<void, std::string> read_layers(Reader& reader, const std::array<ConvShape, N>& shapes,
                                             const std::array<Conv*, N>& layers) {
  for (std::size_t i = 0; i < N; ++i) {
    auto layer = read_layer(reader, shapes[i]);
    if (!layer) return std::unexpected(layer.error());
    *layers[i] = std::move(*layer);
  }
  return {};
}

}  // namespace

std::expected<Net, std::string> Net::from_table(std::span<const std::byte> table) {
  Reader reader(table);
  Net net;
  for (std::size_t i = 0; i < net.dense.size(); ++i) {
    auto d = reader.dense(layout::kDenseInputs[i]);
    if (!d) return std::unexpected(d.error());
    net.dense[i] = std::move(*d);
  }
  DenseBlock& c = net.coarse;
  DenseBlock& f = net.fine;
  KeepHead& k = net.keep_head;
  if (auto r = read_layers<5>(reader, layout::kCoarse, {&c.c1, &c.c2, &c.c3, &c.c4, &c.projection});
      !r)
    return std::unexpected(r.error());
  if (auto r = read_layers<5>(reader, layout::kFine, {&f.c1, &f.c2, &f.c3, &f.c4, &f.projection});
      !r)
    return std::unexpected(r.error());
  if (auto r = read_layers<3>(reader, layout::kKeepHead, {&k.k1, &k.k2, &k.projection}); !r)
    return std::unexpected(r.error());
  if (!reader.at_end()) return std::unexpected(std::string(kTableMismatch));
  return net;
}

const Net& net() {
  static const Net kNet = [] {
    auto loaded = Net::from_table(detail::builtin_table());
    if (!loaded) {
      std::fprintf(stderr, "orvanta: %s\n", loaded.error().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return kNet;
}

Map conv(const Map& input, const Conv& layer) {
  Map out = Map::zeros(input.height, input.width, layer.outputs);
  if (!layer.well_formed() || !input.well_formed() || input.channels != layer.inputs ||
      out.values.empty())
    return out;
  std::vector<float> columns(scratch_floats(field_of(layer)));
  convolve({input.values.data(), input.height, input.width, input.channels}, layer,
           {out.values.data(), layer.outputs}, columns);
  return out;
}

Map trans(const Map& input, const DenseBlock& block) {
  Map out = Map::zeros(input.height, input.width, block.projection.outputs);
  if (!chains(block) || !input.well_formed() || input.channels != block.c1.inputs ||
      out.values.empty())
    return out;
  const std::size_t cells = std::size_t{input.height} * input.width;
  std::vector<float> maps(cells * block.c4.inputs);
  std::vector<float> last(cells * block.c4.outputs);
  std::size_t field = 0;
  for (const Conv* l : {&block.c1, &block.c2, &block.c3, &block.c4})
    field = std::max(field, field_of(*l));
  std::vector<float> columns(scratch_floats(field));
  run_block({input.values.data(), input.height, input.width, input.channels}, block, maps.data(),
            last.data(), out.values.data(), columns);
  return out;
}

Map upsample(const Map& coarse) {
  if (coarse.height > std::numeric_limits<std::uint32_t>::max() / 2 ||
      coarse.width > std::numeric_limits<std::uint32_t>::max() / 2)
    return {};
  Map out = Map::zeros(coarse.height * 2, coarse.width * 2, coarse.channels);
  if (!coarse.well_formed() || out.values.empty()) return out;
  upsample_into(coarse.values.data(), coarse.height, coarse.width, coarse.channels,
                out.values.data(), coarse.channels);
  return out;
}

std::array<float, kCells * kPointChannels> point_maps(const Points& points) {
  std::array<float, kCells * kPointChannels> maps;
  for (std::uint32_t y = 0; y < kMapHeight; ++y)
    for (std::uint32_t x = 0; x < kMapWidth; ++x) {
      float* cell = maps.data() + (std::size_t{y} * kMapWidth + x) * kPointChannels;
      for (std::size_t i = 0; i < points.size(); ++i) {
        cell[2 * i] = static_cast<float>(x) - std::trunc(points[i].first);
        cell[2 * i + 1] = static_cast<float>(y) - std::trunc(points[i].second);
      }
    }
  return maps;
}

namespace {

void run(const Net& net, std::span<const float> image, std::span<const float> maps,
         std::array<float, 2> condition, Workspace::Buffers& b, EyeWarp& warp) {
  // The condition through the three dense layers: the same 16 values at every cell.
  const auto e = net.dense[2].apply(net.dense[1].apply(net.dense[0].apply(condition)));

  // The input map and its half-size copy in one pass: half row y reads full rows 2y and 2y + 1.
  const Cells input{b.input.data(), kMapHeight, kMapWidth, kInputStride};
  parallel::for_rows(
      kHalfHeight,
      [&](std::size_t y0, std::size_t y1) {
        for (std::size_t cell = 2 * y0 * kMapWidth; cell < 2 * y1 * kMapWidth; ++cell) {
          float* c = b.input.data() + cell * kInputStride;
          std::copy_n(image.data() + cell * kImageChannels, kImageChannels, c);
          std::copy_n(maps.data() + cell * kPointChannels, kPointChannels, c + kImageChannels);
          std::copy(e.begin(), e.end(), c + kImageChannels + kPointChannels);
        }
        halve_rows(input, layout::kInputChannels, b.half.data(), y0, y1);
      },
      4);

  constexpr std::size_t kCoarseOut = layout::kCoarse[4].outputs;
  // C = tanh of the projection, band by band as it is made.
  run_block({b.half.data(), kHalfHeight, kHalfWidth, layout::kInputChannels}, net.coarse,
            b.coarse_maps.data(), b.coarse_last.data(), b.coarse_out.data(), b.columns,
            [&](std::size_t first, std::size_t count) {
              float* v = b.coarse_out.data();
              for (std::size_t i = first * kCoarseOut; i < (first + count) * kCoarseOut; ++i)
                v[i] = std::tanh(v[i]);
            });
  // The upsampled coarse answer joins the input's channels for the fine block.
  upsample_into(b.coarse_out.data(), kHalfHeight, kHalfWidth, kCoarseOut,
                b.input.data() + layout::kInputChannels, kInputStride);

  run_block(input, net.fine, b.fine_maps.data(), b.fine_last.data(), b.fine_out.data(), b.columns);

  constexpr std::size_t kFineOut = layout::kFine[4].outputs;
  const KeepHead& k = net.keep_head;
  convolve({b.fine_out.data() + layout::kKeepFirstChannel, kMapHeight, kMapWidth, kFineOut}, k.k1,
           {b.keep_first.data(), k.k1.outputs}, b.columns);
  // The 1 x 1 projection and the answer of a band's cells read only their k2 outputs and F.
  const Cells second{b.keep_second.data(), kMapHeight, kMapWidth, k.k2.outputs};
  convolve({b.keep_first.data(), kMapHeight, kMapWidth, k.k1.outputs}, k.k2,
           {b.keep_second.data(), k.k2.outputs}, b.columns,
           [&](std::size_t first, std::size_t count) {
             convolve_band(second, k.projection, {b.keep_out.data(), 2}, nullptr, first, count);
             for (std::size_t cell = first; cell < first + count; ++cell) {
               const float* f = b.fine_out.data() + cell * kFineOut;
               warp.flow[2 * cell] = std::tanh(number_or_zero(f[0]));
               warp.flow[2 * cell + 1] = std::tanh(number_or_zero(f[1]));
               const float* kk = b.keep_out.data() + cell * 2;
               warp.keep[cell] = first_share(kk[0], kk[1]);
             }
           });
}

}  // namespace

EyeWarp infer(const Net& network, std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition, Workspace& workspace) {
  if (image.size() != kCells * kImageChannels || maps.size() != kCells * kPointChannels ||
      !fits(network))
    return identity_warp();
  Workspace::Buffers& buffers = workspace.buffers();
  buffers.size_once();
  EyeWarp warp;
  // Isolated: while this thread waits for its bands it takes no unrelated task that could start
  // another inference on the same (thread-local) workspace.
  tbb::this_task_arena::isolate([&] { run(network, image, maps, condition, buffers, warp); });
  return warp;
}

EyeWarp infer(const Net& network, std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition) {
  thread_local Workspace workspace;
  return infer(network, image, maps, condition, workspace);
}

EyeWarp infer(std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition, Workspace& workspace) {
  return infer(net(), image, maps, condition, workspace);
}

EyeWarp infer(std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition) {
  return infer(net(), image, maps, condition);
}

}  // namespace orvanta::engine::gaze
