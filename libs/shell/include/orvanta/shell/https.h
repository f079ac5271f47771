// One HTTPS GET for the application's downloads (updates and sample clips): HTTPS only, no
// redirect followed, one deadline over the whole request, the body read to at most limit + 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::shell::https {

struct Options {
  // Bounds the whole request, connection to last byte: a server that trickles cannot hold on.
  std::chrono::milliseconds deadline{30000};
  // The certificates to trust; none: the system's store.
  std::optional<std::filesystem::path> ca_file;
};

struct Answer {
  long status = 0;
  // The body of a 200 answer (other answers' bodies are not read), cut at limit + 1 bytes.
  std::vector<std::uint8_t> body;
  // The body has more than the limit (read to limit + 1, or its announced length says so).
  bool over_limit = false;
};

struct Failure {
  // The status line had arrived: the failure came while the body was read.
  bool in_body = false;
  std::string text;
};

std::expected<Answer, Failure> get(const std::string& url, std::size_t limit,
                                   const Options& options);

// The standard reason phrase of a status ("Not Found"), or "" for one without.
std::string_view reason_phrase(long status);

}  // namespace orvanta::shell::https
