// The application's HTTPS downloads over libcurl: one easy handle per request, nothing shared
// between threads but the library's one-time set-up.
#include "orvanta/shell/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvanta::shell::https {
namespace {

// Fetches one URL into memory under a byte limit. get() prepares an easy handle and a Transfer on
// its own stack, and libcurl calls on_body() for each piece of the body while curl_easy_perform()
// runs. on_body() gathers the bytes of a 200 answer; in other cases it ends the transfer by
// returning 0 and leaves a flag, so that get() can tell a stop it asked for from a real write
// error. Another status is therefore an Answer with an empty body, not a Failure.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t limit = 0;
  Answer answer;
  bool skipped = false;  // not a 200 answer: its body is not wanted
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Read at the first piece of the body, when the status line has already arrived; later pieces
  // reuse the stored value.
  if (t.answer.status == 0) curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.answer.status);
  if (t.answer.status != 200) {
    t.skipped = true;
    return 0;  // ends the transfer
  }
  // Room for one byte past the limit tells a body of exactly that size from a longer one. With a
  // limit of 10 and 8 bytes held, room is 3: a piece of 2 ends at 10 and passes, a piece of 5 is
  // cut to 3, reaches 11 and sets over_limit.
  const std::size_t room = t.limit + 1 - t.answer.body.size();
  const std::size_t take = n < room ? n : room;
  t.answer.body.insert(t.answer.body.end(), data, data + take);
  if (t.answer.body.size() > t.limit) {
    t.answer.over_limit = true;
    return 0;
  }
  return n;
}

void global_init() {
  static std::once_flag once;
  // Threads that make their first request together wait here until one of them has finished the
  // set-up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<Answer, Failure> get(const std::string& url, std::size_t limit,
                                   const Options& options) {
  global_init();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  if (!handle) return std::unexpected(Failure{false, "could not start an HTTPS request"});
  CURL* h = handle.get();
  Transfer t;
  t.handle = h;
  t.limit = limit;
  char error[CURL_ERROR_SIZE] = {};
  const long deadline = static_cast<long>(options.deadline.count());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed: the caller gets the 3xx status itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The same deadline bounds the connection and the whole transfer; libcurl takes a total of 0 as
  // no time limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, deadline);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, deadline);
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Orvanta");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // An announced length above the limit is refused before any byte of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    // CAINFO alone would leave a default certificate directory in force; clearing it makes the
    // given file the only one of the two sources.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode rc = curl_easy_perform(h);
  // An answer without a body never reaches on_body(), so its status is fetched here. It stays 0 if
  // no response came.
  if (t.answer.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.answer.status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.skipped || t.answer.over_limit))) {
    return std::move(t.answer);
  }
  // Here libcurl itself stopped at the size limit. The caller sees over_limit as it does after a
  // stop in on_body(), but with an empty body.
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    t.answer.over_limit = true;
    t.answer.body.clear();
    return std::move(t.answer);
  }
  std::string text = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
  // The flag is true when a status had arrived before the failure, as when the connection breaks
  // in the middle of a body, and false when the host could not be reached.
  return std::unexpected(Failure{t.answer.status != 0, std::move(text)});
}

// A status outside the table gives an empty view, so callers need a text of their own for it.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace orvanta::shell::https
