/*
 * Exercises HTTPS exchanges against local servers, from a complete answer down to a process that
 * quits in the middle of one. The HttpsTest cases share one scripted server and turn the fetcher's
 * callback into a value they can wait for. The stop and exit tests use a server that stays silent
 * in the TLS handshake, or a name lookup that gets no reply, to hold an exchange at a known point
 * before ending it. Those that call exit do so in a child process, whose exit status and output
 * carry the verdict. The last test runs the checker over the same transport and follows it from
 * the service to the feed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/cf/Json.h"
#include "updates/BuildSettings.h"
#include "updates/Checker.h"
#include "updates/Http.h"
#include "updates/tests/TestSupport.h"

extern char** environ;

namespace ostrel::updates {
namespace {

using namespace std::chrono_literals;

HttpRequest get(std::string address) {
  HttpRequest r;
  r.url = std::move(address);
  return r;
}

// What a fetch delivered. Both members are empty when the exchange failed, so an empty body text
// and no body stay distinct.
struct Answer {
  std::optional<std::string> body;
  std::optional<std::string> type;
};

class HttpsTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. Each test replaces its script, but the log keeps growing,
  // so a test that reads the log must remember where it started.
  static void SetUpTestSuite() {
    folder_ = testing::makeTempFolder();
    server_ = new testing::TestServer();
    ASSERT_TRUE(server_->start(folder_ / "server"));
  }
  static void TearDownTestSuite() {
    delete server_;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static Answer fetch(const HttpRequest& request, const HttpOptions& options) {
    // The callback holds a share of the promise, so the promise lives as long as the fetch may
    // still set it.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    CRUpdateChecker::defaultFetcher(options)(
        request, [promise](std::optional<std::string> body, std::optional<std::string> type) {
          promise->set_value({std::move(body), std::move(type)});
        });
    // This blocks the thread without running a main loop, so the fetcher has to deliver its answer
    // from elsewhere or before it returns.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  static std::string url(const char* host, const char* path) {
    return std::string("https://") + host + path;
  }

  static inline std::filesystem::path folder_;
  static inline testing::TestServer* server_ = nullptr;
};

TEST_F(HttpsTest, GoodAnswerAndThePostAsReceived) {
  server_->setScript(R"({"/v1/updates/check": {"status": 200,
      "headers": [["Content-Type", "application/json; charset=utf-8"], ["Set-Cookie", "a=b"]],
      "body": "{\"ok\":1}"}})");
  const auto fields = cf::Dictionary{{"app_version", cf::Value::string("1.4.2")},
                                     {"macos_major", cf::Value::string("12")},
                                     {"arch", cf::Value::string("x86_64")}};
  const auto request = CRUpdateChecker::serviceRequestTo(
      CRUpdateChecker::defaultServiceURL(), fields);
  ASSERT_TRUE(request);
  // Entries of earlier tests may already be in the shared log; only those from this index on
  // belong to the two fetches below.
  const size_t before = server_->log().size();
  for (int i = 0; i < 2; ++i) {  // the second exchange must not return the cookie
    const Answer a = fetch(*request, server_->options(10, 65536));
    EXPECT_EQ(a.body, "{\"ok\":1}");
    EXPECT_EQ(a.type, "application/json; charset=utf-8");
  }
  const auto log = server_->log();
  ASSERT_EQ(log.size(), before + 2);
  for (size_t i = before; i < log.size(); ++i) {
    const auto entry = cf::json::read(log[i]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->find("method")->asString(), "POST");
    EXPECT_EQ(entry->find("path")->asString(), "/v1/updates/check");
    // Compares parsed values, so spacing in the posted JSON does not matter.
    EXPECT_EQ(cf::json::read(entry->find("body")->asString()), cf::Value::dictionary(fields));
    std::map<std::string, std::string> headers;
    for (const auto& h : entry->find("headers")->asArray())
      headers[h.asArray()[0].asString()] = h.asArray()[1].asString();
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_EQ(headers["Accept"], "application/json");
    EXPECT_EQ(headers["Accept-Language"], "en");
    EXPECT_EQ(headers["User-Agent"], "Corvale");
    EXPECT_EQ(headers["Host"], kUpdateServiceHost);
    // The first answer set a cookie, so a client that kept cookies between exchanges would fail
    // this on the second entry.
    EXPECT_EQ(headers.count("Cookie"), 0u);
    EXPECT_EQ(headers.count("Authorization"), 0u);
  }
}

TEST_F(HttpsTest, EveryBrokenAnswerGivesNothing) {
  // 65536 bytes is exactly the cap passed to options() below, so one more "x" makes the smallest
  // body that must be refused.
  const std::string exact(65536, 'x');
  server_->setScript(std::string(R"({
      "/exact": {"status": 200, "body": ")") + exact + R"("},
      "/over": {"status": 200, "body": ")" + exact + R"(x"},
      "/announced": {"status": 200, "length": 65537, "body": "{}"},
      "/endless": {"status": 200, "endless": true},
      "/stalled": {"status": 200, "body": "{\"a\":1}", "stall_after": 3},
      "/moved": {"status": 302, "headers": [["Location", "http://)" + kWebsiteHost + R"(/x"]]},
      "/missing": {"status": 404, "body": "{}"},
      "/created": {"status": 201, "body": "{}"}
  })");
  // A body of exactly the cap is accepted. This also shows that /exact works, so the later rows
  // using it with another CA, another host name or plain http fail for that reason alone.
  EXPECT_EQ(fetch(get(url(kWebsiteHost, "/exact")), server_->options(10, 65536)).body, exact);
  HttpOptions quick = server_->options(10, 65536);
  // The stalled answer is given up after 1 s without data or 1.5 s in all, which keeps this row
  // short.
  quick.totalTimeout = 1500ms;
  quick.idleTimeout = 1s;
  struct Case {
    const char* name;
    std::string url;
    HttpOptions options;
  };
  // "announced" sends two bytes but claims 65537, so the stated length alone must refuse it. The
  // 302, 404 and 201 rows show that only status 200 counts as an answer, even when a small body
  // comes with another status.
  const Case cases[] = {
      {"65,537 bytes", url(kWebsiteHost, "/over"), server_->options(10, 65536)},
      {"announced over the cap", url(kWebsiteHost, "/announced"), server_->options(10, 65536)},
      {"endless", url(kWebsiteHost, "/endless"), server_->options(10, 65536)},
      {"stalled", url(kWebsiteHost, "/stalled"), quick},
      {"302 to http", url(kWebsiteHost, "/moved"), server_->options(10, 65536)},
      {"404", url(kWebsiteHost, "/missing"), server_->options(10, 65536)},
      {"201", url(kWebsiteHost, "/created"), server_->options(10, 65536)},
      {"another CA", url(kWebsiteHost, "/exact"), server_->options(10, 65536, "other-ca.pem")},
      {"another host name", url("other.test", "/exact"), server_->options(10, 65536)},
      {"plain http", "http://" + std::string(kWebsiteHost) + "/exact", server_->options(10, 65536)},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Answer a = fetch(get(c.url), c.options);
    // A failure hands over neither part: a received content type must not be passed on without its
    // body.
    EXPECT_FALSE(a.body) << c.name;
    EXPECT_FALSE(a.type) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
  }
}

TEST_F(HttpsTest, CancelEndsAnExchange) {
  server_->setScript(R"({"/stalled": {"status": 200, "body": "{\"a\":1}", "stall_after": 3}})");
  std::promise<bool> promise;
  HttpHandlers handlers;
  handlers.onComplete = [&promise](bool ok) { promise.set_value(ok); };
  auto exchange = HttpExchange::start(get(url(kWebsiteHost, "/stalled")), server_->options(10, 65536),
                                      std::move(handlers));
  // Cancels right after the start, so the exchange may be at any stage; the completion must still
  // come, with false.
  exchange->cancel();
  // Taking the future after the cancel loses nothing: a value already set stays in the promise's
  // shared state.
  auto future = promise.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

// A server on 127.0.0.1 that takes the connection and the client's first TLS
// record, and never answers: the client stays in its handshake.
class SilentServer {
 public:
  SilentServer() {
    // Binds to port 0, so the system picks a free one, and getsockname then reads which. If any
    // step fails, port_ stays 0, and awaitClientHello takes that as "no server".
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (connection_ >= 0) ::close(connection_);
    if (listener_ >= 0) ::close(listener_);
  }

  HttpOptions options() const {
    HttpOptions o = privateConfiguration(600, 65536);
    // Timeouts of ten minutes are far longer than the tests wait, so an exchange that ends within
    // a test was ended by a cancel or an exit and not by its own clock.
    o.connectTimeout = 600s;
    o.idleTimeout = 600s;
    o.connectTo = {std::string(kDownloadHost) + ":443:127.0.0.1:" + std::to_string(port_)};
    return o;
  }
  std::string url() const { return std::string("https://") + kDownloadHost + "/Corvale.pkg"; }

  // Waits for the connection and the first byte of the client's hello (a TLS
  // handshake record); false when none came within a minute.
  bool awaitClientHello() {
    // Waiting for readability first keeps accept4 from blocking forever when no client connects.
    if (port_ == 0 || !readable(listener_)) return false;
    // Kept open until the destructor runs: closing it earlier would end the client's handshake by
    // itself.
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    unsigned char first = 0;
    return connection_ >= 0 && readable(connection_) && ::recv(connection_, &first, 1, 0) == 1 &&
           first == 0x16;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The wait is limited to 60,000 ms; a timeout and a poll error both count as not readable.
    return ::poll(&p, 1, 60000) == 1;
  }
  // -1 marks a descriptor that was never opened, which the destructor must not close.
  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
};

// The process quits while an exchange waits in its TLS handshake: the exchange
// is cancelled and its thread ends before the exit handlers registered ahead of
// the first exchange (the TLS library's among them) run.
TEST(HttpExchangeDeathTest, ExitDuringAHandshakeEndsTheExchangeFirst) {
  // This style starts the test program afresh for the child, so threads left by other tests are
  // not part of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit handlers run in reverse order of registration, so the one registered before the first
  // exchange must print last. The pattern demands that order in the child's error output.
  // std::exit does not destroy the local server, so its socket stays open and cannot be what ended
  // the exchange. Status 2 would mean that the client's hello never came.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("an earlier exit handler ran\n", stderr); });
        SilentServer server;
        HttpHandlers handlers;
        handlers.onComplete = [](bool ok) {
          std::fprintf(stderr, "exchange ended: %s\n", ok ? "true" : "false");
        };
        (void)HttpExchange::start(get(server.url()), server.options(), std::move(handlers));
        std::exit(server.awaitClientHello() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "exchange ended: false\n(.|\n)*an earlier exit handler ran");
}

TEST(HttpExchangeStop, StopAllCancelsAHandshakeAndJoinsItsThread) {
  SilentServer server;
  auto ended = std::make_shared<std::promise<bool>>();
  auto future = ended->get_future();
  auto token = std::make_shared<int>(0);
  // Watches the handlers' lifetime. After the reset below only the completion handler holds the
  // token, so the weak pointer expires once that handler has been destroyed.
  const std::weak_ptr<int> heldByHandlers = token;
  HttpHandlers handlers;
  handlers.onComplete = [ended, token](bool ok) { ended->set_value(ok); };
  token.reset();
  // Let go at once, as the checker's fetcher does: the exchange runs on.
  const std::weak_ptr<HttpExchange> exchange =
      HttpExchange::start(get(server.url()), server.options(), std::move(handlers));
  // Makes sure the exchange is inside its handshake before it is stopped; otherwise the stop might
  // meet it at an earlier stage.
  ASSERT_TRUE(server.awaitClientHello());
  HttpExchange::stopAll();
  // A wait of zero seconds does not give the exchange extra time, so the completion must already
  // have run inside stopAll.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "ended before stopAll returned";
  EXPECT_FALSE(future.get());
  EXPECT_TRUE(heldByHandlers.expired()) << "the thread let go of the handlers";
  EXPECT_TRUE(exchange.expired());
}

// A name lookup that never gets an answer: the exchange runs in a child with
// a network of its own (loopback only) whose resolver configuration, bound
// over the system's in a mount namespace of its own, names one server on
// 127.0.0.1 that takes the query and never replies, with the longest wait
// and retries the resolver allows (minutes). The child quits once the query
// has arrived; its exit must not wait for the lookup.

constexpr const char* kStuckLookupVariable = "CORVALE_HTTP_STUCK_LOOKUP_FOLDER";
// Tells the parent to skip instead of fail. It differs from the child's other codes: 0 for
// success, 3 when no query arrived and 127 when exec failed.
constexpr int kNoNamespace = 77;

// Puts the calling process into its own network and mount namespaces with
// the folder's resolver files over the system's; false when not allowed.
bool isolateNameResolution(const std::string& folder) {
  // Needs rights that a test run may lack, hence the false result and the skip that follows from
  // it.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  // Nothing below may reach the system's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
    const std::string own = folder + "/" + name;
    const std::string system = std::string("/etc/") + name;
    // The bind mount covers the system's file only inside this mount namespace; the file itself is
    // not changed.
    if (::mount(own.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags, adds IFF_UP and writes them back, so the other flags are kept. The
  // comma expression sets the flag before the second call.
  const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0);
  if (control >= 0) ::close(control);
  return up;
}

// The child: exits 0 once its exit handlers are done, 77 without namespaces.
TEST(HttpExchangeStuckLookupChild, ExitsWhileTheLookupWaits) {
  // The variable is set only by the parent test, so an ordinary run of the whole program skips
  // this one and leaves its namespaces alone.
  const char* folder = std::getenv(kStuckLookupVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of HttpExchangeStuckLookup";
  // Has to come before the exchange starts: unshare changes the calling thread, and threads
  // created later inherit its namespaces. _exit leaves without running exit handlers, as there is
  // nothing to test yet.
  if (!isolateNameResolution(folder)) ::_exit(kNoNamespace);
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  // Bound before the exchange starts, so the query finds a socket that takes it. Without one, the
  // system could refuse the query and the lookup would end early.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  HttpOptions options = privateConfiguration(600, 65536);
  // No connectTo entry is set here, unlike in SilentServer, so the host name really has to be
  // looked up. The long timeouts keep the exchange from giving up first.
  options.connectTimeout = 600s;
  options.idleTimeout = 600s;
  HttpHandlers handlers;
  handlers.onComplete = [](bool ok) {
    std::fprintf(stderr, "exchange ended: %s\n", ok ? "true" : "false");
  };
  (void)HttpExchange::start(get(std::string("https://") + kDownloadHost + "/Corvale.pkg"),
                            options, std::move(handlers));
  pollfd query{server, POLLIN, 0};
  // The query is noticed but never read or answered. Exiting now puts the exit in the middle of
  // the lookup; 3 reports that no query came within a minute.
  std::exit(::poll(&query, 1, 60000) == 1 ? 0 : 3);
}

TEST(HttpExchangeStuckLookup, ExitDoesNotWaitForANameLookup) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/corvale-lookup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // Five attempts of 30 seconds make about 150 seconds for the single server, well beyond the 90
  // seconds the parent allows.
  std::ofstream(folder + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  // Lists DNS as the only source, so the hosts file cannot answer the lookup.
  std::ofstream(folder + "/nsswitch.conf") << "hosts: dns\n";

  // Everything the child needs is prepared before fork: it only execs.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Leaves out variables such as HTTPS_PROXY or no_proxy in any spelling, so no proxy setting of
    // the caller reaches the child.
    if (lower.find("proxy") == std::string::npos) environment.push_back(entry);
  }
  environment.push_back(std::string(kStuckLookupVariable) + "=" + folder);
  std::vector<char*> envp;
  // The pointers refer into the strings of environment, so they are taken only after its last
  // push_back; growing the vector could move the strings.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=HttpExchangeStuckLookupChild.ExitsWhileTheLookupWaits";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }

  // The bound only tells a hang from an exit: the lookup alone would hold the
  // child for minutes.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(exited, 0) << std::strerror(errno);
  // A process descriptor becomes readable when the process ends, which allows a wait with a time
  // limit that waitpid does not offer.
  pollfd ended{exited, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 90000) == 1;
  ::close(exited);
  // A child that hangs is killed so that the waitpid below returns and collects it in either case.
  if (!gone) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Removed before the checks that may leave the test, so a failure does not leave the folder
  // behind.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(gone) << "the exit waited for the name lookup";
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no network and mount namespaces here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

class CheckerOverHttps : public testing::UpdateEnvironment {};

// The redirect leads to the very address of the feed, yet it must count as a failed service call:
// the checker then asks the feed itself. The feed's "update_available" is text, which a service
// answer may not have, so accepting the manifest also shows that it was read by the feed's rules.
TEST_F(CheckerOverHttps, RedirectedServiceFallsBackToTheFeed) {
  testing::TestServer server;
  ASSERT_TRUE(server.start(root_ / "server"));
  server.setScript(std::string(R"({
      "/v1/updates/check": {"status": 302, "headers": [["Location", "https://)") +
                   kWebsiteHost + R"(/updates/latest.json"]]},
      "/updates/latest.json": {"status": 200, "headers": [["Content-Type", "application/json"]],
          "body": "{\"schema\":1,\"build\":150,\"version\":\"1.5\",\"date\":\"2026-04-01\",\"pkg\":\"\",\"sha256\":\"\",\"notes\":{\"en\":\"New.\"},\"update_available\":\"yes\"}"}
  })");
  std::vector<std::shared_ptr<const CRUpdateManifest>> manifests;
  // Stands in for the record store: the checker loads from it and saves into it through the two
  // callbacks below.
  std::optional<CheckRecord> stored;
  auto checker = CRUpdateChecker::create(
      CRUpdateChecker::defaultServiceURL(), CRUpdateChecker::defaultFeedURL(),
      CRUpdateChecker::defaultFetcher(server.options(10, 65536)), [] { return true; },
      [&](std::shared_ptr<const CRUpdateManifest> m) { manifests.push_back(std::move(m)); },
      [&] { return stored; },
      [&](const CheckRecord& r) {
        stored = r;
        return true;
      });
  checker->start();
  bool done = false;
  checker->fetchRecordingAttempt(true, [&] { done = true; });
  ASSERT_TRUE(testing::runMainUntil([&] { return done; }));
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]->build(), 150);
  // The successful feed answer leaves no failure on record, although the service call before it
  // failed.
  EXPECT_EQ(stored->failures, 0);
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  // The first entry is the service call; the second is a GET, as the feed is fetched without
  // posting anything.
  EXPECT_EQ(cf::json::read(log[1])->find("method")->asString(), "GET");
  checker->stop();
}

}  // namespace
}  // namespace ostrel::updates
