// HTTPS exchanges through libcurl, each on a fresh handle and its own thread:
// https only, peer and host always verified, no redirects, no cookies, netrc or
// credentials, bounded in time and size, cancellable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::updates {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What every exchange of the update subsystem may do.
struct HttpOptions {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds idleTimeout{10000};  // no byte for this long ends the exchange
  std::chrono::milliseconds totalTimeout{10000};
  std::uint64_t maxBodyBytes = 65536;  // a larger announced length or body cancels it
  HttpHeaders headers;                 // sent with every request
  // Test seams only: trust just this CA file, and map "host:443" to a local address
  // (curl's connect-to form "host:443:127.0.0.1:port").
  std::string caFile;
  std::vector<std::string> connectTo;
};

// The production options for a total time-out of that many seconds (10 for checks,
// 1,800 for the package) and a body cap of that many bytes.
HttpOptions privateConfiguration(double resourceTimeoutSeconds, std::uint64_t maxBodyBytes);

struct HttpRequest {
  std::string url;
  std::string method = "GET";  // "GET" or "POST"
  std::string body;
  HttpHeaders headers;
};

struct HttpResponseHead {
  long status = 0;
  std::int64_t contentLength = -1;  // -1 when not announced
  std::optional<std::string> contentType;
};

// Called on the exchange's thread, in this order: onResponse once for a 200 answer
// within the cap, onData for each piece of its body (false cancels), onComplete
// exactly once (true only for a whole 200 body within every limit).
struct HttpHandlers {
  std::function<void(const HttpResponseHead&)> onResponse;
  std::function<bool(std::string_view)> onData;
  std::function<void(bool)> onComplete;
};

class HttpExchange {
 public:
  // Starts the exchange on a thread of its own. It runs to its end even when the
  // caller lets go of it; its thread is joined before it is destroyed.
  static std::shared_ptr<HttpExchange> start(HttpRequest request, HttpOptions options,
                                             HttpHandlers handlers);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Ends the exchange at once; onComplete then reports false. Any thread.
  void cancel();

  // Cancels every running exchange and waits until their threads have ended.
  // Runs by itself at exit; not from a handler.
  static void stopAll();

  struct State;

 private:
  explicit HttpExchange(std::shared_ptr<State> state);
  void join();
  std::shared_ptr<State> state_;
  std::mutex joining_;
  std::thread thread_;
};

}  // namespace ostrel::updates
