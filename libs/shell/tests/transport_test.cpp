// The transport's rules: the pure ones as tables, then a real server on a free loopback port
// spoken to with plain HTTP and WebSocket clients.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/shell/transport.h"

namespace orvanta::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The path is appended to the web root as it stands, so it must begin with a slash. Binary mode
// keeps the bytes exact for the size and content comparisons; a file that cannot be opened reads
// as an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(ORVANTA_TEST_WEBROOT) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(AssetRules, MediaTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The rows fix three rules: the extension is compared without regard to case (logo.SVG), it is
  // looked for in the last path segment only, and an unknown, missing or empty extension falls
  // back to application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/engine/providers/native.js", "text/javascript; charset=utf-8"},
      {"/lib/worker.mjs", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/engine/vendor/manifest.json", "application/json"},
      {"/icons/32x32.png", "image/png"},
      {"/icons/logo.SVG", "image/svg+xml"},
      {"/engine/vendor/core.wasm", "application/wasm"},
      {"/engine/vendor/selfie_segmenter.tflite", "application/octet-stream"},
      {"/icons/icon.ico", "image/x-icon"},
      {"/icons/icon.icns", "image/icns"},
      {"/samples/clip.webm", "video/webm"},
      {"/samples/clip.mp4", "video/mp4"},
      {"/unknown.xyz", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.html/file",
       "application/octet-stream"},  // the extension is the file's, not a folder's
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type(c.path), c.type);
  }
}

TEST(AssetRules, TheGeneratedTableHoldsEveryFileCompressedUnderItsExactPath) {
  const auto& table = embedded_assets();
  std::vector<std::string> paths;
  for (const auto& a : table.entries()) paths.emplace_back(a.path);
  // Comparing the whole list catches a missing file, an extra one and a change of the sorted
  // order.
  EXPECT_EQ(paths, (std::vector<std::string>{"/blob.bin", "/data.json", "/index.html",
                                             "/sub/module.mjs"}));
  for (const auto& a : table.entries()) {
    SCOPED_TRACE(std::string(a.path));
    const auto original = read_source(std::string(a.path));
    EXPECT_EQ(a.size, original.size());
    // The recorded size serves as the unpacking limit, so an entry that unpacks to more than its
    // size fails here rather than in the text comparison.
    const auto unpacked = gunzip(std::span(a.gzip, a.gzip_size), a.size);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_EQ(text(*unpacked), original);
  }
  // blob.bin repeats itself: stored compressed, it is much smaller.
  EXPECT_LT(table.find("/blob.bin")->gzip_size, table.find("/blob.bin")->size / 4);
  // The lookup compares whole paths. It adds no leading slash, folds no case, strips no query and
  // resolves no dot segments, so each of these near misses gives null.
  for (const char* miss : {"index.html", "/INDEX.html", "/sub", "/sub/", "/index.html?x=1",
                           "/sub/../index.html", "", "/"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(table.find(miss), nullptr);
  }
}

TEST(AssetRules, GunzipRefusesDamageAndWhatIsLargerThanItsLimit) {
  const std::string original(100'000, 'a');
  const auto packed =
      gzip(std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()));
  // The limit is inclusive: 100,000 bytes pass with a limit of 100,000 and are refused with
  // 99,999.
  ASSERT_TRUE(gunzip(packed, original.size()).has_value());
  EXPECT_FALSE(gunzip(packed, original.size() - 1).has_value());
  auto cut = packed;
  // Half a stream has no end to reach, and the byte added further down follows a complete one;
  // both are refused, so the input must be exactly one whole stream.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(gunzip(cut, original.size()).has_value());
  auto trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(gunzip(trailing, original.size()).has_value());
  EXPECT_FALSE(gunzip(std::vector<std::uint8_t>{1, 2, 3}, 100).has_value());
}

TEST(EndpointRules, LoopbackPeersOnly) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.9.8.7", true},     {"::1", true},      {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"192.168.1.20", false}, {"0.0.0.0", false}, {"::ffff:10.0.0.1", false},
      {"fe80::1", false},  {"128.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(endpoint::loopback(asio::ip::make_address(c.address)), c.loopback);
  }
}

TEST(EndpointRules, SecretsMatchByteForByte) {
  const std::string secret = endpoint::random_secret();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, endpoint::random_secret());
  std::string first = secret, last = secret;
  // The replacement is chosen so that it differs whatever the random byte is: 'a' becomes 'b',
  // anything else becomes 'a'.
  first.front() = first.front() == 'a' ? 'b' : 'a';
  last.back() = last.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string presented;
    bool same;
  };
  // The changes sit at both ends and in the length, so a comparison that stops early, skips a byte
  // or accepts a prefix fails at least one row.
  const Case cases[] = {
      {"the same", secret, true},         {"first byte differs", first, false},
      {"last byte differs", last, false}, {"a prefix", secret.substr(0, 63), false},
      {"longer", secret + "0", false},    {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint::same_secret(secret, c.presented), c.same);
  }
}

// A window goes through two kinds of key. issue gives a ticket for a label, redeem_ticket trades
// it for a session, and redeem_session trades that session for a new one. Each key works once and
// only in its own role.
TEST(EndpointRules, TicketsAreSpentOnceAndSessionsRotate) {
  endpoint::Keys keys;
  const auto main_ticket = keys.issue("main");
  const auto panel_ticket = keys.issue("panel");

  // The panel's ticket is redeemed although main's was issued first and is still unspent: tickets
  // are told apart by value and each brings back its own label.
  const auto admitted = keys.redeem_ticket(panel_ticket);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->label, "panel");
  EXPECT_FALSE(keys.redeem_ticket(panel_ticket).has_value()) << "a replayed ticket";
  EXPECT_FALSE(keys.redeem_ticket(admitted->session).has_value()) << "a session is no ticket";
  EXPECT_FALSE(keys.redeem_session(main_ticket).has_value()) << "a ticket is no session";
  EXPECT_FALSE(keys.redeem_ticket("").has_value());
  EXPECT_FALSE(keys.redeem_session("").has_value()) << "main has no session yet";

  // Redeeming a session replaces it. The client must keep the session it was just given, because
  // the one it presented is refused from now on.
  const auto back = keys.redeem_session(admitted->session);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->label, "panel");
  EXPECT_NE(back->session, admitted->session);
  EXPECT_FALSE(keys.redeem_session(admitted->session).has_value()) << "the old session";

  // A fresh ticket makes the unspent older one worthless.
  const auto again = keys.issue("main");
  EXPECT_FALSE(keys.redeem_ticket(main_ticket).has_value());
  // Main's first ticket was never used, yet the second issue for the same label displaced it; the
  // newest one is the one that admits.
  const auto main = keys.redeem_ticket(again);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->label, "main");
}

TEST(EndpointRules, GzipIsSentOnlyToClientsThatTakeIt) {
  struct Case {
    const char* accept;
    bool gzip;
  };
  // An entry naming gzip outranks the wildcard, so "gzip; q=0.000, *" is a refusal. A zero weight
  // refuses however many zeros it is written with, names match as whole tokens without regard to
  // case, and an empty header means no gzip.
  const Case cases[] = {
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, *", false},
      {"*;q=0", false},
      {"gzipped", false},
      {"identity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(endpoint::accepts_gzip(c.accept), c.gzip);
  }
}

TEST(EndpointRules, RawFramesSplitIntoHeaderAndBody) {
  const std::vector<std::uint8_t> body = {0, 1, 2, 255};
  const auto frame = endpoint::join_raw(R"({"id":1})", body);
  // The frame is a four-byte header length, the header text and then the body: 4 + 8 + 4 = 16
  // bytes here.
  ASSERT_EQ(frame.size(), 4u + 8u + 4u);
  EXPECT_EQ(frame[0], 8);
  // The length 8 sits in the first byte and the other three are zero, which fixes the order as
  // lowest byte first.
  EXPECT_EQ(frame[1] | frame[2] | frame[3], 0);
  const auto split = endpoint::split_raw(frame);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->header, R"({"id":1})");
  EXPECT_EQ(std::vector<std::uint8_t>(split->body.begin(), split->body.end()), body);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
  };
  // One byte past the cap, written lowest byte first to match join_raw. The top byte is a plain 0,
  // which holds as long as kMaxHeader + 1 stays below 2^24.
  const auto too_long = static_cast<std::uint32_t>(kMaxHeader + 1);
  std::vector<std::uint8_t> long_header = {static_cast<std::uint8_t>(too_long & 0xFF),
                                           static_cast<std::uint8_t>((too_long >> 8) & 0xFF),
                                           static_cast<std::uint8_t>((too_long >> 16) & 0xFF), 0};
  // The frame really holds as many header bytes as it announces, so the cap is what refuses it and
  // not a shortage of data.
  long_header.resize(4 + too_long, '{');
  // The second row announces 9 bytes and holds 2. The third announces 4,294,967,295: added to the
  // 4 length bytes in 32 bits that would wrap round to 3 and seem to fit a frame of 5 bytes.
  const Case bad[] = {
      {"no length", {8, 0}},
      {"shorter than its header", {9, 0, 0, 0, '{', '}'}},
      {"a length past 32 bits of garbage", {0xFF, 0xFF, 0xFF, 0xFF, 1}},
      {"a header above the cap", long_header},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(endpoint::split_raw(c.frame).has_value());
  }
}

// read_call has three outcomes: a call, a refusal that carries the call's id and so can be
// answered, and a refusal with no id. Anything that fails before a usable id is known belongs to
// the last kind.
TEST(EndpointRules, MessagesAreReadAsCallsOrRefused) {
  const auto bytes = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    bool binary;
    std::optional<std::uint64_t> id;  // of the refusal; none: the socket closes
    std::string sentence;             // empty: a call
  };
  // 200 nested arrays. The row that uses them has a readable id, 3, and still expects none: the
  // depth of the message is judged before its fields are used.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"a text call", bytes(R"({"id":1,"cmd":"c","args":{"a":1}})"), false, 1, ""},
      {"a raw call", endpoint::join_raw(R"({"id":2,"cmd":"c"})", bytes("body")), true, 2, ""},
      {"not JSON", bytes("{"), false, std::nullopt, "-"},
      {"not an object", bytes("[1]"), false, std::nullopt, "-"},
      {"no id", bytes(R"({"cmd":"c"})"), false, std::nullopt, "-"},
      {"a signed id", bytes(R"({"id":-1,"cmd":"c"})"), false, std::nullopt, "-"},
      {"nested too deep", bytes(R"({"id":3,"cmd":"c","args":{"a":)" + nested + "}}"), false,
       std::nullopt, "-"},
      {"a raw frame without its header", bytes("\x05\x00"), true, std::nullopt, "-"},
      {"no command", bytes(R"({"id":4})"), false, 4, "The call names no command."},
      {"headers not texts", bytes(R"({"id":5,"cmd":"c","headers":{"h":1}})"), false, 5,
       "The call's headers are malformed."},
      {"headers not an object", endpoint::join_raw(R"({"id":6,"cmd":"c","headers":[]})", {}), true,
       6, "The call's headers are malformed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = endpoint::read_call(c.message, c.binary);
    // An empty sentence marks a row that must be read as a call; the checks after this block are
    // for refusals.
    if (c.sentence.empty()) {
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(call->id, c.id);
      EXPECT_EQ(call->command, "c");
      // The frame's kind decides the body's kind: a binary frame gives Bytes, a text frame does
      // not.
      EXPECT_EQ(std::holds_alternative<Bytes>(call->body), c.binary);
      continue;
    }
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().id, c.id);
    // Without an id there is nobody to answer, so the text is not compared. The "-" in those rows
    // just keeps the sentence from being empty, which would mean a call.
    if (c.id) {
      EXPECT_EQ(call.error().sentence, c.sentence);
    }
  }
}

TEST(EndpointRules, ACallCarriesTheTextOfEachFloatOfItsArguments) {
  // Both framing objects sit in settings, so 7.038531e-26 must give way to 1.25. The zoom of 0.5
  // lies outside args and gets no entry, the integers 3 and 4 get none either, and 2.50 keeps its
  // final zero.
  const std::string text =
      R"({"id":1,"cmd":"c","zoom":0.5,"args":{"settings":{"framing":{"zoom":7.038531e-26},)"
      R"("framing":{"zoom":1.25}},"level":2.50,"list":[0.1,3],"n":4}})";
  const auto call = endpoint::read_call(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
  ASSERT_TRUE(call.has_value());
  // A repeated key keeps its last value's text; numbers outside the arguments are not theirs.
  const std::map<std::string, core::json::NumberTexts, std::less<>> expected = {
      {"settings", {{"/framing/zoom", "1.25"}}},
      {"level", {{"", "2.50"}}},
      {"list", {{"/0", "0.1"}}},
  };
  // The outer key is the argument's name and the inner one a JSON pointer from that argument's
  // value. An argument that is itself the number therefore has the empty pointer, as level does,
  // and the first element of list is "/0".
  EXPECT_EQ(call->numbers, expected);
  // settings repeats one key, framing, and that repeat is reported although the parsed value no
  // longer shows it.
  EXPECT_EQ(call->repeats.at("settings").size(), 1u);
}

TEST(EndpointRules, TheBridgeComesBeforeEveryScript) {
  const std::string tag = R"(<script src="/__orvanta/bridge.js"></script>)";
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  // The tag goes right after the opening head tag, matched in either case and with attributes. If
  // a script comes first, or there is no head, it goes before the first script; with neither it
  // goes at the very start.
  const Case cases[] = {
      {"after the head tag", "<html><head><script src=a.js></script></head></html>",
       "<html><head>" + tag + "<script src=a.js></script></head></html>"},
      {"a head with attributes", "<HEAD lang=en><title>x</title>",
       "<HEAD lang=en>" + tag + "<title>x</title>"},
      {"a header is no head", "<body><header>x</header><script></script>",
       "<body><header>x</header>" + tag + "<script></script>"},
      {"a script before the head", "<script>x</script><head></head>",
       tag + "<script>x</script><head></head>"},
      {"no head, no script", "<p>hello</p>", tag + "<p>hello</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint::inject_bridge(c.html), c.want);
  }
}

TEST(EndpointRules, TheOptionsComeFromTheEnvironment) {
  // Both the maker and the lookup copy the map, so a lookup outlives the braces it was written
  // with. A missing name gives nullopt.
  const auto env = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional(it->second);
    };
  };
  const auto defaults = transport_options(env({}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->port, kDefaultPort);
  EXPECT_EQ(defaults->presentation, Presentation::Print) << "no display";

  // DISPLAY is set here, so the Print answer comes from ORVANTA_SHELL_PRINT_ADDRESSES and shows
  // that it wins over a display. Port 0 is a legal value: it lets the system choose a free port.
  const auto chosen = transport_options(env(
      {{"ORVANTA_SHELL_PORT", "0"}, {"ORVANTA_SHELL_PRINT_ADDRESSES", "1"}, {"DISPLAY", ":0"}}));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->port, 0);
  EXPECT_EQ(chosen->presentation, Presentation::Print);

  // 65536 is one past the largest port, and "80x" shows that the whole text has to be a number. A
  // bad value is an error, not a return to the default port.
  for (const char* bad : {"65536", "-1", "80x", "http"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(transport_options(env({{"ORVANTA_SHELL_PORT", bad}})).has_value());
  }
}

// ---- a real server ----

// The application on its own main thread with a transport on a free port; "echo" answers the
// call's parts, "bytes" its raw body.
class Served : public ::testing::Test {
 protected:
  // The order matters: the transport needs the built application, the port is known only once the
  // transport has started because port 0 was asked for, and the loop thread comes last so that a
  // failed step leaves no thread behind.
  void SetUp() override {
    auto built =
        Builder()
            .invoke_handler([](Invoke& call) {
              if (call.command == "echo") {
                call.resolver.resolve({{"body", std::get<json>(call.body)},
                                       {"headers", call.headers},
                                       {"window", call.window}});
                return true;
              }
              if (call.command == "repeats") {
                json out = json::object();
                for (const auto& [arg, list] : call.repeats) {
                  for (const auto& r : list) {
                    // out[arg] begins as null, and push_back turns a null value into an array; an
                    // argument without repeats gets no key.
                    out[arg].push_back({{"path", r.path}, {"depth", r.depth}, {"key", r.key}});
                  }
                }
                call.resolver.resolve(out);
                return true;
              }
              if (call.command == "bytes") {
                call.resolver.resolve_bytes(std::get<Bytes>(call.body));
                return true;
              }
              // False means that no branch took the command; the caller then gets "Command ... not
              // found" as its error.
              return false;
            })
            .build(application_context());
    ASSERT_TRUE(built.has_value());
    app.emplace(*built);
    TransportOptions options;
    options.port = 0;
    auto started = Transport::start(*app, embedded_assets(), options);
    ASSERT_TRUE(started.has_value()) << started.error();
    transport = std::move(*started);
    port = transport->port();
    // App is a handle. The thread takes its own copy, and the exit in TearDown on the fixture's
    // copy ends this run.
    loop = std::thread([a = *app] { (void)a.run({}); });
  }
  // TearDown also runs when SetUp gave up halfway, so each step checks that its object exists. The
  // exit must precede the join, since run returns only after it, and a thread still joinable when
  // destroyed would end the process.
  void TearDown() override {
    if (transport) transport->stop();
    if (app) app->exit(0);
    if (loop.joinable()) loop.join();
  }

  using Response = http::response<http::string_body>;
  // Each call opens a connection of its own and blocks until the answer is read. The target is
  // sent exactly as written, so dot segments, escapes and double slashes reach the server
  // unchanged.
  Response get(const std::string& target, std::map<std::string, std::string> headers = {},
               http::verb verb = http::verb::get) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, endpoint::host(port));
    // set replaces a field of the same name, so a "Host" in headers takes the place of the correct
    // one set above.
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(socket, req);
    beast::flat_buffer buffer;
    Response res;
    http::read(socket, buffer, res);
    return res;
  }

  // ws is built on io and must be destroyed before it, so io has to stay the first member.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
  };
  // A socket upgraded with that Origin; the handshake's error and status.
  std::unique_ptr<Client> connect(const std::string& origin, beast::error_code& ec,
                                  unsigned& status) {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // A full raw reply is 26,214,400 bytes plus its header, more than the 16 MiB a Beast stream
    // accepts by default; without this the largest reply would fail on the client's side.
    c->ws.read_message_max(2 * kMaxBody);
    // The decorator edits the upgrade request, so it has to be set before the handshake. An empty
    // origin leaves the header out instead of sending it empty.
    c->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    // The overload with an error code reports a refused upgrade instead of throwing, and res then
    // still holds the status to hand back.
    c->ws.handshake(res, endpoint::host(port), std::string(kSocketPath), ec);
    status = res.result_int();
    return c;
  }
  std::unique_ptr<Client> connect_and_hello(const std::string& ticket) {
    beast::error_code ec;
    unsigned status = 0;
    auto c = connect(endpoint::origin(port), ec, status);
    EXPECT_FALSE(ec) << ec.message();
    // The hello is sent but its answer is left unread, so that the caller can expect either a
    // welcome or a close.
    c->ws.write(asio::buffer(json({{"hello", {{"ticket", ticket}}}}).dump()));
    return c;
  }
  std::unique_ptr<Client> admitted(const std::string& label, json* welcome = nullptr) {
    const auto address = transport->address(label);
    EXPECT_TRUE(address.has_value());
    // The ticket is the part of the address after '#'; the + 1 steps over the mark itself.
    auto c = connect_and_hello(address->substr(address->find('#') + 1));
    const auto reply = read_json(*c);
    EXPECT_TRUE(reply.contains("welcome")) << reply.dump();
    if (welcome) *welcome = reply;
    return c;
  }
  // A closed socket becomes {"closed": code}, so tests compare a close in the same way as a reply.
  // Text that is not JSON gives a discarded value rather than an exception.
  static json read_json(Client& c) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    c.ws.read(buffer, ec);
    if (ec) return {{"closed", c.ws.reason().code}};
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

  std::optional<App> app;
  std::unique_ptr<Transport> transport;
  std::uint16_t port = 0;
  std::thread loop;
};

TEST_F(Served, OnlyExactAssetPathsAreServed) {
  struct Case {
    const char* target;
    unsigned status;
  };
  // "/%69ndex.html" would decode to "/index.html", since 0x69 is 'i', but the target is looked up
  // as sent. A query, a doubled slash or a missing first slash likewise makes it a different path.
  const Case cases[] = {
      {"/index.html", 200},
      {"/sub/module.mjs", 200},
      {"/data.json", 200},
      {"/__orvanta/bridge.js", 200},
      {"/", 404},
      {"/sub", 404},
      {"/sub/", 404},
      {"/sub/../index.html", 404},
      {"/../index.html", 404},
      {"/index.html?x=1", 404},
      {"/%69ndex.html", 404},
      {"//index.html", 404},
      {"/INDEX.HTML", 404},
      {"/__orvanta/ipc", 404},
      {"index.html", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = get(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // Every answer, refusals included, carries the policy and no CORS header.
    EXPECT_EQ(res["Content-Security-Policy"], endpoint::content_policy(port));
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u);
  }
  // The path exists, so the answer is 405 for the method and not 404.
  EXPECT_EQ(get("/index.html", {}, http::verb::post).result_int(), 405);
}

TEST_F(Served, EveryRequestMustNameTheExactHost) {
  struct Case {
    std::string host;
    unsigned status;
  };
  const Case cases[] = {
      {endpoint::host(port), 200},
      {"localhost:" + std::to_string(port), 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + std::to_string(port + 1), 403},
      {"attacker.example:" + std::to_string(port), 403},
      {endpoint::host(port) + ".attacker.example", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(get("/index.html", {{"Host", c.host}}).result_int(), c.status);
  }
}

TEST_F(Served, FilesGoOutWithTheirTypeGzippedWhenTaken) {
  struct Case {
    const char* target;
    const char* type;
    const char* source;  // in the web root; none for the bridge
  };
  const Case cases[] = {
      {"/sub/module.mjs", "text/javascript; charset=utf-8", "/sub/module.mjs"},
      {"/data.json", "application/json", "/data.json"},
      {"/blob.bin", "application/octet-stream", "/blob.bin"},
      {"/__orvanta/bridge.js", "text/javascript; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each file is fetched twice, without and with Accept-Encoding. The type must be the same both
    // times, and the packed body must unpack to the plain one.
    const auto plain = get(c.target);
    const auto packed = get(c.target, {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(plain[http::field::content_type], c.type);
    EXPECT_EQ(packed[http::field::content_type], c.type);
    EXPECT_EQ(plain.count(http::field::content_encoding), 0u);
    EXPECT_EQ(packed[http::field::content_encoding], "gzip");
    const std::string& zipped = packed.body();
    const auto unpacked = gunzip(
        std::span(reinterpret_cast<const std::uint8_t*>(zipped.data()), zipped.size()), kMaxBody);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(text(*unpacked), plain.body());
    // The bridge has no file in the web root to compare with, so for it the match between the two
    // encodings is the whole check.
    if (c.source) {
      EXPECT_EQ(plain.body(), read_source(c.source));
    }
  }
  // A page has the bridge first in its head.
  const auto page = get("/index.html").body();
  // The title follows directly, so nothing stands between the head tag and the bridge or between
  // the bridge and the page's own content.
  EXPECT_NE(page.find(R"(<head><script src="/__orvanta/bridge.js"></script><title>)"),
            std::string::npos)
      << page;
}

TEST_F(Served, TheUpgradeMustComeFromTheAppsOwnOrigin) {
  struct Case {
    std::string origin;
    bool accepted;
  };
  // The Origin must match in scheme, name and port as exact text; even a trailing slash is
  // refused. The empty row sends no Origin at all, and "null" is what browsers send for a page
  // with an opaque origin.
  const Case cases[] = {
      {endpoint::origin(port), true},
      {"", false},
      {"null", false},
      {"http://localhost:" + std::to_string(port), false},
      {"http://127.0.0.1:" + std::to_string(port + 1), false},
      {"https://127.0.0.1:" + std::to_string(port), false},
      {endpoint::origin(port) + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    beast::error_code ec;
    unsigned status = 0;
    auto client = connect(c.origin, ec, status);
    if (c.accepted) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(status, 101u);
    } else {
      // Beast gives this error when the server answers an upgrade with something other than 101,
      // so the refusal came over HTTP and not from a dropped connection.
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << ec.message();
    }
  }
}

// Clients go on connecting while the transport stops: the stop ends, and every connection it
// took or left waiting is closed, so that a read on it ends at once rather than waiting.
TEST_F(Served, AStopWhileClientsConnectClosesEveryConnection) {
  constexpr int kClients = 4;
  constexpr int kEach = 40;
  asio::io_context io;
  std::mutex lock;
  std::vector<std::unique_ptr<tcp::socket>> held;
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        // All sockets share one io_context that is never run. Each makes blocking calls only, and
        // each is used by a single thread at a time.
        auto socket = std::make_unique<tcp::socket>(io);
        beast::error_code ec;
        socket->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) continue;  // refused once the stop has closed the acceptor
        ++connected;
        // Four threads append to held, so the lock covers the push; connecting stays outside it so
        // that the clients really overlap.
        const std::lock_guard hold(lock);
        held.push_back(std::move(socket));
      }
    });
  }
  while (connected < kClients * kEach / 4) std::this_thread::yield();
  // At least 40 of the 160 possible connections are made by now, a quarter, while the clients go
  // on. The stop thus meets connections already taken, some perhaps still waiting and new ones
  // arriving.
  transport->stop();
  // After the joins no other thread touches held, so the loop below reads it without the lock.
  for (std::thread& c : clients) c.join();
  for (const auto& socket : held) {
    // A byte sent makes even a connection the acceptor never took, and the kernel dropped as
    // the acceptor closed, answer with its reset.
    beast::error_code ec;
    const char byte = 'G';
    // The result is ignored on purpose: the connection may already be reset. The read below
    // overwrites ec with the one that counts.
    socket->write_some(asio::buffer(&byte, 1), ec);
    pollfd ready{socket->native_handle(), POLLIN, 0};
    // The 5000 ms bound turns a connection left open into a failed test; without it the blocking
    // read below would hang.
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "a connection is still open";
    char got = 0;
    socket->read_some(asio::buffer(&got, 1), ec);
    // Eof is an orderly close and a reset comes from a connection dropped by the kernel; which one
    // appears depends on how far the server had got with it.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST_F(Served, ATicketAdmitsItsWindowOnceAndCallsCarryThatWindow) {
  json welcome;
  const auto main = admitted("main", &welcome);
  EXPECT_EQ(welcome["welcome"]["window"], "main");
  EXPECT_EQ(welcome["welcome"]["session"].get<std::string>().size(), 64u);

  main->ws.write(asio::buffer(
      json({{"id", 7}, {"cmd", "echo"}, {"args", {{"a", 1}}}, {"headers", {{"key", "v"}}}})
          .dump()));
  // The reply repeats the call's id, and the window in it comes from the ticket, as the message
  // itself named none.
  EXPECT_EQ(
      read_json(*main),
      json({{"reply", 7},
            {"ok", {{"body", {{"a", 1}}}, {"headers", {{"key", "v"}}}, {"window", "main"}}}}));
  main->ws.write(asio::buffer(json({{"id", 8}, {"cmd", "nothing"}}).dump()));
  // An unknown command is an error reply to that one call, with its id, and the socket stays
  // usable.
  EXPECT_EQ(read_json(*main), json({{"reply", 8}, {"error", "Command nothing not found"}}));

  // The ticket of that address was spent; a second socket presenting it is closed.
  const auto address = transport->address("main");
  ASSERT_TRUE(address.has_value());
  const auto ticket = address->substr(address->find('#') + 1);
  // The first socket stays open while the second presents the same ticket, so the refusal is due
  // to the ticket being spent and not to its owner having left.
  const auto first = connect_and_hello(ticket);
  EXPECT_TRUE(read_json(*first).contains("welcome"));
  const auto replay = connect_and_hello(ticket);
  EXPECT_EQ(read_json(*replay), json({{"closed", websocket::close_code::policy_error}}));
}

TEST_F(Served, KeysRepeatedInsideAnArgumentReachTheCall) {
  // The parsed body keeps only the last of a repeated key; the call still learns of each one,
  // located from its argument's value. Repeats outside the arguments' values are not theirs.
  const auto main = admitted("main");
  main->ws.write(asio::buffer(std::string(
      R"({"id":9,"cmd":"repeats","headers":{"h":"1","h":"2"},"args":{"x":1,"x":2,)"
      R"("board":{"scenes":[],"scenes":[{"id":"a","id":"b"}]},"list":[[{"k":1,"k":2}]]}})")));
  // Depth counts the containers entered below the argument's value, and path names the object keys
  // alone. In board the repeated id lies in an object (2) in the scenes array (1), hence path
  // ["scenes"] and depth 2. In list two arrays are entered without a key, so the path is empty.
  // The repeated x and h are absent.
  EXPECT_EQ(read_json(*main), json::parse(R"({"reply":9,"ok":{
              "board":[{"path":[],"depth":0,"key":"scenes"},
                       {"path":["scenes"],"depth":2,"key":"id"}],
              "list":[{"path":[],"depth":2,"key":"k"}]}})"));
}

TEST_F(Served, SocketsWithoutAGoodHelloAreClosed) {
  struct Case {
    const char* name;
    std::string first;
    bool binary;
  };
  // The made-up keys are 64 characters long like real ones, so they fail for not having been
  // issued and not for their length. The last row is one byte over the hello's cap.
  const Case cases[] = {
      {"a call first", json({{"id", 1}, {"cmd", "echo"}}).dump(), false},
      {"an empty hello", R"({"hello":{}})", false},
      {"a made-up ticket", json({{"hello", {{"ticket", std::string(64, '0')}}}}).dump(), false},
      {"a made-up session", json({{"hello", {{"session", std::string(64, '0')}}}}).dump(), false},
      {"a binary frame", "xxxx", true},
      {"a hello above its cap", std::string(kMaxHello + 1, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    beast::error_code ec;
    unsigned status = 0;
    auto client = connect(endpoint::origin(port), ec, status);
    ASSERT_FALSE(ec);
    client->ws.binary(c.binary);
    // The error code overload is used because the server may close while the message is still
    // being written; the outcome is judged by the read that follows.
    client->ws.write(asio::buffer(c.first), ec);
    const auto reply = read_json(*client);
    ASSERT_TRUE(reply.contains("closed")) << reply.dump();
    // The exact code is left open. A connection dropped without a close frame reads as code 0,
    // which is not the normal code either and passes as well.
    EXPECT_NE(reply["closed"], websocket::close_code::normal);
  }
}

TEST_F(Served, RawBodiesUpToTheCapPassAndLargerOnesAreRefused) {
  const auto main = admitted("main");
  const auto raw_call = [&](std::uint64_t id, std::size_t size) {
    std::vector<std::uint8_t> body(size);
    // The pattern runs 7, 38, 69 and so on and repeats after 256 bytes, so a lost or shifted byte
    // shows in the comparison where a constant fill would hide it.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    main->ws.binary(true);
    main->ws.write(asio::buffer(endpoint::join_raw(
        json({{"id", id}, {"cmd", "bytes"}, {"headers", json::object()}}).dump(), body)));
    return body;
  };
  const auto sent = raw_call(1, kMaxBody);
  // This reply is a binary frame with a JSON header, so it is read by hand; read_json would try to
  // parse the whole frame as text.
  beast::flat_buffer buffer;
  main->ws.read(buffer);
  ASSERT_TRUE(main->ws.got_binary());
  const std::span<const std::uint8_t> frame(static_cast<const std::uint8_t*>(buffer.data().data()),
                                            buffer.size());
  const auto split = endpoint::split_raw(frame);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(json::parse(split->header), json({{"reply", 1}}));
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), split->body.begin(), split->body.end()));

  // One byte over the body's cap is still a frame the socket accepts. The call is refused under
  // its own id and the connection lives on, unlike the oversized frame at the end.
  raw_call(2, kMaxBody + 1);
  EXPECT_EQ(read_json(*main),
            json({{"reply", 2}, {"error", "The request is larger than 26214400 bytes."}}));

  // A frame past the largest header and body closes the socket.
  main->ws.binary(true);
  // Length field, largest header and largest body add up to the biggest legal frame, and the 1
  // goes past it. Nothing is read as a call here, so there is no id to answer and the socket
  // closes with too_big.
  main->ws.write(asio::buffer(std::vector<std::uint8_t>(4 + kMaxHeader + kMaxBody + 1)));
  EXPECT_EQ(read_json(*main), json({{"closed", websocket::close_code::too_big}}));
}

TEST_F(Served, EventsGoToTheListeningWindowsSocket) {
  const auto main = admitted("main");
  main->ws.write(asio::buffer(
      json({{"id", 1}, {"cmd", kListenCommand}, {"args", {{"event", "ping"}}}}).dump()));
  const auto listened = read_json(*main);
  ASSERT_TRUE(listened["ok"].is_number_unsigned()) << listened.dump();
  // Listening answered with a number, and the event below must bring the same number back as its
  // id. The listen reply has to be read before the emit, both for that number and to be sure the
  // listener exists.
  ASSERT_TRUE(app->emit_to("main", "ping", {{"n", 1}}).has_value());
  EXPECT_EQ(read_json(*main),
            json({{"event", "ping"}, {"payload", {{"n", 1}}}, {"id", listened["ok"]}}));
}

// Without a menu bar on this desktop, SIGUSR1 stands for a click on the tray icons: a released
// left button, delivered on the main thread like any click.
TEST_F(Served, SigusrOneClicksEveryTrayIcon) {
  // The handlers run on the application's loop thread while the test waits on this one, so clicks
  // is shared and needs the lock. They hold these locals by reference, which is why the test waits
  // for each round's clicks before it returns.
  std::mutex mutex;
  std::condition_variable clicked;
  std::vector<std::pair<std::string, bool>> clicks;  // the icon and whether on the main thread
  for (const std::string id : {"first", "second"}) {
    TrayIconDeclaration tray;
    tray.id = id;
    tray.on_event = [&](const App& a, const TrayEvent& e) {
      // Events of another kind, button or state are dropped, so the counts below cover released
      // left clicks alone.
      if (e.kind != TrayEvent::Kind::Click || e.button != MouseButton::Left ||
          e.state != ButtonState::Up) {
        return;
      }
      std::lock_guard lock(mutex);
      clicks.emplace_back(e.id, a.on_main_thread());
      clicked.notify_all();
    };
    ASSERT_TRUE(app->create_tray(std::move(tray)).has_value());
  }
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // By default SIGUSR1 ends the process, so the shell must be handling it already; SetUp has
    // started both the application and the transport by now.
    ASSERT_EQ(raise(SIGUSR1), 0);
    std::unique_lock lock(mutex);
    // Signals of one kind that are still pending merge into one. The second is therefore raised
    // only after both clicks of the first have come: 2 after round one, 4 after round two.
    ASSERT_TRUE(clicked.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return clicks.size() == 2u * round; }));
  }
  // The icons' clicks are compared without regard to which icon came first, so the list is sorted
  // before it is checked.
  std::sort(clicks.begin(), clicks.end());
  EXPECT_EQ(clicks, (std::vector<std::pair<std::string, bool>>{
                        {"first", true}, {"first", true}, {"second", true}, {"second", true}}));
}

}  // namespace
}  // namespace orvanta::shell

namespace orvanta::shell {
namespace {

// A real Chromium, headless, opened and driven through the transport.
TEST(ChromiumWindows, AShownWindowOpensInChromiumAndFollowsTheModel) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
  // The random suffix gives each run a profile folder of its own, so that runs side by side or
  // leftovers of an earlier one do not meet.
  const auto cache = std::filesystem::temp_directory_path() /
                     ("orvanta-chromium-" + endpoint::random_secret().substr(0, 12));
  BuildOptions build_options;
  build_options.env = [cache](const char* name) -> std::optional<std::string> {
    // One variable is redirected to the scratch folder; the rest come from the real environment.
    if (std::string_view(name) == "XDG_CACHE_HOME") return cache.string();
    return process_env(name);
  };
  auto app = testing::build(Builder().options(build_options));
  TransportOptions options;
  options.port = 0;
  // The presentation is chosen outright, and the headless argument below lets Chromium open
  // without a display.
  options.presentation = Presentation::Chromium;
  options.chromium_arguments = {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage"};
  options.devtools_timeout = std::chrono::seconds(20);
  auto transport = Transport::start(app, embedded_assets(), options);
  ASSERT_TRUE(transport.has_value()) << transport.error();
  // The loop needs a thread of its own, because the test goes on to call window methods and wait
  // for their effect while the application runs.
  std::thread loop([app] { (void)app.run({}); });

  const auto main = *app.get_window("main");
  ASSERT_TRUE(main.show().has_value());
  // The page connects with its ticket (a bound, not a timing: Chromium starts in its own time).
  for (int i = 0; i < 1200 && !(*transport)->connected("main"); ++i) {
    // 1200 rounds of 50 ms bound the wait at 60 seconds; the loop ends as soon as the page is
    // connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE((*transport)->connected("main"));
  // The folder is built from the redirected cache, the application's identifier and the window's
  // label, so the profile belongs to this one window.
  EXPECT_TRUE(std::filesystem::is_directory(cache / "app.orvanta.desktop" / "chromium" / "main"));

  const auto state = [&] {
    const auto bounds = (*transport)->window_bounds("main");
    // An error comes back as text, so that a failed comparison prints its reason beside the
    // expected state.
    return bounds ? bounds->value("windowState", "?") : "error: " + bounds.error();
  };
  ASSERT_TRUE(main.set_focus().has_value());  // finds the browser window
  ASSERT_TRUE(main.set_size(LogicalSize{1000.0, 700.0}).has_value());
  const auto bounds = (*transport)->window_bounds("main");
  ASSERT_TRUE(bounds.has_value()) << bounds.error();
  EXPECT_EQ(bounds->value("width", 0), 1000);
  EXPECT_EQ(bounds->value("height", 0), 700);
  ASSERT_TRUE(main.set_fullscreen(true).has_value());
  EXPECT_EQ(state(), "fullscreen");
  ASSERT_TRUE(main.set_fullscreen(false).has_value());
  EXPECT_EQ(state(), "normal");
  // A hidden window shows up in the browser as minimized, and showing it again brings back the
  // normal state.
  ASSERT_TRUE(main.hide().has_value());
  EXPECT_EQ(state(), "minimized");
  ASSERT_TRUE(main.show().has_value());
  EXPECT_EQ(state(), "normal");

  // The user's side: a move reaches the model; a window made smaller than its minimum goes back
  // to it, on screen and in the model (bounded waits: the screen is read a few times a second).
  const auto model_size = [&] {
    const auto size = main.inner_size();
    const auto scale = main.scale_factor().value_or(1.0);
    // inner_size is in physical pixels, and dividing by the scale gives logical ones to set beside
    // the browser's. If the size cannot be read, the pair 0, 0 matches no expected size.
    return size ? std::pair(size->width / scale, size->height / scale) : std::pair(0.0, 0.0);
  };
  // 400 rounds of 25 ms give at most about 10 seconds. The condition is asked once more at the
  // end, so its last state is what the caller gets.
  const auto wait_for = [](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
  };
  // place_window moves the browser's window directly and leaves the model to find out, which is
  // how a user's drag looks from the application's side.
  ASSERT_TRUE((*transport)->place_window("main", {{"left", 30}, {"top", 40}}).has_value());
  // The browser speaks logical pixels, the model's position is physical.
  const double scale = main.scale_factor().value_or(1.0);
  EXPECT_TRUE(wait_for([&] {
    const auto at = main.outer_position();
    // At a scale of 1.5 the logical 30, 40 would be the physical 45, 60; lround covers scales that
    // do not come out whole.
    return at && at->x == std::lround(30 * scale) && at->y == std::lround(40 * scale);
  }));
  ASSERT_TRUE((*transport)->place_window("main", {{"width", 500}, {"height", 1100}}).has_value());
  EXPECT_TRUE(wait_for([&] {
    // The width of 500 lies below the minimum and must return to 900, while the height of 1100 is
    // allowed and must stay. Waiting for both shows that the correction touches one side and not
    // the other.
    const auto b = (*transport)->window_bounds("main");
    return b && b->value("width", 0) == 900 && b->value("height", 0) == 1100;
  })) << (*transport)->window_bounds("main").value_or(json()).dump();
  EXPECT_EQ(model_size(), std::pair(900.0, 1100.0));

  (*transport)->stop();
  // The exit makes run return on the loop thread; without it the join below would wait for good.
  app.exit(0);
  loop.join();
  // Chromium may still be writing its profile while it ends; a leftover file is no failure.
  std::error_code ec;
  // The overload with an error code does not throw, so a file Chromium still holds or writes
  // cannot fail the test.
  std::filesystem::remove_all(cache, ec);
}

}  // namespace
}  // namespace orvanta::shell
