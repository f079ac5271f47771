// The gaze-warp network: a small convolutional network that looks at one 64 x 48 eye crop and
// its six outline points and answers, per cell, where to take the colour from and how much of
// it to keep rather than white. Eye contact redraws each eye with the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::engine::gaze {

inline constexpr std::uint32_t kMapWidth = 64;
inline constexpr std::uint32_t kMapHeight = 48;
inline constexpr std::size_t kCells = std::size_t{kMapWidth} * kMapHeight;
// Floats in the weight table, and channels of the network's picture and point inputs.
inline constexpr std::size_t kTableFloats = 250'032;
inline constexpr std::size_t kImageChannels = 3;
inline constexpr std::size_t kPointChannels = 12;

// Six (x, y) points of an eye outline, in its canonical order.
using Points = std::array<std::pair<float, float>, 6>;

// The network's answer for one eye crop, row-major over the 48 x 64 cells.
struct EyeWarp {
  std::array<float, kCells * 2> flow{};  // displacement x then y, -1..1 shares of half the crop
  std::array<float, kCells> keep{};      // share of the sampled colour kept, 0..1
};

// Buffers one caller reuses from inference to inference, so steady calls allocate nothing. A
// workspace serves one call at a time; the plain `infer` uses one of the calling thread's own.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;

  struct Buffers;
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// The answer to a weight table that does not belong to this network.
inline constexpr std::string_view kTableMismatch = "gaze-warp.bin does not match the network";

// A feature map: height x width cells of `channels` values each, row-major, the channels of one
// cell together (channel c of row y, column x at (y x width + x) x channels + c).
struct Map {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  std::vector<float> values;

  static Map zeros(std::uint32_t height, std::uint32_t width, std::uint32_t channels);
  // Whether the values fill the size exactly.
  bool well_formed() const;

  // A map of the first map's size whose cells hold the first map's channels, then the second's
  // (then the third's). A map of another size, or one whose values do not fill it, adds its
  // channels as zeros.
  static Map concat(const Map& first, const Map& second);
  static Map concat(const Map& first, const Map& second, const Map& third);
};

// A dense layer of the condition: output o = max(0, bias[o] + sum of input[i] x weight[i x 16 +
// o]), a NaN counting as 0.
struct Dense {
  static constexpr std::uint32_t kOutputs = 16;
  std::uint32_t inputs = 0;
  std::vector<float> weights;  // input-major, inputs x 16
  std::array<float, kOutputs> bias{};

  // Inputs beyond `input` count as 0; a layer whose weights do not fill inputs x 16 answers
  // from its biases alone.
  std::array<float, kOutputs> apply(std::span<const float> input) const;
};

// A same-size convolution with zero padding of (kernel - 1) / 2 cells on each side.
struct Conv {
  std::uint32_t kernel = 1;  // odd
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  // The weight of kernel row ky, column kx, input ci and output co at
  // ((ky x kernel + kx) x inputs + ci) x outputs + co.
  std::vector<float> weights;
  // A folded batch normalisation: each value v of output co becomes max(v, 0) x scale[co] +
  // shift[co] (the ReLU first; a NaN counts as 0).
  struct Norm {
    std::vector<float> scale;
    std::vector<float> shift;
  };
  std::optional<Norm> norm;

  // An odd kernel, a weight per kernel cell, input and output, and a scale and shift per output.
  bool well_formed() const;
};

// A densely connected block: each convolution reads every map made before it in the block, then
// a 1 x 1 projection.
struct DenseBlock {
  Conv c1, c2, c3, c4, projection;
};

// Two convolutions and a 1 x 1 projection to the two inputs of the keep share's softmax.
struct KeepHead {
  Conv k1, k2, projection;
};

struct Net {
  std::array<Dense, 3> dense;  // the condition: 2 -> 16 -> 16 -> 16
  DenseBlock coarse;           // at half size, on the picture, the point maps and the condition
  DenseBlock fine;             // at full size, on the same and the upsampled coarse answer
  KeepHead keep_head;          // on the fine answer's channels 2 and 3

  // The network from a weight table of kTableFloats little-endian floats; a table of another
  // length answers kTableMismatch.
  static std::expected<Net, std::string> from_table(std::span<const std::byte> table);
};

// A cursor over a weight table (which must outlive it), counted in floats. Nothing is ever read
// past the table's end: a read that would need more values than remain answers kTableMismatch
// and leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> table) : table_(table) {}

  // The next n values, decoded as little-endian 32-bit floats; the cursor advances by n.
  std::expected<std::vector<float>, std::string> take(std::size_t n);
  // A normalised convolution: its weights, then gamma, beta, running mean and running variance
  // per output, folded into scale = gamma / sqrt(variance + 0.00001), shift = beta - mean x scale.
  std::expected<Conv, std::string> conv(std::uint32_t kernel, std::uint32_t inputs,
                                        std::uint32_t outputs);
  // A 1 x 1 convolution of weights alone.
  std::expected<Conv, std::string> projection(std::uint32_t inputs, std::uint32_t outputs);
  // A dense layer of `inputs` x 16 weights, then 16 biases.
  std::expected<Dense, std::string> dense(std::uint32_t inputs);

  std::size_t position() const { return position_; }
  bool at_end() const { return position_ * 4 == table_.size(); }

 private:
  std::span<const std::byte> table_;
  std::size_t position_ = 0;
};

// The network of the weight table built into the program, loaded on first use (once, whichever
// thread comes first) and shared read-only afterwards. A built-in table that does not load is
// fatal: the message goes to stderr and the process aborts.
const Net& net();

// The convolution over a map, through the matrix product. A map whose channels are not the
// layer's inputs, or a layer that is not well formed, gives all zeros (of the map's size and the
// layer's outputs).
Map conv(const Map& input, const Conv& layer);
// The block over a map: x1 = c1(input), x2 = c2(x1), x3 = c3(x1, x2), x4 = c4(x1, x2, x3), and
// the projection of x4.
Map trans(const Map& input, const DenseBlock& block);
// A map at twice the height and width: cell (y, x) is the mean of the coarse map over rows
// y / 2 and (y + 1) / 2 and columns x / 2 and (x + 1) / 2 (rounded down, a coinciding row or
// column counted twice, one beyond the last left out). A map whose values do not fill it gives
// zeros.
Map upsample(const Map& coarse);

// 48 x 64 x 12 values: per cell, for each point i, x - trunc(point x) and y - trunc(point y).
std::array<float, kCells * kPointChannels> point_maps(const Points& points);

// The warp for one crop: image is 48 x 64 x 3 (R, G, B in 0..1 per cell), maps the point maps,
// condition the network's two-value condition.
EyeWarp infer(std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition);
EyeWarp infer(std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition, Workspace& workspace);
// The same through another network. An image or maps of another length, or a network whose
// layers are not this network's, answers the identity warp (flow 0, keep 1). The bytes of the
// answer never depend on how many threads run the call.
EyeWarp infer(const Net& network, std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition);
EyeWarp infer(const Net& network, std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition, Workspace& workspace);

}  // namespace orvanta::engine::gaze
