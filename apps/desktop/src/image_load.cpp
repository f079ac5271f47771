// Picture loading: a bounded read of a regular file, the JPEG and PNG decoders, orientation, the
// 1920 x 1080 cap and the premultiplication into the engine's frames.
#include "image_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvanta::desktop::image_load {
namespace {

constexpr std::string_view kOpenFailed = "Could not open that image: ";

std::string open_failed(std::string_view reason) {
  return std::string(kOpenFailed) + std::string(reason);
}

bool is_white_space(char32_t c) {
  // Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The length of the UTF-8 sequence at the front of `text` and its code point; 0 when broken.
std::pair<std::size_t, char32_t> first_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xe ? 3 : 0;
  if (lead >> 3 == 0x1e) length = 4;
  if (length == 0 || length > text.size()) return {0, 0};
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (byte(i) >> 6 != 0x2) return {0, 0};
    c = c << 6 | (byte(i) & 0x3f);
  }
  return {length, c};
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto [length, c] = first_code_point(text);
    if (length == 0 || !is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    const auto [length, c] = first_code_point(text.substr(start));
    if (length != text.size() - start || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The whole content of a regular file of at most kMaxBytes, or the reason it cannot be had.
// The path comes from outside: a device, a pipe or a directory is refused before anything is
// read (a pipe is opened without waiting for a writer), and no more than the limit is read
// even from a file that grows meanwhile.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(io_reason(last_error()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_reason(last_error()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("it is not a regular file."));
  const std::string too_large = "it is larger than 16 MiB.";
  if (info.st_size > static_cast<off_t>(kMaxBytes)) return std::unexpected(too_large);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxBytes) return std::unexpected(too_large);
      bytes.resize(std::min(bytes.size() * 2, kMaxBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_reason(last_error()));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxBytes) return std::unexpected(too_large);
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string decode_reason(const picture::DecodeError& error) {
  if (error.kind == picture::DecodeError::Kind::Unsupported) {
    return "this kind of file is not supported. Use a PNG or JPEG picture.";
  }
  return "the file is damaged or is not a picture (" + error.description + ").";
}

std::string io_reason(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "the file was not found.";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "the app is not allowed to read it.";
  }
  return error.message() + ".";
}

core::VideoFrame to_frame(const picture::Picture& picture) {
  core::VideoFrame frame;
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  if (picture.rgba.size() != pixels * 4) return frame;  // not a whole picture: an empty frame
  frame.width = picture.width;
  frame.height = picture.height;
  frame.stride = std::size_t{picture.width} * 4;
  frame.timestamp = 0;
  frame.data.resize(pixels * 4);
  const std::uint8_t* in = picture.rgba.data();
  std::uint8_t* out = frame.data.data();
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    const unsigned a = in[i + 3];
    out[i + 0] = static_cast<std::uint8_t>(in[i + 2] * a / 255);
    out[i + 1] = static_cast<std::uint8_t>(in[i + 1] * a / 255);
    out[i + 2] = static_cast<std::uint8_t>(in[i + 0] * a / 255);
    out[i + 3] = 255;
  }
  return frame;
}

FrameResult load_background(std::string_view path) {
  const std::string name(trim(path));
  if (name.empty()) return std::unexpected(open_failed("no file was named."));
  const auto bytes = read_file(name);
  if (!bytes) return std::unexpected(open_failed(bytes.error()));
  // The content names the format; only content that names none falls back to the name.
  auto format = picture::recognise(*bytes);
  if (format == picture::PictureFormat::Unknown) format = picture::format_from_extension(name);
  picture::DecodeOptions options;
  options.format = format;
  options.orientation = picture::read_orientation(*bytes);
  options.fit = kBackgroundBox;
  const auto decoded = picture::decode_picture(*bytes, options);
  if (!decoded) return std::unexpected(open_failed(decode_reason(decoded.error())));
  return to_frame(*decoded);
}

FrameResult decode_background(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) {
    return std::unexpected(std::string("The background picture is empty or too large."));
  }
  picture::DecodeOptions options;
  options.fit = kBackgroundBox;
  const auto decoded = picture::decode_picture(bytes, options);
  if (!decoded) {
    return std::unexpected("Could not read the background picture: " +
                           decode_reason(decoded.error()));
  }
  return to_frame(*decoded);
}

FrameResult decode_overlay(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) {
    return std::unexpected(std::string("The card picture is empty or too large."));
  }
  picture::DecodeOptions options;
  options.limits.max_pixels = kMaxCardPixels;
  options.limits.max_side = core::VideoFrame::kMaxSide;
  const auto decoded = picture::decode_picture(bytes, options);
  if (!decoded) {
    return std::unexpected("Could not read the card picture: " + decode_reason(decoded.error()));
  }
  core::VideoFrame frame = to_frame(*decoded);
  // The away scene blends the card by its own alpha over premultiplied colours.
  for (std::size_t i = 3; i < frame.data.size(); i += 4) frame.data[i] = decoded->rgba[i];
  return frame;
}

}  // namespace orvanta::desktop::image_load
