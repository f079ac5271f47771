// The endpoint's rules as plain functions: exact Host and Origin, loopback peers, secrets with
// single use and constant-time comparison, the content policy, gzip negotiation, raw frames and
// the bridge's place in a page.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "orvanta/shell/transport.h"

namespace orvanta::shell::endpoint {

std::string host(std::uint16_t port) {
  return fmt::format("127.0.0.1:{}", port);
}

std::string origin(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// The port is part of the policy because the socket's source is written out in full. Kinds of
// resource without a directive here, styles among them, fall back to default-src 'self'.
// 'wasm-unsafe-eval' lets WebAssembly compile without allowing eval of script text.
std::string content_policy(std::uint16_t port) {
  // connect-src names the socket's origin as well: older engines do not count ws: as 'self'.
  return fmt::format(
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
      "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
      "connect-src 'self' ipc: ws://127.0.0.1:{}",
      port);
}

bool loopback(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().is_loopback();
  const auto v6 = peer.to_v6();
  if (v6.is_loopback()) return true;
  // The mapped test must come first: make_address_v4 throws for an IPv6 address that is not
  // mapped.
  return v6.is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

// The sizes are compared first because sodium_memcmp reads a.size() bytes from both. Two empty
// strings count as equal, so callers must rule out an empty secret themselves.
bool same_secret(std::string_view a, std::string_view b) {
  // Every byte is looked at whatever the earlier ones were, so the time says nothing of them.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a q parameter says zero ("q=0", "q=0.0", "q=0.000").
bool zero_quality(std::string_view params) {
  // The first q parameter decides, and others are skipped: "level=1;q=0" gives true, while "q=0.5"
  // gives false at the 5. An empty value, "q=", does not count as zero.
  while (!params.empty()) {
    const auto semi = params.find(';');
    const auto param = trim(params.substr(0, semi));
    // params moves on before the tests below, so the continue cannot loop on the same parameter.
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.size() < 2 || std::tolower(static_cast<unsigned char>(param[0])) != 'q' ||
        trim(param.substr(1)).empty() || trim(param.substr(1)).front() != '=') {
      continue;
    }
    const auto value = trim(trim(param.substr(1)).substr(1));
    if (value.empty() || value.front() != '0') return false;
    return std::all_of(value.begin() + 1, value.end(), [](char c) { return c == '.' || c == '0'; });
  }
  return false;
}

}  // namespace

// Tells whether gzip may be sent, without ranking it against other codings. "br, *" gives true,
// "gzip;q=0, *" gives false, "gzip, *;q=0" gives true, and an empty header gives false.
bool accepts_gzip(std::string_view accept_encoding) {
  bool gzip = false;
  bool star = false;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const auto item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semi = item.find(';');
    const auto coding = trim(item.substr(0, semi));
    const bool refused = semi != std::string_view::npos && zero_quality(item.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      if (refused) return false;  // named and refused: no wildcard brings it back
      gzip = true;
    } else if (coding == "*") {
      star = !refused;
    }
  }
  return gzip || star;
}

std::string random_secret() {
  // sodium_init is safe to call from any thread, any number of times; it seeds nothing we keep.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // 32 bytes make 64 hex digits, and the 65th place takes the terminating zero that sodium_bin2hex
  // writes; the returned string leaves it out.
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 64);
}

// Adds the window if its label is new. A ticket issued earlier and not yet spent is overwritten
// and no longer admits, while a session already held stays valid.
std::string Keys::issue(const std::string& label) {
  auto ticket = random_secret();
  windows_[label].ticket = ticket;
  return ticket;
}

// Shared by both kinds of secret: ticket chooses which one is compared. Success always gives the
// window a new session, so a session is also good for one use, and the caller must keep the one
// returned for next time.
std::optional<Keys::Admission> Keys::admit(std::string_view secret, bool ticket) {
  // Every window's secret is compared, so the time taken says nothing about which one matched.
  Window* match = nullptr;
  const std::string* label = nullptr;
  for (auto& [l, w] : windows_) {
    const auto& held = ticket ? w.ticket : w.session;
    // A window without a ticket or session holds an empty string, which must not match an empty
    // secret.
    const bool same = !held.empty() && same_secret(held, secret);
    if (same) {
      match = &w;
      label = &l;
    }
  }
  if (!match || secret.empty()) return std::nullopt;
  if (ticket) match->ticket.clear();  // spent
  // Redeeming a ticket replaces the window's session as well, so whoever held the earlier session
  // can no longer use it.
  match->session = random_secret();
  return Admission{*label, match->session};
}

std::optional<Keys::Admission> Keys::redeem_ticket(std::string_view ticket) {
  return admit(ticket, true);
}

std::optional<Keys::Admission> Keys::redeem_session(std::string_view session) {
  return admit(session, false);
}

// Layout: four bytes of header length, lowest byte first, then the header, then the body. With 05
// 00 00 00 the header is bytes 4 to 8 and the body starts at 9. Both parts are views into the
// frame, which must outlive them.
std::expected<RawFrame, std::string> split_raw(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return std::unexpected(std::string("The raw frame has no header length"));
  const std::uint32_t length = std::uint32_t{frame[0]} | (std::uint32_t{frame[1]} << 8) |
                               (std::uint32_t{frame[2]} << 16) | (std::uint32_t{frame[3]} << 24);
  if (length > kMaxHeader)
    return std::unexpected(std::string("The raw frame's header is too long"));
  // The first check guarantees at least four bytes, so this subtraction cannot wrap; the view and
  // the subspan below rely on it.
  if (length > frame.size() - 4) {
    return std::unexpected(std::string("The raw frame is shorter than its header"));
  }
  const auto* header = reinterpret_cast<const char*>(frame.data() + 4);
  return RawFrame{std::string_view(header, length), frame.subspan(4 + length)};
}

// The inverse of split_raw, but into a buffer of its own. A header of 300 bytes is written with
// the length bytes 2C 01 00 00.
std::vector<std::uint8_t> join_raw(std::string_view header, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + header.size() + body.size());
  const auto length = static_cast<std::uint32_t>(header.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back((length >> shift) & 0xFF);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

using nlohmann::json;

// The repetitions inside the arguments' values, each taken from its argument's own value.
std::map<std::string, std::vector<core::json::RepeatedKey>, std::less<>> argument_repeats(
    const std::vector<core::json::RepeatedKey>& repeats) {
  std::map<std::string, std::vector<core::json::RepeatedKey>, std::less<>> out;
  for (const auto& r : repeats) {
    // Anything outside "args", or with too short a path to name an argument, is dropped. The rest
    // lose their first two steps: path args, user, list with depth 3 becomes path list with depth
    // 1, filed under "user".
    if (r.path.size() < 2 || r.path[0] != "args" || r.depth < 2) continue;
    out[r.path[1]].push_back(core::json::RepeatedKey{
        std::vector<std::string>(r.path.begin() + 2, r.path.end()), r.depth - 2, r.key});
  }
  return out;
}

// The number texts inside the arguments' values, each keyed from its argument's own value.
std::map<std::string, core::json::NumberTexts, std::less<>> argument_numbers(
    const json& args, const core::json::NumberTexts& numbers) {
  std::map<std::string, core::json::NumberTexts, std::less<>> out;
  if (!args.is_object() || numbers.empty()) return out;
  for (const auto& [name, value] : args.items()) {
    // Only objects, arrays and floating-point values are looked up. An argument for which no texts
    // are found gets no entry at all.
    if (!value.is_structured() && !value.is_number_float()) continue;
    auto under = core::json::numbers_under(numbers, "/args" + core::json::pointer_step(name));
    if (!under.empty()) out.emplace(name, std::move(under));
  }
  return out;
}

// The call's parts from its header (the text frame's message itself, or the binary frame's).
std::expected<Call, BadCall> call_parts(const json& header, Body body,
                                        std::optional<std::size_t> body_size) {
  // Without a usable id the refusal carries none; from here on each refusal carries the id and a
  // sentence. A negative, fractional or quoted id is refused. contains comes before each lookup
  // because indexing a const json object with a missing key is undefined.
  if (!header.is_object() || !header.contains("id") || !header["id"].is_number_unsigned()) {
    return std::unexpected(BadCall{});
  }
  const auto id = header["id"].get<std::uint64_t>();
  const auto bad = [id](std::string sentence) {
    return std::unexpected(BadCall{id, std::move(sentence)});
  };
  if (!header.contains("cmd") || !header["cmd"].is_string()) {
    return bad("The call names no command.");
  }
  if (body_size && *body_size > kMaxBody) {
    return bad(fmt::format("The request is larger than {} bytes.", kMaxBody));
  }
  std::map<std::string, std::string> headers;
  if (header.contains("headers")) {
    const auto& h = header["headers"];
    if (!h.is_object()) return bad("The call's headers are malformed.");
    for (const auto& [k, v] : h.items()) {
      if (!v.is_string()) return bad("The call's headers are malformed.");
      headers.emplace(k, v.get<std::string>());
    }
  }
  return Call{id, header["cmd"].get<std::string>(), std::move(body), std::move(headers), {}, {}};
}

}  // namespace

// A binary message is a raw frame whose header is the call and whose body is bytes; a text message
// is one JSON object with its arguments under "args". Both end in call_parts, and only the text
// form gets repeats and numbers.
std::expected<Call, BadCall> read_call(std::span<const std::uint8_t> message, bool binary) {
  if (binary) {
    const auto split = split_raw(message);
    if (!split) return std::unexpected(BadCall{});
    // Parsing with exceptions off gives a discarded value on bad JSON, which call_parts refuses as
    // not an object.
    const auto header = json::parse(split->header, nullptr, false);
    // An oversized body is not copied: an empty one goes along with the true size, so call_parts
    // can still refuse it under the call's id.
    if (split->body.size() > kMaxBody) return call_parts(header, Body{Bytes{}}, split->body.size());
    return call_parts(header, Body{Bytes(split->body.begin(), split->body.end())},
                      split->body.size());
  }
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (text.size() > kMaxHeader + kMaxBody) return std::unexpected(BadCall{});
  auto parsed = core::json::parse_noting_repeats(text);
  if (!parsed || !parsed->value.is_object()) return std::unexpected(BadCall{});
  auto& value = parsed->value;
  json args = json::object();
  if (value.contains("args")) args = std::move(value["args"]);
  // Must run before args is moved into the body on the next line, since it walks the argument
  // values.
  auto numbers = argument_numbers(args, parsed->numbers);
  auto call = call_parts(value, Body{std::move(args)}, std::nullopt);
  if (!call) return call;
  call->repeats = argument_repeats(parsed->repeats);
  call->numbers = std::move(numbers);
  return call;
}

// Places the tag so that the bridge comes ahead of the page's first script, as plain scripts run
// in document order. For "<html><head><title>" the head's ">" is at 11, so the tag goes in at 12.
std::string inject_bridge(std::string_view html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgePath);
  // Lowering byte by byte keeps the length, so positions found in this copy hold for the original
  // html too.
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "<head>" or "<head ...>", not "<header>".
  std::size_t at = 0;
  while ((at = lower.find("<head", at)) != std::string::npos) {
    const char next = at + 5 < lower.size() ? lower[at + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
    at += 5;
  }
  std::string out(html);
  const auto script = lower.find("<script");
  const auto close = at == std::string::npos ? std::string::npos : lower.find('>', at);
  if (close == std::string::npos || (script != std::string::npos && script < at)) {
    // No head, or a script before it: the bridge goes before the first script, else first.
    out.insert(script == std::string::npos ? 0 : script, tag);
    return out;
  }
  out.insert(close + 1, tag);
  return out;
}

}  // namespace orvanta::shell::endpoint
