/*
 * Runs a blocking HTTPS responder on a background thread, one connection at a time. The
 * constructor makes the certificate, binds the socket and only then starts the thread; serve()
 * accepts a connection, reads one request, looks up its path and closes the connection after the
 * answer. A mutex guards the route table and the request log, since tests use both from their own
 * thread while serve() runs.
 */
#include "orvanta/shell/testing/https_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <stdexcept>

namespace orvanta::shell::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

HttpsServer::HttpsServer(const std::filesystem::path& dir)
    : impl_(std::make_unique<Impl>()), cert_(dir / "server.pem"), key_(dir / "server.key") {
  // A certificate for the loopback address alone, good for a day.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
  impl_->tls.use_certificate_chain_file(cert_.string());
  impl_->tls.use_private_key_file(key_.string(), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, and local_endpoint() reads it back. Listening begins
  // before the thread does, so a client that connects as soon as the constructor returns waits in
  // the backlog instead of being refused.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // The flag must be set before the wake-up connection: serve() tests it right after accept
  // returns and would otherwise treat this connection as a client's.
  stopping_ = true;
  // A connection of our own wakes the accept.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  if (thread_.joinable()) thread_.join();
}

void HttpsServer::route(const std::string& path, Route route) {
  const std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string HttpsServer::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> HttpsServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::serve() {
  while (!stopping_) {
    tcp::socket socket(impl_->io);
    boost::system::error_code error;
    impl_->acceptor.accept(socket, error);
    if (stopping_) break;
    if (error) continue;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) continue;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, error);
    if (error) continue;
    const std::string path(request.target());
    Route route;
    {
      // The route is copied out under the lock, so the sends below hold no mutex and a route
      // replaced meanwhile affects only later requests. The path is logged even when it gets a
      // 404.
      const std::lock_guard lock(mutex_);
      requests_.push_back(path);
      const auto it = routes_.find(path);
      if (it != routes_.end()) {
        route = it->second;
      } else {
        route.status = 404;
        route.body = "not here";
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\n";
    // A route that sets its own Content-Length, in this spelling, keeps it even when it differs
    // from the body's size.
    bool has_length = false;
    for (const auto& [name, value] : route.headers) {
      head += name + ": " + value + "\r\n";
      has_length = has_length || name == "Content-Length";
    }
    if (!has_length && route.announce_length)
      head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), error);
    if (route.trickle.count() == 0) {
      if (!error) asio::write(stream, asio::buffer(route.body), error);
    } else {
      // Testing the flag before each byte keeps the destructor from waiting for the whole body:
      // 100 bytes at 50 ms each would take 5 seconds.
      for (std::size_t i = 0; i < route.body.size() && !error && !stopping_; ++i) {
        std::this_thread::sleep_for(route.trickle);
        asio::write(stream, asio::buffer(&route.body[i], 1), error);
      }
    }
    // Everything was sent with its length; the socket is closed without waiting for the peer.
    stream.next_layer().shutdown(tcp::socket::shutdown_both, error);
    stream.next_layer().close(error);
  }
}

}  // namespace orvanta::shell::testing
