// A caller reads its own reply from the socket: replies reach their callers
// whoever reads them, notifications read by a caller reach the listeners in
// order on the notification thread, a lost connection or a deadline ends every
// waiting call, and the reader thread sleeps through the replies.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Protocol.h"
#include "platform/simaudio/Server.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using namespace std::chrono_literals;

// A server played by the test: it takes a client and answers its hello, then
// sends what the test says when the test says it.
class ScriptedServer {
 public:
  struct Request {
    wire::Type type = wire::Type::Hello;
    std::uint32_t id = 0;
    cf::Bytes payload;
    ObjectID object() const { return payload.size() >= 4 ? at<std::uint32_t>(payload, 0) : 0; }
  };

  explicit ScriptedServer(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  ~ScriptedServer() {
    for (int f : {peer_, listener_})
      if (f >= 0) ::close(f);
  }
  bool listening() const { return listener_ >= 0; }

  // Takes the next connection (the last one closes) and answers its hello.
  bool accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    if (peer_ >= 0) ::close(peer_);
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const Request hello = next();
    wire::Writer w;
    w.i32(0).u32(wire::kVersion);
    return hello.type == wire::Type::Hello && send(wire::Type::Reply, hello.id, w);
  }

  // The next message from the client; type Hello with id 0 when none came.
  Request next() {
    Request r;
    std::uint8_t header[wire::kHeaderSize];
    if (!wire::readAll(peer_, header, sizeof header, wire::Clock::now() + 30s)) return r;
    const wire::Header h = wire::decodeHeader(header);
    r.payload.resize(h.length);
    if (!wire::readAll(peer_, r.payload.data(), h.length, wire::Clock::now() + 30s)) return r;
    r.type = wire::Type(h.type);
    r.id = h.id;
    return r;
  }

  bool send(wire::Type type, std::uint32_t id, const wire::Writer& w) {
    const cf::Bytes m = *w.finish(type, id);
    return sendRaw(m);
  }
  bool sendRaw(const cf::Bytes& bytes) {
    return wire::writeAll(peer_, bytes.data(), bytes.size(), wire::Clock::now() + 30s);
  }
  // A GetSize answer.
  static cf::Bytes sizeReply(const Request& r, std::uint32_t size) {
    wire::Writer w;
    w.i32(0).u32(size);
    return *w.finish(wire::Type::Reply, r.id);
  }
  bool replySize(const Request& r, std::uint32_t size) { return sendRaw(sizeReply(r, size)); }
  // A listener batch of one address.
  static cf::Bytes notice(std::uint64_t token, ObjectID object, std::uint32_t selector) {
    wire::Writer w;
    w.u64(token).u32(object).u32(1).address(addr(selector));
    return *w.finish(wire::Type::Notify, 0);
  }
  void hangUp() { ::shutdown(peer_, SHUT_RDWR); }

 private:
  int listener_ = -1;
  int peer_ = -1;
};

// The size each object's answer carries, so that an answer shows whose it was.
std::uint32_t sizeFor(ObjectID object) { return object * 4; }

// A call made on a thread of its own: a size request of one object.
class SizeCall {
 public:
  SizeCall(Hal& hal, ObjectID object)
      : object_(object), thread_([this, &hal] {
          std::uint32_t size = 0;
          status_ = hal.getPropertyDataSize(object_, addr(selector::kDevices), 0, nullptr, size);
          size_ = size;
        }) {}
  ~SizeCall() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  OSStatus status() {
    join();
    return status_;
  }
  std::uint32_t size() {
    join();
    return size_;
  }
  std::thread::id thread() const { return thread_.get_id(); }

 private:
  ObjectID object_;
  std::atomic<OSStatus> status_{-1};
  std::atomic<std::uint32_t> size_{0};
  std::thread thread_;
};

class CallerReadsItsReply : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listening()); }
  // Plain requests, one per call; a call gives up after `timeout`.
  std::shared_ptr<Hal> client(std::chrono::milliseconds timeout) {
    ClientOptions options;
    options.socketPath = root.socket();
    options.bundleId = "com.example.replies";
    options.readAhead = 0ms;
    options.timeout = timeout;
    return connectToServer(options);
  }
  // A call that connects (again), answered.
  void connectingCall(Hal& hal, ObjectID object) {
    SizeCall call(hal, object);
    ASSERT_TRUE(server.accept());
    const ScriptedServer::Request r = server.next();
    ASSERT_EQ(r.type, wire::Type::GetSize);
    ASSERT_EQ(r.object(), object);
    ASSERT_TRUE(server.replySize(r, sizeFor(object)));
    EXPECT_EQ(call.status(), status::kNoError);
    EXPECT_EQ(call.size(), sizeFor(object));
  }
  void connect(Hal& hal) { connectingCall(hal, 1); }

  TempRoot root;
  ScriptedServer server{root.socket()};
};

TEST_F(CallerReadsItsReply, TwoCallersGetTheirOwnAnswersWhicheverComesFirst) {
  struct Case {
    const char* what;
    bool laterFirst;
  };
  for (const Case& c : {Case{"in the order asked", false}, Case{"the later one first", true}}) {
    SCOPED_TRACE(c.what);
    auto hal = client(30s);
    connect(*hal);
    SizeCall a(*hal, 10);
    const ScriptedServer::Request ra = server.next();
    SizeCall b(*hal, 20);
    const ScriptedServer::Request rb = server.next();
    ASSERT_EQ(ra.object(), 10u);
    ASSERT_EQ(rb.object(), 20u);
    for (const ScriptedServer::Request* r : c.laterFirst ? std::vector{&rb, &ra}
                                                         : std::vector{&ra, &rb})
      ASSERT_TRUE(server.replySize(*r, sizeFor(r->object())));
    EXPECT_EQ(a.status(), status::kNoError);
    EXPECT_EQ(a.size(), sizeFor(10));
    EXPECT_EQ(b.status(), status::kNoError);
    EXPECT_EQ(b.size(), sizeFor(20));
  }
}

// Two batches arrive while a caller waits for its answer, a third after it:
// as messages of their own, or all in one write that the caller reads at once.
TEST_F(CallerReadsItsReply, NotificationsReadByACallerReachTheListenerInOrder) {
  struct Case {
    const char* what;
    bool oneWrite;
  };
  for (const Case& c : {Case{"one message at a time", false}, Case{"in one write", true}}) {
    SCOPED_TRACE(c.what);
    auto hal = client(30s);
    connect(*hal);
    Recorder rec;
    const PropertyAddress any{kWildcard, kWildcard, kWildcardElement};
    std::atomic<OSStatus> added{-1};
    std::thread adding(
        [&] { added = hal->addPropertyListener(kSystemObject, any, &Recorder::proc, &rec); });
    const ScriptedServer::Request add = server.next();
    ASSERT_EQ(add.type, wire::Type::AddListener);
    const auto token = at<std::uint64_t>(add.payload, 16);
    wire::Writer ok;
    ok.i32(0);
    ASSERT_TRUE(server.send(wire::Type::Reply, add.id, ok));
    adding.join();
    ASSERT_EQ(added.load(), status::kNoError);

    SizeCall call(*hal, 10);
    const ScriptedServer::Request r = server.next();
    const std::uint32_t order[] = {selector::kDefaultOutput, selector::kDevices, selector::kName};
    const cf::Bytes messages[] = {ScriptedServer::notice(token, kSystemObject, order[0]),
                                  ScriptedServer::notice(token, kSystemObject, order[1]),
                                  ScriptedServer::sizeReply(r, sizeFor(10)),
                                  ScriptedServer::notice(token, kSystemObject, order[2])};
    if (c.oneWrite) {
      cf::Bytes all;
      for (const cf::Bytes& m : messages) all.insert(all.end(), m.begin(), m.end());
      ASSERT_TRUE(server.sendRaw(all));
      EXPECT_EQ(call.size(), sizeFor(10));
    } else {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.sendRaw(messages[i]));
      EXPECT_EQ(call.size(), sizeFor(10));
      ASSERT_TRUE(server.sendRaw(messages[3]));
    }
    ASSERT_TRUE(rec.waitFor(kSystemObject, order[2]));

    const std::vector<Recorder::Batch> heard = rec.batches();
    ASSERT_EQ(heard.size(), 3u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      ASSERT_EQ(heard[i].addresses.size(), 1u);
      EXPECT_EQ(heard[i].addresses[0].selector, order[i]) << i;
      // On the notification thread, never on the caller's.
      EXPECT_NE(heard[i].thread, call.thread());
      EXPECT_EQ(heard[i].thread, heard[0].thread);
    }
    hal.reset();  // before the recorder goes
  }
}

TEST_F(CallerReadsItsReply, LostConnectionEndsEveryWaitingCallAndTheNextReconnects) {
  // Only a call that waited for its deadline would come near it.
  constexpr auto kLimit = 120s;
  auto hal = client(kLimit);
  connect(*hal);
  const auto begin = std::chrono::steady_clock::now();
  SizeCall a(*hal, 10);
  ASSERT_EQ(server.next().object(), 10u);
  SizeCall b(*hal, 20);
  ASSERT_EQ(server.next().object(), 20u);
  server.hangUp();
  EXPECT_EQ(a.status(), status::kNotRunning);
  EXPECT_EQ(b.status(), status::kNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kLimit / 2);

  connectingCall(*hal, 30);
}

// A message that stops halfway holds whoever reads it; a call waiting behind
// it still ends at its own deadline, and the next call connects again.
// One data value read through the client, answered with `answer`.
cf::Value readData(Hal& hal, ScriptedServer& server, const cf::Bytes& answer) {
  const void* ref = nullptr;
  std::thread caller([&] {
    std::uint32_t size = sizeof ref;
    EXPECT_EQ(hal.getPropertyData(7, addr(selector::kName), 0, nullptr, size, &ref),
              status::kNoError);
  });
  const ScriptedServer::Request r = server.next();
  EXPECT_EQ(r.type, wire::Type::Get);
  wire::Writer w;
  w.i32(0).u32(sizeof(void*)).u8(std::uint8_t(wire::ValueTag::Value));
  EXPECT_TRUE(w.value(cf::Value::data(answer)));
  EXPECT_TRUE(server.send(wire::Type::Reply, r.id, w));
  caller.join();
  return cf::Value::adopt(ref);
}

// An answer whose bytes the client decoded before gives the value it made
// then; new bytes give new contents, and a value a caller still holds never
// changes under it.
TEST_F(CallerReadsItsReply, AValueIsDecodedOnlyWhenItsBytesChange) {
  auto hal = client(30s);
  connect(*hal);
  cf::Value first = readData(*hal, server, {1, 2, 3});
  cf::Value again = readData(*hal, server, {1, 2, 3});
  EXPECT_EQ(&first.asData(), &again.asData()) << "the same bytes were decoded again";
  const cf::Value changed = readData(*hal, server, {4, 5, 6});
  EXPECT_EQ(first.asData(), (cf::Bytes{1, 2, 3}));
  EXPECT_EQ(changed.asData(), (cf::Bytes{4, 5, 6}));
  first = cf::Value();
  again = cf::Value();
  const cf::Value later = readData(*hal, server, {7, 8, 9});
  EXPECT_EQ(later.asData(), (cf::Bytes{7, 8, 9}));
  EXPECT_EQ(changed.asData(), (cf::Bytes{4, 5, 6}));
}

TEST_F(CallerReadsItsReply, DeadlineEndsACallWhileAnotherThreadReads) {
  // Long enough for the first call's answer on a loaded machine; the held call waits it out.
  auto hal = client(5s);
  connect(*hal);
  wire::Writer batch;
  batch.u64(1).u32(kSystemObject).u32(1).address(addr(selector::kDevices));
  const cf::Bytes whole = *batch.finish(wire::Type::Notify, 0);
  ASSERT_TRUE(server.sendRaw(cf::Bytes(whole.begin(), whole.begin() + wire::kHeaderSize + 4)));

  const auto begin = std::chrono::steady_clock::now();
  SizeCall held(*hal, 10);
  EXPECT_EQ(server.next().object(), 10u);
  EXPECT_EQ(held.status(), status::kNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);  // generous: only a hang reaches it

  connectingCall(*hal, 20);
}

// The times this process's threads of that name went to sleep and were woken.
std::uint64_t voluntarySwitches(const std::string& threadName) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != threadName) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

TEST(SimAudioClientReader, SleepsThroughTheRepliesToItsCallers) {
  TempRoot root;
  Model model{defaultScenario(), OwnProcess::None};
  ServerOptions serverOptions;
  serverOptions.socketPath = root.socket();
  std::filesystem::create_directories(std::filesystem::path(root.socket()).parent_path());
  Server server(model, serverOptions);
  ASSERT_TRUE(server.start());
  std::thread serving([&] { server.run(); });
  {
    ClientOptions options;
    options.socketPath = root.socket();
    options.bundleId = "com.example.replies";
    options.timeout = 30s;
    auto hal = connectToServer(options);
    ASSERT_NE(readList(*hal, kSystemObject, addr(selector::kDevices)).size(), 0u);
    const std::uint64_t before = voluntarySwitches("simaudio.reader");
    constexpr int kCalls = 100;
    for (int i = 0; i < kCalls; ++i)
      ASSERT_TRUE(hal->hasProperty(kSystemObject, addr(selector::kDefaultOutput)));
    EXPECT_LT(voluntarySwitches("simaudio.reader") - before, std::uint64_t(kCalls / 10));
  }
  model.release();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace ostrel::simaudio::testing
