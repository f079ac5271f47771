// Reads the shared table of person-mask bodies (bodies.json) and prints, as one JSON document,
// what the native codec makes of it: each request body decoded, each reply mask encoded. The
// page's protocol module is checked against the same table, so both sides keep one layout.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/segmentation/protocol.h"

namespace {

using nlohmann::json;
namespace protocol = orvanta::segmentation::protocol;

// Two digits make one byte, so "0aff" gives 10 and 255. Testing i + 1 keeps an empty string from
// being read and ignores a lone last digit. A pair that does not start with a hex digit makes
// std::stoul throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// padTo lets the table describe a long body by its first bytes: the rest is filled with 0xab. A
// padTo below the hex length would cut the body instead. A refused body yields its error text, and
// an accepted one only the picture's size, not its bytes.
json decoded(const json& c) {
  std::vector<std::uint8_t> body = from_hex(c.at("hex").get<std::string>());
  if (c.contains("padTo")) body.resize(c.at("padTo").get<std::size_t>(), 0xab);
  const auto request = protocol::decode(body);
  if (!request) return {{"error", request.error().to_string()}};
  return {{"id", request->id},
          {"epoch", request->epoch},
          {"quality", static_cast<int>(request->quality)},
          {"pictureBytes", request->picture.size()}};
}

std::string encoded(const json& c) {
  const json& m = c.at("mask");
  const orvanta::segmentation::Mask mask{from_hex(m.at("alpha").get<std::string>()),
                                         m.at("width").get<std::uint32_t>(),
                                         m.at("height").get<std::uint32_t>()};
  return to_hex(
      protocol::encode(m.at("id").get<std::uint32_t>(), mask, m.at("milliseconds").get<float>()));
}

}  // namespace

// Results carry no name of their own and are pushed in table order, so a reader pairs them with
// the cases by position. A wrong argument count exits with 2, unreadable input with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvanta_body_cases <bodies.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  // With exceptions off, a parse error gives a discarded value. A file that cannot be opened ends
  // there too, as an empty stream is not JSON.
  const json table = json::parse(in, nullptr, false);
  if (table.is_discarded()) {
    std::cerr << "orvanta_body_cases: " << argv[1] << " is not JSON\n";
    return 1;
  }
  json requests = json::array();
  for (const json& c : table.at("requests")) requests.push_back(decoded(c));
  json replies = json::array();
  for (const json& c : table.at("replies")) replies.push_back(encoded(c));
  std::cout << json{{"requests", requests}, {"replies", replies}}.dump() << '\n';
  return 0;
}
