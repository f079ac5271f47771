// The loopback server: HTTP for the asset table and the bridge script, one WebSocket per window
// for command calls, replies and events, and the opening of shown windows.
#include "orvanta/shell/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core.h"
#include "orvanta/core/log.h"
#include "orvanta/core/numeric.h"

extern char** environ;

namespace orvanta::shell {

// The bridge script's own table (libs/shell/bridge), compiled into the shell.
const AssetTable& shell_assets();

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

const char* kLogTarget = "orvanta_shell::transport";

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A served file: its gzip bytes (the table's own, or a rewritten page's) and its length.
struct Served {
  std::span<const std::uint8_t> gzip;
  std::vector<std::uint8_t> owned;  // a page with the bridge put in
  std::size_t size = 0;
  std::string_view type;
};

// An open connection that stop() can close.
struct Connection {
  virtual ~Connection() = default;
  virtual void hard_close() = 0;
};

// A DevTools session over Chromium's pipe: JSON messages, each ended by a NUL byte. One call at a
// time (the caller holds the browser's lock); answers to other ids and events are skipped.
class DevTools {
 public:
  DevTools(int commands, int responses) : out_(commands), in_(responses) {}
  ~DevTools() {
    close(out_);
    close(in_);
  }
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  std::optional<json> call(const std::string& method, json params, std::chrono::milliseconds wait) {
    const auto id = next_id_++;
    std::string message = dump({{"id", id}, {"method", method}, {"params", std::move(params)}});
    message.push_back('\0');
    for (std::size_t sent = 0; sent < message.size();) {
      const auto n = ::write(out_, message.data() + sent, message.size() - sent);
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
        auto answer = json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (answer.is_object() && answer.value("id", -1) == id) {
          if (answer.contains("error")) return std::nullopt;
          return answer.value("result", json::object());
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{in_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[16 * 1024];
      const auto n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int out_;
  int in_;
  std::string pending_;
  int next_id_ = 1;
};

// A window's Chromium process and the DevTools session that drives it.
struct Browser {
  pid_t pid = -1;
  std::mutex mutex;  // one DevTools call at a time
  std::unique_ptr<DevTools> devtools;
  std::string target;  // the page's target id, once found
  std::optional<int> window;
  // The normal-state bounds (left, top, width, height) the browser window was last known to
  // have: given by the model, or found by the bounds watch. Only a change from these is the
  // user's doing.
  std::optional<std::array<std::int32_t, 4>> seen;
};

}  // namespace

struct Socket;

struct Transport::Server : std::enable_shared_from_this<Transport::Server> {
  Server(App a, TransportOptions o)
      : app(std::move(a)), options(std::move(o)), acceptor(io), tray_clicks(io) {}

  App app;
  TransportOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string host, origin, policy;
  std::map<std::string, Served, std::less<>> files;

  std::mutex mutex;  // guards what follows
  bool stopped = false;
  endpoint::Keys keys;
  std::map<std::string, std::weak_ptr<Socket>> sockets;  // label -> its admitted socket
  std::vector<std::weak_ptr<Connection>> connections;
  std::map<std::string, std::shared_ptr<Browser>> browsers;
  std::condition_variable stopping;  // wakes the bounds watch
  std::thread bounds_watch;

  // Keeps c among the open connections, for the stop to close; false once the stop has taken
  // them, when c is to be dropped (left open, it would keep the loop and the stop waiting).
  bool track(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(c);
    return true;
  }
  std::shared_ptr<Socket> socket_of(const std::string& label) {
    std::lock_guard lock(mutex);
    const auto it = sockets.find(label);
    return it == sockets.end() ? nullptr : it->second.lock();
  }
  Result<std::string> address(const std::string& label);
  void present(const std::string& label);
  void launch(const std::string& label);
  // The window's live browser, if it has one.
  std::shared_ptr<Browser> browser_of(const std::string& label);
  void drive(const std::string& label, SurfaceChange change);
  std::optional<json> devtools(Browser& browser, const std::string& method, json params);
  // The page's target and its browser window, found once; with the browser's lock held.
  bool locate(Browser& browser);
  // The model's geometry onto the browser window; with the browser's lock held.
  void apply_bounds(Browser& browser, const Window& window);
  // The screen's side: what the user did to the browser windows reaches the model. DevTools
  // reports no such change, so each open window's bounds are read a few times a second.
  void watch_bounds();
  void follow(const std::string& label, Browser& browser);
  void accept();
  // This desktop has no menu bar to put the tray icons in: SIGUSR1 stands for a click on them.
  asio::signal_set tray_clicks;
  void follow_tray_clicks();
};

namespace {

using Server = Transport::Server;

// ---- HTTP ----

template <typename Response>
void common_headers(const Server& server, Response& res) {
  res.set(http::field::server, "Orvanta");
  res.set("Content-Security-Policy", server.policy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

using Request = http::request<http::empty_body>;
using Response = http::response<http::vector_body<std::uint8_t>>;

Response plain(const Server& server, const Request& req, http::status status,
               std::string_view text) {
  Response res{status, req.version()};
  common_headers(server, res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body().assign(text.begin(), text.end());
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

Response serve(const Server& server, const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain(server, req, http::status::method_not_allowed, "Method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  // Exact paths only: no query, no decoding, no directory listing, nothing outside the table.
  const std::string_view target(req.target().data(), req.target().size());
  const auto it = server.files.find(target);
  if (it == server.files.end()) return plain(server, req, http::status::not_found, "Not found\n");
  const Served& file = it->second;
  Response res{http::status::ok, req.version()};
  common_headers(server, res);
  res.set(http::field::content_type, beast::string_view(file.type.data(), file.type.size()));
  res.set(http::field::vary, "Accept-Encoding");
  const auto accept = req[http::field::accept_encoding];
  if (endpoint::accepts_gzip(std::string_view(accept.data(), accept.size()))) {
    res.set(http::field::content_encoding, "gzip");
    res.body().assign(file.gzip.begin(), file.gzip.end());
  } else {
    auto bytes = gunzip(file.gzip, file.size);
    if (!bytes) {
      return plain(server, req, http::status::internal_server_error, "Internal error\n");
    }
    res.body() = std::move(*bytes);
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

// ---- WebSocket ----

struct Outgoing {
  bool binary = false;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

}  // namespace

struct Socket final : Connection, std::enable_shared_from_this<Socket> {
  Socket(std::shared_ptr<Server> s, beast::tcp_stream&& stream)
      : server(std::move(s)), ws(std::move(stream)), hello_timer(ws.get_executor()) {}

  std::shared_ptr<Server> server;
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer hello_timer;
  beast::flat_buffer buffer;
  std::string label;  // set once admitted (on the strand)
  bool admitted = false;
  bool closing = false;
  std::deque<Outgoing> queue;
  bool writing = false;
  std::mutex listeners_mutex;
  std::vector<std::uint64_t> listeners;

  void start(Request req) {
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "Orvanta"); }));
    ws.read_message_max(kMaxHello);
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->closed();
      self->hello_timer.expires_after(self->server->options.hello_timeout);
      self->hello_timer.async_wait([weak = self->weak_from_this()](beast::error_code tec) {
        auto me = weak.lock();
        if (!tec && me && !me->admitted) me->refuse();
      });
      self->read();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closed();
      self->on_message();
      if (!self->closing) self->read();
    });
  }

  void refuse() {
    if (closing) return;
    closing = true;
    hello_timer.cancel();
    ws.async_close(websocket::close_reason(websocket::close_code::policy_error),
                   [self = shared_from_this()](beast::error_code) { self->closed(); });
  }

  void hard_close() override {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->hello_timer.cancel();
      auto& socket = beast::get_lowest_layer(self->ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }

  void on_message() {
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    const bool binary = ws.got_binary();
    if (!admitted) {
      if (binary) return refuse();
      hello(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
      call(bytes, binary);
    }
    buffer.consume(buffer.size());
  }

  void hello(std::string_view text) {
    const auto message = json::parse(text, nullptr, false);
    const json* hello = nullptr;
    if (message.is_object() && message.contains("hello") && message["hello"].is_object()) {
      hello = &message["hello"];
    }
    std::optional<endpoint::Keys::Admission> admission;
    std::shared_ptr<Socket> replaced;
    if (hello) {
      std::lock_guard lock(server->mutex);
      if (hello->contains("ticket") && (*hello)["ticket"].is_string()) {
        admission = server->keys.redeem_ticket((*hello)["ticket"].get<std::string>());
      } else if (hello->contains("session") && (*hello)["session"].is_string()) {
        admission = server->keys.redeem_session((*hello)["session"].get<std::string>());
      }
      if (admission && !server->stopped) {
        replaced = server->sockets[admission->label].lock();
        server->sockets[admission->label] = weak_from_this();
      }
    }
    if (!admission) {
      core::log::logger(kLogTarget)->warn("A socket without a good key was refused");
      return refuse();
    }
    admitted = true;
    label = admission->label;
    hello_timer.cancel();
    ws.read_message_max(4 + kMaxHeader + kMaxBody);
    if (replaced) replaced->hard_close();  // the window's page came back (a reload)
    send_text(dump({{"welcome", {{"window", label}, {"session", admission->session}}}}));
  }

  // A call goes to the application; a malformed one is answered when its id can be read, else
  // the socket closes.
  void call(std::span<const std::uint8_t> message, bool binary) {
    auto read = endpoint::read_call(message, binary);
    if (!read) {
      if (!read.error().id) return refuse();
      return answer(*read.error().id, false, std::unexpected(std::move(read.error().sentence)));
    }
    auto& c = *read;
    const auto id = c.id;
    const bool listen = c.command == kListenCommand;
    Resolver resolver([weak = weak_from_this(), id, listen](Answer a) {
      if (auto self = weak.lock()) self->answer(id, listen, std::move(a));
    });
    server->app.invoke(Invoke{std::move(c.command), std::move(c.body), std::move(c.headers), label,
                              std::move(resolver), std::move(c.repeats), std::move(c.numbers)});
  }

  // From any thread.
  void answer(std::uint64_t id, bool listen, Answer a) {
    if (!a) return send_text(dump({{"reply", id}, {"error", a.error()}}));
    if (auto* value = std::get_if<json>(&*a)) {
      if (listen && value->is_number_unsigned()) {
        std::lock_guard lock(listeners_mutex);
        listeners.push_back(value->get<std::uint64_t>());
      }
      return send_text(dump({{"reply", id}, {"ok", *value}}));
    }
    if (const auto* text = std::get_if<JsonText>(&*a)) {
      // The writer's own text goes out as it stands, inside the reply's envelope.
      return send_text(fmt::format("{{\"reply\":{},\"ok\":{}}}", id, text->text));
    }
    const auto& bytes = std::get<Bytes>(*a);
    if (bytes.size() > kMaxBody) {
      return send_text(dump(
          {{"reply", id}, {"error", fmt::format("The reply is larger than {} bytes.", kMaxBody)}}));
    }
    send(Outgoing{true, std::make_shared<const std::vector<std::uint8_t>>(
                            endpoint::join_raw(dump({{"reply", id}}), bytes))});
  }

  void send_text(const std::string& text) {
    send(Outgoing{false,
                  std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end())});
  }

  void send(Outgoing out) {
    // The posted work holds the socket weakly: work that no thread runs any more (the transport
    // stopped) must not keep the socket, and with it the server, alive.
    asio::post(ws.get_executor(), [weak = weak_from_this(), out = std::move(out)]() mutable {
      const auto self = weak.lock();
      if (!self || self->closing) return;
      self->queue.push_back(std::move(out));
      if (!self->writing) self->write_next();
    });
  }

  void write_next() {
    writing = true;
    const auto& front = queue.front();
    ws.binary(front.binary);
    ws.async_write(asio::buffer(*front.bytes),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->queue.pop_front();
                     self->writing = false;
                     if (ec || self->closing) return;
                     if (!self->queue.empty()) self->write_next();
                   });
  }

  // The socket is gone: the window's listeners of this page go with it.
  void closed() {
    closing = true;
    hello_timer.cancel();
    if (!admitted) return;
    {
      std::lock_guard lock(server->mutex);
      const auto it = server->sockets.find(label);
      if (it != server->sockets.end() && it->second.lock().get() == this) server->sockets.erase(it);
    }
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(listeners_mutex);
      ids.swap(listeners);
    }
    if (const auto window = server->app.get_window(label)) {
      for (const auto id : ids) (void)window->unlisten(id);
    }
  }
};

namespace {

struct HttpSession final : Connection, std::enable_shared_from_this<HttpSession> {
  HttpSession(std::shared_ptr<Server> s, tcp::socket&& socket)
      : server(std::move(s)), stream(std::move(socket)) {}

  std::shared_ptr<Server> server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> parser;
  std::shared_ptr<Response> response;
  bool upgraded = false;

  void read() {
    parser.emplace();
    parser->header_limit(16 * 1024);
    parser->body_limit(0);
    stream.expires_after(server->options.request_timeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->shut();
                       self->on_request(self->parser->release());
                     });
  }

  void on_request(Request req) {
    const auto host = req[http::field::host];
    if (std::string_view(host.data(), host.size()) != server->host) {
      return write(plain(*server, req, http::status::forbidden, "Forbidden\n"));
    }
    if (websocket::is_upgrade(req)) {
      const std::string_view target(req.target().data(), req.target().size());
      const auto origin = req[http::field::origin];
      if (target != kSocketPath) {
        return write(plain(*server, req, http::status::not_found, "Not found\n"));
      }
      if (std::string_view(origin.data(), origin.size()) != server->origin) {
        return write(plain(*server, req, http::status::forbidden, "Forbidden\n"));
      }
      upgraded = true;
      auto socket = std::make_shared<Socket>(server, std::move(stream));
      if (!server->track(socket)) return;
      socket->start(std::move(req));
      return;
    }
    write(serve(*server, req));
  }

  void write(Response res) {
    response = std::make_shared<Response>(std::move(res));
    http::async_write(stream, *response,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        const bool again = !ec && self->response->keep_alive();
                        self->response.reset();
                        if (again) return self->read();
                        self->shut();
                      });
  }

  void shut() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void hard_close() override {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (self->upgraded) return;
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
    });
  }
};

// Each window's outgoing events go to its admitted socket, if it has one.
class PageChannel final : public WindowChannel {
 public:
  PageChannel(std::weak_ptr<Server> server, std::string label)
      : server_(std::move(server)), label_(std::move(label)) {}
  void send(const json& message) override {
    const auto server = server_.lock();
    if (!server) return;
    if (const auto socket = server->socket_of(label_)) socket->send_text(dump(message));
  }

 private:
  std::weak_ptr<Server> server_;
  std::string label_;
};

class Surface final : public WindowSurface {
 public:
  explicit Surface(std::weak_ptr<Server> server) : server_(std::move(server)) {}
  void created(const std::string& label) override {
    if (const auto server = server_.lock()) {
      if (const auto window = server->app.get_window(label)) {
        (void)window->set_channel(std::make_shared<PageChannel>(server_, label));
      }
    }
  }
  void changed(const std::string& label, SurfaceChange change) override {
    const auto server = server_.lock();
    if (!server) return;
    if (change == SurfaceChange::Shown) return server->present(label);
    if (server->options.presentation == Presentation::Chromium) server->drive(label, change);
  }

 private:
  std::weak_ptr<Server> server_;
};

}  // namespace

// ---- Server ----

void Server::follow_tray_clicks() {
  tray_clicks.async_wait([self = shared_from_this()](beast::error_code ec, int) {
    if (ec) return;  // cancelled: the transport stops
    std::vector<std::string> ids;
    {
      const auto& core = self->app.core();
      std::lock_guard lock(core->mutex);
      for (const auto& [id, tray] : core->trays) ids.push_back(id);
    }
    // A released left button, as a click in the menu bar ends; each goes to the main thread.
    for (const auto& id : ids) {
      if (const auto tray = self->app.tray_by_id(id)) {
        tray->click(MouseButton::Left, ButtonState::Up);
      }
    }
    // The stop's cancel may have run on another thread while this handler did: a wait armed
    // after it would keep the loop running for ever. Stopping marks `stopped` under the lock
    // before it posts the cancel, so a wait armed under the lock is always cancelled.
    std::lock_guard lock(self->mutex);
    if (!self->stopped) self->follow_tray_clicks();
  });
}

void Server::accept() {
  acceptor.async_accept(asio::make_strand(io),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          // The next accept is armed under the lock, and the stop closes the
                          // acceptor under it once `stopped` is set: the two never touch the
                          // acceptor at once, and nothing is armed after the close (an accept on a
                          // closed acceptor would fail at once and again, for ever).
                          const auto again = [&self] {
                            std::lock_guard lock(self->mutex);
                            if (!self->stopped) self->accept();
                          };
                          {
                            std::lock_guard lock(self->mutex);
                            if (self->stopped) return;
                          }
                          if (ec) {
                            if (ec == asio::error::operation_aborted) return;
                            return again();
                          }
                          beast::error_code pec;
                          const auto peer = socket.remote_endpoint(pec);
                          if (pec || !endpoint::loopback(peer.address())) {
                            socket.close(pec);
                            return again();
                          }
                          auto session = std::make_shared<HttpSession>(self, std::move(socket));
                          if (!self->track(session)) return;
                          session->read();
                          again();
                        });
}

Result<std::string> Server::address(const std::string& label) {
  const auto window = app.get_window(label);
  if (!window) return std::unexpected(fmt::format("No window is labelled {}", label));
  const auto declaration = window->declaration();
  if (!declaration) return std::unexpected(declaration.error());
  std::string page = declaration->url;
  if (!page.starts_with('/')) page.insert(page.begin(), '/');
  std::lock_guard lock(mutex);
  return fmt::format("{}{}#{}", origin, page, keys.issue(label));
}

void Server::present(const std::string& label) {
  if (options.presentation == Presentation::Chromium) {
    if (browser_of(label)) return drive(label, SurfaceChange::Shown);
    return launch(label);
  }
  if (socket_of(label)) return;  // its page is open already
  const auto at = address(label);
  if (!at) return;
  // Test mode, or no browser to open: the address is the window, one line each.
  std::printf("%s %s\n", label.c_str(), at->c_str());
  std::fflush(stdout);
}

std::shared_ptr<Browser> Server::browser_of(const std::string& label) {
  std::lock_guard lock(mutex);
  const auto it = browsers.find(label);
  if (it == browsers.end()) return nullptr;
  if (waitpid(it->second->pid, nullptr, WNOHANG) == 0) return it->second;
  browsers.erase(it);  // the user closed it, or it ended
  return nullptr;
}

std::optional<json> Server::devtools(Browser& browser, const std::string& method, json params) {
  return browser.devtools->call(method, std::move(params), options.devtools_timeout);
}

bool Server::locate(Browser& browser) {
  if (browser.window) return true;
  const auto targets = devtools(browser, "Target.getTargets", json::object());
  if (!targets) return false;
  for (const auto& t : targets->value("targetInfos", json::array())) {
    if (t.value("type", "") == "page") {
      browser.target = t.value("targetId", "");
      break;
    }
  }
  if (browser.target.empty()) return false;
  const auto found =
      devtools(browser, "Browser.getWindowForTarget", {{"targetId", browser.target}});
  if (!found || !found->contains("windowId")) return false;
  browser.window = found->value("windowId", 0);
  return true;
}

void Server::apply_bounds(Browser& browser, const Window& window) {
  const auto state = [&](const char* s) {
    (void)devtools(browser, "Browser.setWindowBounds",
                   {{"windowId", *browser.window}, {"bounds", {{"windowState", s}}}});
  };
  if (window.is_maximized().value_or(false)) return state("maximized");
  const auto at = window.outer_position();
  const auto size = window.inner_size();
  const auto scale = window.scale_factor().value_or(1.0);
  if (!at || !size || scale <= 0) return;
  // The browser's bounds are in logical pixels; a window leaves normal state first.
  const std::array<std::int32_t, 4> bounds = {
      core::round_saturate<std::int32_t>(at->x / scale),
      core::round_saturate<std::int32_t>(at->y / scale),
      core::round_saturate<std::int32_t>(size->width / scale),
      core::round_saturate<std::int32_t>(size->height / scale)};
  state("normal");
  (void)devtools(
      browser, "Browser.setWindowBounds",
      {{"windowId", *browser.window},
       {"bounds",
        {{"left", bounds[0]}, {"top", bounds[1]}, {"width", bounds[2]}, {"height", bounds[3]}}}});
  browser.seen = bounds;
}

void Server::drive(const std::string& label, SurfaceChange change) {
  const auto browser = browser_of(label);
  const auto window = app.get_window(label);
  if (!browser || !window) return;
  std::lock_guard lock(browser->mutex);
  if (!locate(*browser)) return;
  const auto state = [&](const char* s) {
    (void)devtools(*browser, "Browser.setWindowBounds",
                   {{"windowId", *browser->window}, {"bounds", {{"windowState", s}}}});
  };
  const auto focus = [&] {
    (void)devtools(*browser, "Target.activateTarget", {{"targetId", browser->target}});
  };
  switch (change) {
    case SurfaceChange::Shown:
      state(window->is_minimized().value_or(false) ? "minimized" : "normal");
      focus();
      break;
    case SurfaceChange::Unminimized:
      state("normal");
      break;
    case SurfaceChange::Hidden:  // a hidden window is a minimised one here
    case SurfaceChange::Minimized:
      state("minimized");
      break;
    case SurfaceChange::Focused:
      focus();
      break;
    case SurfaceChange::FullScreen:
      state(window->is_fullscreen().value_or(false) ? "fullscreen" : "normal");
      break;
    case SurfaceChange::Bounds:
      apply_bounds(*browser, *window);
      break;
  }
}

void Server::watch_bounds() {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  std::unique_lock lock(mutex);
  while (!stopping.wait_for(lock, kEvery, [&] { return stopped; })) {
    const auto open = browsers;
    lock.unlock();
    for (const auto& [label, browser] : open) {
      if (waitpid(browser->pid, nullptr, WNOHANG) == 0) follow(label, *browser);
    }
    lock.lock();
  }
}

void Server::follow(const std::string& label, Browser& browser) {
  const auto window = app.get_window(label);
  if (!window) return;
  std::lock_guard lock(browser.mutex);
  if (!browser.devtools) return;
  if (!browser.window) {
    // A browser window opens at a size of its own: it takes the model's first.
    if (locate(browser)) apply_bounds(browser, *window);
    return;
  }
  const auto got = devtools(browser, "Browser.getWindowBounds", {{"windowId", *browser.window}});
  if (!got) return;
  const auto bounds = got->value("bounds", json::object());
  if (bounds.value("windowState", "") != "normal") return;
  std::array<std::int32_t, 4> now = {bounds.value("left", 0), bounds.value("top", 0),
                                     bounds.value("width", 0), bounds.value("height", 0)};
  if (browser.seen == now) return;
  const auto kept = window->placed(LogicalPosition{double(now[0]), double(now[1])},
                                   LogicalSize{double(now[2]), double(now[3])});
  if (kept) {
    const std::array<std::int32_t, 2> size = {core::round_saturate<std::int32_t>(kept->width),
                                              core::round_saturate<std::int32_t>(kept->height)};
    // DevTools cannot give a window a minimum size: a window made smaller goes back to it.
    if (size[0] != now[2] || size[1] != now[3]) {
      (void)devtools(
          browser, "Browser.setWindowBounds",
          {{"windowId", *browser.window}, {"bounds", {{"width", size[0]}, {"height", size[1]}}}});
      now[2] = size[0];
      now[3] = size[1];
    }
  }
  browser.seen = now;
}

Result<void> Transport::place_window(const std::string& label, const json& bounds) const {
  const auto browser = server_->browser_of(label);
  if (!browser) return std::unexpected(fmt::format("The window {} has no browser", label));
  std::lock_guard lock(browser->mutex);
  if (!server_->locate(*browser)) {
    return std::unexpected(fmt::format("The window {} is not found", label));
  }
  if (!server_->devtools(*browser, "Browser.setWindowBounds",
                         {{"windowId", *browser->window}, {"bounds", bounds}})) {
    return std::unexpected(std::string("The browser did not answer"));
  }
  return {};
}

Result<json> Transport::window_bounds(const std::string& label) const {
  const auto browser = server_->browser_of(label);
  if (!browser) return std::unexpected(fmt::format("The window {} has no browser", label));
  std::lock_guard lock(browser->mutex);
  if (!browser->window) return std::unexpected(fmt::format("The window {} is not found", label));
  const auto bounds =
      server_->devtools(*browser, "Browser.getWindowBounds", {{"windowId", *browser->window}});
  if (!bounds) return std::unexpected(std::string("The browser did not answer"));
  return bounds->value("bounds", json::object());
}

bool Transport::connected(const std::string& label) const {
  return server_->socket_of(label) != nullptr;
}

void Server::launch(const std::string& label) {
  const auto cache = app.app_cache_dir();
  const auto at = address(label);
  if (!cache || !at) return;
  const auto profile = *cache / "chromium" / label;
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);

  // --remote-debugging-pipe: Chromium reads DevTools commands on fd 3 and answers on fd 4.
  int to_browser[2];
  int from_browser[2];
  if (pipe2(to_browser, O_CLOEXEC) != 0) return;
  if (pipe2(from_browser, O_CLOEXEC) != 0) {
    close(to_browser[0]);
    close(to_browser[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_browser[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_browser[1], 4);
  // Nothing else of ours goes with it (the listening socket least of all), and its own chatter
  // stays off our output, where the addresses are printed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {
      options.chromium,          "--app=" + *at,   "--user-data-dir=" + profile.string(),
      "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check"};
  if (geteuid() == 0) args.emplace_back("--no-sandbox");  // Chromium refuses root otherwise
  args.insert(args.end(), options.chromium_arguments.begin(), options.chromium_arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, options.chromium.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_browser[0]);
  close(from_browser[1]);
  if (spawned != 0) {
    close(to_browser[1]);
    close(from_browser[0]);
    core::log::logger(kLogTarget)->error("Chromium did not start for the window {}", label);
    std::printf("%s %s\n", label.c_str(), address(label).value_or("").c_str());
    std::fflush(stdout);
    return;
  }
  auto browser = std::make_shared<Browser>();
  browser->pid = pid;
  browser->devtools = std::make_unique<DevTools>(to_browser[1], from_browser[0]);
  std::lock_guard lock(mutex);
  browsers[label] = std::move(browser);
}

// ---- options ----

std::expected<TransportOptions, std::string> transport_options(const EnvLookup& env) {
  TransportOptions options;
  if (const auto port = env("ORVANTA_SHELL_PORT"); port && !port->empty()) {
    unsigned value = 0;
    const auto* end = port->data() + port->size();
    const auto [ptr, err] = std::from_chars(port->data(), end, value);
    if (err != std::errc{} || ptr != end || value > 65535) {
      return std::unexpected(
          fmt::format("ORVANTA_SHELL_PORT must be a port number, not \"{}\"", *port));
    }
    options.port = static_cast<std::uint16_t>(value);
  }
  const auto print = env("ORVANTA_SHELL_PRINT_ADDRESSES");
  const bool display =
      env("DISPLAY").value_or("") != "" || env("WAYLAND_DISPLAY").value_or("") != "";
  const bool chromium = access(options.chromium.c_str(), X_OK) == 0;
  options.presentation = (print.value_or("") != "1" && display && chromium) ? Presentation::Chromium
                                                                            : Presentation::Print;
  return options;
}

// ---- Transport ----

Transport::Transport(std::shared_ptr<Server> server) : server_(std::move(server)) {}

Transport::~Transport() {
  stop();
  // A reply or an event that reached a socket after the loop's threads had ended is still
  // queued, holding its socket and, through it, this server: close what is left and run the
  // queue out on this thread, so that nothing keeps the server alive.
  auto& s = *server_;
  std::vector<std::shared_ptr<Socket>> left;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [label, weak] : s.sockets) {
      if (auto socket = weak.lock()) left.push_back(std::move(socket));
    }
  }
  for (const auto& socket : left) socket->hard_close();
  left.clear();
  s.io.restart();
  for (int turn = 0; turn < 1000 && s.io.poll() > 0; ++turn) {
  }
}

std::uint16_t Transport::port() const {
  return server_->port;
}

Result<std::string> Transport::address(const std::string& label) const {
  return server_->address(label);
}

std::expected<std::unique_ptr<Transport>, std::string> Transport::start(App app,
                                                                        const AssetTable& assets,
                                                                        TransportOptions options) {
  auto server = std::make_shared<Server>(std::move(app), std::move(options));
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), server->options.port);
  server->acceptor.open(at.protocol(), ec);
  if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(at, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(fmt::format("The shell could not listen on 127.0.0.1:{}: {}",
                                       server->options.port, ec.message()));
  }
  server->port = server->acceptor.local_endpoint().port();
  server->host = endpoint::host(server->port);
  server->origin = endpoint::origin(server->port);
  server->policy = endpoint::content_policy(server->port);

  const auto add = [&](const Asset& asset) -> Result<void> {
    Served served{std::span(asset.gzip, asset.gzip_size), {}, asset.size, mime_type(asset.path)};
    if (served.type.starts_with("text/html")) {
      auto page = gunzip(served.gzip, asset.size);
      if (!page) return std::unexpected(fmt::format("The page {} is damaged", asset.path));
      const auto html = endpoint::inject_bridge(
          std::string_view(reinterpret_cast<const char*>(page->data()), page->size()));
      served.owned =
          gzip(std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size()));
      served.gzip = served.owned;
      served.size = html.size();
    }
    server->files.insert_or_assign(std::string(asset.path), std::move(served));
    return {};
  };
  for (const auto& asset : assets.entries()) {
    if (asset.path.empty()) continue;
    if (auto done = add(asset); !done) return std::unexpected(done.error());
  }
  for (const auto& asset : shell_assets().entries()) {
    if (asset.path == "/bridge.js") {
      Asset bridge = asset;
      bridge.path = kBridgePath;
      if (auto done = add(bridge); !done) return std::unexpected(done.error());
    }
  }
  // Each rewritten page's view points at its own bytes, wherever the map has put them.
  for (auto& [path, served] : server->files) {
    if (!served.owned.empty()) served.gzip = served.owned;
  }

  auto surface = std::make_shared<Surface>(server);
  server->app.set_window_surface(surface);
  server->accept();
  if (server->tray_clicks.add(SIGUSR1, ec); !ec) server->follow_tray_clicks();
  const auto threads = std::max<std::size_t>(1, server->options.threads);
  for (std::size_t i = 0; i < threads; ++i) {
    server->threads.emplace_back([s = server.get()] {
      try {
        s->io.run();
      } catch (const std::exception& e) {
        core::log::logger(kLogTarget)->error("The transport's thread failed: {}", e.what());
      }
    });
  }
  if (server->options.presentation == Presentation::Chromium) {
    server->bounds_watch = std::thread([s = server.get()] { s->watch_bounds(); });
  }
  for (const auto& window : server->app.windows()) {
    surface->created(window.label());
    if (window.is_visible().value_or(false)) surface->changed(window.label(), SurfaceChange::Shown);
  }
  return std::unique_ptr<Transport>(new Transport(std::move(server)));
}

void Transport::stop() {
  auto& s = *server_;
  std::vector<std::shared_ptr<Connection>> open;
  std::map<std::string, std::shared_ptr<Browser>> browsers;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    for (const auto& w : s.connections) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
    s.connections.clear();
    browsers.swap(s.browsers);
  }
  if (s.app.window_surface() && dynamic_cast<Surface*>(s.app.window_surface().get())) {
    s.app.set_window_surface(nullptr);
  }
  for (const auto& window : s.app.windows()) (void)window.set_channel(nullptr);
  // Under the lock, as the handlers that arm the next accept and the next wait hold it.
  asio::post(s.io, [server = server_] {
    std::lock_guard lock(server->mutex);
    beast::error_code ec;
    server->acceptor.close(ec);
    server->tray_clicks.cancel(ec);
  });
  s.stopping.notify_all();
  if (s.bounds_watch.joinable()) s.bounds_watch.join();
  for (const auto& c : open) c->hard_close();
  open.clear();
  // With the acceptor and every socket closed the loop runs out of work and the threads end.
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  // The windows this transport opened close with it.
  for (auto& [label, b] : browsers) {
    std::lock_guard lock(b->mutex);
    b->devtools.reset();
    kill(b->pid, SIGTERM);
    waitpid(b->pid, nullptr, 0);
  }
}

}  // namespace orvanta::shell
