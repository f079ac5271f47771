// Test help: an HTTPS server on a free loopback port with a self-signed certificate made for
// the test (openssl), trusted only by the clients that are given its file; scripted answers.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::shell::testing {

struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A pause before each byte of the body: a server that trickles.
  std::chrono::milliseconds trickle{0};
  // Without it the body's end is the end of the connection.
  bool announce_length = true;
};

class HttpsServer {
 public:
  // The certificate and its key are written into `dir`, which must exist.
  explicit HttpsServer(const std::filesystem::path& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers requests for `path` ("/stock-clips/samples.json"); other paths get 404.
  void route(const std::string& path, Route route);
  // "https://127.0.0.1:{port}".
  std::string base() const;
  const std::filesystem::path& ca_file() const { return cert_; }
  // The paths asked for, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace orvanta::shell::testing
