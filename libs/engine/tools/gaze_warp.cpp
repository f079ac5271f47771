// Runs the gaze-warp network of a weight table on inputs read from a file and writes the warps,
// so the training tool can check that its exported table means to the engine what it means to it.
// Usage: gaze_warp <table> <inputs> <outputs>. Inputs: records of little-endian floats, each the
// 48 x 64 x 3 picture, the six outline points (x, y) in map coordinates and the two-value
// condition. Outputs: per record the warp's flow (48 x 64 x 2) then keep (48 x 64), likewise.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "orvanta/engine/gaze.h"

namespace {

namespace gaze = orvanta::engine::gaze;

constexpr std::size_t kRecordFloats = gaze::kCells * gaze::kImageChannels + 12 + 2;

std::vector<std::byte> read_file(const std::filesystem::path& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ok = static_cast<bool>(f) || f.eof();
  std::vector<std::byte> bytes(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) bytes[i] = static_cast<std::byte>(chars[i]);
  return bytes;
}

void append_le(std::vector<char>& out, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gaze_warp <table> <inputs> <outputs>\n");
    return 2;
  }
  bool ok = false;
  const std::vector<std::byte> table = read_file(argv[1], ok);
  if (!ok) {
    std::fprintf(stderr, "gaze_warp: cannot read %s\n", argv[1]);
    return 1;
  }
  const auto net = gaze::Net::from_table(table);
  if (!net) {
    std::fprintf(stderr, "gaze_warp: %s\n", net.error().c_str());
    return 1;
  }
  const std::vector<std::byte> inputs = read_file(argv[2], ok);
  if (!ok || inputs.size() % (kRecordFloats * 4) != 0) {
    std::fprintf(stderr, "gaze_warp: %s is not a whole number of input records\n", argv[2]);
    return 1;
  }
  gaze::Reader reader(inputs);
  std::vector<char> out;
  gaze::Workspace workspace;
  const std::size_t records = inputs.size() / (kRecordFloats * 4);
  for (std::size_t r = 0; r < records; ++r) {
    const auto image = reader.take(gaze::kCells * gaze::kImageChannels);
    const auto xy = reader.take(12);
    const auto condition = reader.take(2);
    if (!image || !xy || !condition) return 1;  // cannot happen: the length was checked
    gaze::Points points;
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = {(*xy)[2 * i], (*xy)[2 * i + 1]};
    const auto maps = gaze::point_maps(points);
    const gaze::EyeWarp warp =
        gaze::infer(*net, *image, maps, {(*condition)[0], (*condition)[1]}, workspace);
    for (float v : warp.flow) append_le(out, v);
    for (float v : warp.keep) append_le(out, v);
  }
  std::ofstream f(argv[3], std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!f.flush()) {
    std::fprintf(stderr, "gaze_warp: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("%zu warps\n", records);
  return 0;
}
