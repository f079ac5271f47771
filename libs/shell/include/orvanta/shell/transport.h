// The loopback transport between the pages and the application: one HTTP and WebSocket server
// on 127.0.0.1 that serves the asset table and carries each window's command calls and events.
//
// Who may talk to it: only the application's own windows. Every request must name the exact
// Host "127.0.0.1:<port>" (a page under another name, DNS rebinding included, is refused), the
// WebSocket upgrade must come from the exact Origin "http://127.0.0.1:<port>", peers must be on
// the loopback, and the socket must then prove which window it is:
// - When a window is shown, the shell issues it a fresh single-use ticket (32 random bytes,
//   hex) and opens "http://127.0.0.1:<port>/<page>#<ticket>". The fragment never reaches the
//   server, a log or a Referer; the bridge script that the shell puts first into every page
//   reads it and erases it from the address before any page script runs.
// - The bridge sends {"hello": {"ticket": T}} as the socket's first message. The shell spends
//   the ticket (a replay is refused) and answers {"welcome": {"window": label, "session": S}}.
// - S, a per-window session secret, lets a reload come back: the bridge keeps it in
//   sessionStorage (that window only) and sends {"hello": {"session": S}}; the shell answers a
//   fresh S each time and forgets the old one. A new connection of a window replaces its old
//   socket.
// Shown windows open as Chromium app windows (their own profile folder under the cache
// directory) driven over the DevTools pipe: show, hide as minimise, focus, bounds, full screen;
// or, in the test mode or without Chromium or a display, the address is printed.
// Secrets are compared in constant time, never logged, never set as cookies. Anything else
// closes the socket with the policy-violation code.
//
// Calls (after the welcome):
// - a text frame {"id": N, "cmd": name, "args": {...}, "headers": {name: text}}
// - a binary frame: u32 little-endian header length L, L bytes of JSON {"id", "cmd",
//   "headers"}, then the raw body.
// Answers: {"reply": N, "ok": value} or {"reply": N, "error": sentence} as text; raw replies as
// binary frames laid out as the calls, with the header {"reply": N}. Events go out as the
// window's channel messages: {"event": name, "payload": value, "id": listener id}.
// Bodies are at most kMaxBody bytes either way: a larger call is answered with an error, and a
// frame larger than the largest header and body together closes the socket.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "orvanta/shell/app.h"
#include "orvanta/shell/assets.h"
#include "orvanta/shell/paths.h"

namespace orvanta::shell {

inline constexpr std::uint16_t kDefaultPort = 47310;
// The largest body either way: a 26,214,400-byte clip out is the largest the app sends; 16 MiB
// pictures and 8 MiB mask bodies come in under it.
inline constexpr std::size_t kMaxBody = 26'214'400;
// The largest header of a call (command, id, headers) or text frame beyond the body.
inline constexpr std::size_t kMaxHeader = 64 * 1024;
// What a socket may send before it is admitted: its hello.
inline constexpr std::size_t kMaxHello = 4096;

inline constexpr std::string_view kBridgePath = "/__orvanta/bridge.js";
inline constexpr std::string_view kSocketPath = "/__orvanta/ipc";

// How a shown window reaches the screen.
enum class Presentation {
  Print,     // its address is printed on standard output: "<label> <address>"
  Chromium,  // a Chromium app window with its own profile folder
};

struct TransportOptions {
  std::uint16_t port = kDefaultPort;  // 0: any free port (tests)
  Presentation presentation = Presentation::Print;
  std::string chromium = "/usr/bin/chromium";
  std::vector<std::string> chromium_arguments;  // added to the launch (tests: --headless=new)
  // How long a DevTools call may wait for the browser's answer.
  std::chrono::milliseconds devtools_timeout{2'000};
  std::size_t threads = 2;
  // How long a socket may take to send its hello, and an HTTP connection its next request.
  std::chrono::milliseconds hello_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

// The options from the environment: ORVANTA_SHELL_PORT (a port number; 0 picks a free one),
// ORVANTA_SHELL_PRINT_ADDRESSES=1 (print every shown window's address instead of opening it).
// Without that, Chromium opens the windows when it is installed and a display is there
// (DISPLAY or WAYLAND_DISPLAY); otherwise the addresses are printed.
std::expected<TransportOptions, std::string> transport_options(const EnvLookup& env = process_env);

// The endpoint's rules, each a plain function.
namespace endpoint {

// "127.0.0.1:<port>" and "http://127.0.0.1:<port>".
std::string host(std::uint16_t port);
std::string origin(std::uint16_t port);
// The policy on every response.
std::string content_policy(std::uint16_t port);
bool loopback(const boost::asio::ip::address& peer);
// Byte for byte, in time that depends on the lengths alone.
bool same_secret(std::string_view a, std::string_view b);
// Whether an Accept-Encoding value takes gzip (a q of 0 refuses it).
bool accepts_gzip(std::string_view accept_encoding);
// 32 random bytes from the system as 64 hex digits.
std::string random_secret();

// The windows' tickets and session secrets, with their single use.
class Keys {
 public:
  // A fresh ticket for the window; an older unspent one stops being good.
  std::string issue(const std::string& label);
  struct Admission {
    std::string label;
    std::string session;  // the window's new session secret
  };
  // Spends a ticket, or trades a session secret for a new one; none when neither is good.
  std::optional<Admission> redeem_ticket(std::string_view ticket);
  std::optional<Admission> redeem_session(std::string_view session);

 private:
  struct Window {
    std::string ticket;  // empty once spent
    std::string session;
  };
  std::optional<Admission> admit(std::string_view secret, bool ticket);
  std::map<std::string, Window> windows_;
};

// A binary frame split into its header and body views; an error for a malformed one.
struct RawFrame {
  std::string_view header;
  std::span<const std::uint8_t> body;
};
std::expected<RawFrame, std::string> split_raw(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> join_raw(std::string_view header, std::span<const std::uint8_t> body);

// A command call read from an admitted socket's message: a text frame {"id": N, "cmd": name,
// "args": value, "headers": {name: text}} or a binary frame (its header, then the raw body).
struct Call {
  std::uint64_t id = 0;
  std::string command;
  Body body;
  std::map<std::string, std::string> headers;
  // Per argument, the keys its text repeated and the texts of its floating-point numbers.
  std::map<std::string, std::vector<core::json::RepeatedKey>, std::less<>> repeats;
  std::map<std::string, core::json::NumberTexts, std::less<>> numbers;
};
// A message that is not a good call: with the call's id it is answered with the sentence;
// without one (unreadable, or no unsigned id) the socket closes.
struct BadCall {
  std::optional<std::uint64_t> id;
  std::string sentence;
};
std::expected<Call, BadCall> read_call(std::span<const std::uint8_t> message, bool binary);

// Puts the bridge's script tag before any other script of an HTML page: after the opening
// <head> tag, else at the very start.
std::string inject_bridge(std::string_view html);

}  // namespace endpoint

// The running server. Calls go to App::invoke (so to the main thread, never before the setup
// step ends); replies and events go back over each window's socket. Shown windows are opened
// as the options say, at their single-use address.
class Transport {
 public:
  // Listens on 127.0.0.1 and attaches to every window of the application (and those created
  // later), opening those that are visible.
  static std::expected<std::unique_ptr<Transport>, std::string> start(App app,
                                                                      const AssetTable& assets,
                                                                      TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  std::uint16_t port() const;
  // A new single-use address of the window's page (its older unspent one stops being good).
  Result<std::string> address(const std::string& label) const;
  // Whether the window's page is connected.
  bool connected(const std::string& label) const;
  // The bounds of the window's Chromium window as DevTools reports them (left, top, width,
  // height, windowState), once the window was driven.
  Result<nlohmann::json> window_bounds(const std::string& label) const;
  // The user's side, for tests: sets the Chromium window's bounds as a user moving or resizing
  // it would.
  Result<void> place_window(const std::string& label, const nlohmann::json& bounds) const;
  // Stops serving: every socket closes, then the threads end. The destructor does it too.
  void stop();

  struct Server;

 private:
  explicit Transport(std::shared_ptr<Server> server);
  std::shared_ptr<Server> server_;
};

}  // namespace orvanta::shell
