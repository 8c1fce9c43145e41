/*
 * Runs each HTTPS exchange on a thread of its own through libcurl, judging the answer's head and
 * size as they arrive and reporting through handlers called on that thread. The thread and the
 * HttpExchange object share one State, and cancel() stops the transfer through an atomic flag and
 * a wake-up of the poll. start() also enters the exchange in a process-wide list, which keeps it
 * alive until a later start() finds its thread finished or stopAll() ends it. At process exit
 * stopAll() cancels and joins whatever is still listed.
 */
#include "updates/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::updates {

struct HttpExchange::State {
  HttpRequest request;
  HttpOptions options;
  HttpHandlers handlers;
  // Set from any thread; the transfer loop and the libcurl callbacks look at it.
  std::atomic<bool> cancelled{false};
  bool rejected = false;  // the answer broke a rule (status, size)
  bool accepted = false;  // onResponse ran
  std::uint64_t received = 0;
  // For the callbacks on the exchange's own thread, while run() is working.
  CURL* handle = nullptr;
  CURLM* multi = nullptr;          // made before the thread starts, freed after it is joined
  std::atomic<bool> finished{false};  // the thread is past onComplete
};

namespace {

using State = HttpExchange::State;

// Every exchange whose thread has not been joined yet. Never destroyed: it is used
// by the exit handler.
struct Running {
  std::mutex mutex;
  std::vector<std::shared_ptr<HttpExchange>> exchanges;
};

Running& running() {
  static Running* const shared = new Running;
  return *shared;
}

void stopAllAtExit() { HttpExchange::stopAll(); }

void globalInit() {
  static std::once_flag once;
  // Registered after the TLS library's own exit handler, so it runs before that
  // handler: no exchange thread is left inside the library while it is torn down.
  std::call_once(once, [] {
    // start() calls this before its first use of libcurl, and call_once makes simultaneous first
    // starts wait until the library is ready.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atexit(&stopAllAtExit);
  });
}

// Called after the header block of the answer: decides whether the body may come.
bool acceptHead(State& s) {
  long status = 0;
  curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
  curl_off_t length = -1;
  curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Redirects are not followed, so a 301 is refused here like any other status but 200. An
  // announced length above the limit is refused before any body arrives; an unknown length (-1)
  // passes, and onBody counts the bytes instead.
  if (status != 200 || (length >= 0 && static_cast<std::uint64_t>(length) > s.options.maxBodyBytes))
    return false;
  HttpResponseHead head;
  head.status = status;
  head.contentLength = length;
  char* type = nullptr;
  // The string belongs to the curl handle, so it is copied.
  if (curl_easy_getinfo(s.handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    head.contentType = std::string(type);
  s.accepted = true;
  if (s.handlers.onResponse) s.handlers.onResponse(head);
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (s.cancelled) return 0;
  // libcurl delivers one header line per call, with its line ending; the bare line ending closes
  // the block, and only then are status and length complete. Returning a count other than the one
  // received makes libcurl abort the transfer.
  if (line == "\r\n" || line == "\n") {
    if (!acceptHead(s)) {
      s.rejected = true;
      return 0;
    }
  }
  return bytes;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const std::size_t bytes = size * count;
  if (s.cancelled || !s.accepted) return 0;
  // Counted before the piece is handed on, so onData sees no byte beyond the limit. With a limit
  // of 10, pieces of 6 and 5 bytes make 11: the second is refused and onData has seen 6. Exactly
  // 10 bytes pass.
  s.received += bytes;
  if (s.received > s.options.maxBodyBytes) {
    s.rejected = true;
    return 0;
  }
  if (s.handlers.onData && !s.handlers.onData(std::string_view(data, bytes))) return 0;
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes libcurl abort, which also covers phases in which no data arrives.
  return static_cast<State*>(user)->cancelled ? 1 : 0;
}

long wholeSeconds(std::chrono::milliseconds ms) {
  // Rounds up, as libcurl takes this limit in whole seconds: 1500 ms become 2. The minimum is 1
  // because 0 would switch the idle limit off.
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

bool run(State& s) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return false;
  CURL* h = handle.get();
  s.handle = h;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : s.options.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  for (const auto& [name, value] : s.request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no interim answers for a POST body
  // libcurl keeps only a pointer to each list, so both must live until the transfer is over; the
  // owners free them on every way out of this function.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         &curl_slist_free_all);
  curl_slist* connectTo = nullptr;
  for (const std::string& entry : s.options.connectTo)
    connectTo = curl_slist_append(connectTo, entry.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectList(connectTo,
                                                                          &curl_slist_free_all);

  // One refused option fails the whole exchange, so it cannot run with a certificate check or a
  // time limit missing. Only https is allowed, and a .netrc file is not consulted. NOSIGNAL keeps
  // libcurl from using signals for time-outs, which do not suit a process with several threads.
  // The low-speed pair is the idle limit: under 1 byte a second for that long ends the transfer.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, s.request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // An ended exchange lets a name lookup in progress go rather than
            // wait for its answer; the lookup's thread ends by itself.
            curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(s.options.connectTimeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(s.options.totalTimeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, wholeSeconds(s.options.idleTimeout)) ==
                CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &s) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &s) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s) == CURLE_OK;
  if (ok && s.request.method == "POST") {
    // The size must be set before the body, since COPYPOSTFIELDS copies that many bytes; without
    // it the copy would end at the first zero byte.
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(s.request.body.size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, s.request.body.c_str()) == CURLE_OK;
  } else if (ok && s.request.method != "GET") {
    // Methods other than GET and POST fail without any traffic.
    ok = false;
  }
  if (ok && !s.options.caFile.empty()) {
    // The given file replaces the default authorities; clearing CAPATH keeps the system's
    // certificate directory from being consulted as well.
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, s.options.caFile.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (ok && connectTo) {
    // A mapped host is a local test server: no proxy may stand between.
    ok = curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
  }
  if (!ok || s.cancelled || !s.multi || curl_multi_add_handle(s.multi, h) != CURLM_OK) return false;
  // A multi handle rather than curl_easy_perform: cancel() wakes its poll at once,
  // even in the middle of a TLS handshake.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  // Each round moves the transfer on without blocking, collects its result if it has ended, then
  // sleeps until there is socket activity, a wake-up or a second has passed. A wake-up sent before
  // the poll begins makes that poll return at once, so a cancel in between is not slept through.
  // Leaving the loop early keeps the initial result, which counts as failure.
  for (bool done = false; !done && !s.cancelled;) {
    int active = 0;
    if (curl_multi_perform(s.multi, &active) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(s.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    if (done || active == 0) break;
    if (curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // The easy handle must leave the multi handle before it is cleaned up, which happens when this
  // function returns.
  curl_multi_remove_handle(s.multi, h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  s.handle = nullptr;
  // A clean end of the transfer is not enough: a cancel that arrives during the last bytes still
  // makes the answer false.
  return result == CURLE_OK && status == 200 && s.accepted && !s.rejected && !s.cancelled;
}

}  // namespace

HttpOptions privateConfiguration(double resourceTimeoutSeconds, std::uint64_t maxBodyBytes) {
  HttpOptions options;
  // Seconds become milliseconds, so 1800 gives 1800000. The options not set here keep their
  // defaults.
  options.totalTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(resourceTimeoutSeconds * 1000));
  options.maxBodyBytes = maxBodyBytes;
  options.headers = {{"Accept-Language", "en"}, {"User-Agent", "Corvale"}};
  return options;
}

HttpExchange::HttpExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpExchange::~HttpExchange() {
  // Cancelling first keeps the join from waiting for the transfer to run its course.
  cancel();
  join();
  if (!thread_.joinable() && state_->multi) curl_multi_cleanup(state_->multi);
}

void HttpExchange::join() {
  // start() and stopAll() may both want to join the same exchange; the lock lets one do it, and
  // the other then finds nothing left to join.
  std::lock_guard lock(joining_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // let go inside one of its own handlers: it ends by itself
    return;
  }
  thread_.join();
}

std::shared_ptr<HttpExchange> HttpExchange::start(HttpRequest request, HttpOptions options,
                                                  HttpHandlers handlers) {
  globalInit();
  auto state = std::make_shared<State>();
  state->request = std::move(request);
  state->options = std::move(options);
  state->handlers = std::move(handlers);
  state->multi = curl_multi_init();
  auto exchange = std::shared_ptr<HttpExchange>(new HttpExchange(state));
  std::vector<std::shared_ptr<HttpExchange>> ended;
  try {
    // Listing the exchange and starting its thread happen under one lock, so stopAll() cannot see
    // an entry whose thread is still being assigned.
    std::lock_guard lock(running().mutex);
    auto& all = running().exchanges;
    // The threads that are done are joined below, outside the lock.
    const auto done = std::stable_partition(all.begin(), all.end(), [](const auto& e) {
      return !e->state_->finished.load();
    });
    std::move(done, all.end(), std::back_inserter(ended));
    all.erase(done, all.end());
    all.push_back(exchange);
    // The thread holds the state and not the exchange, so it does not keep its own owner alive.
    // Handlers may already run before start() returns.
    exchange->thread_ = std::thread([state] {
      const bool ok = run(*state);
      // The handlers are moved out and emptied before finished is set, so what they captured is
      // released before the exchange counts as done.
      HttpHandlers handlers = std::move(state->handlers);
      if (handlers.onComplete) handlers.onComplete(ok);
      handlers = {};
      state->finished = true;
    });
  } catch (const std::exception&) {
    std::lock_guard lock(running().mutex);
    std::erase(running().exchanges, exchange);
    if (state->handlers.onComplete) state->handlers.onComplete(false);
  }
  // These threads have passed onComplete and are about to end, so the joins are short.
  for (const auto& e : ended) e->join();
  return exchange;
}

void HttpExchange::cancel() {
  // The flag is set before the wake-up, so the woken loop finds it. This does not wait: the thread
  // winds down by itself and still calls onComplete.
  state_->cancelled = true;
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

void HttpExchange::stopAll() {
  for (;;) {
    std::vector<std::shared_ptr<HttpExchange>> all;
    {
      std::lock_guard lock(running().mutex);
      // The list is taken out under the lock and worked through without it, because a handler that
      // calls start() needs the same lock and would otherwise block the join.
      all.swap(running().exchanges);
    }
    if (all.empty()) return;
    // All are cancelled before the first join, so they wind down side by side rather than one
    // after another.
    for (const auto& exchange : all) exchange->cancel();
    // A handler may start another exchange meanwhile: the next round stops it.
    for (const auto& exchange : all) exchange->join();
  }
}

}  // namespace ostrel::updates
