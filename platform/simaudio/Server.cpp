/*
 * Serves a Model to client processes over a Unix stream socket. run() accepts connections and
 * cleans up finished ones; each connection has a reader thread, which decodes a request, calls the
 * model and replies, and a writer thread for messages that must queue. Listener batches and ended
 * I/O procedures come from the model and are queued by push(). Control requests on the same socket
 * change the model as the outside world would. start() must succeed before run(), stop() makes
 * run() return, and run() must have returned before the Server is destroyed, as the destructor
 * does not wait for it.
 */
#include "platform/simaudio/Server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "platform/simaudio/Protocol.h"

namespace ostrel::simaudio {

namespace {

using wire::Type;

struct Conn;

// The listener procedure the model calls for a client's registration: it only
// queues the batch for that client.
struct Relay {
  // Not owned: the Relay lives inside this connection's `relays`, so it cannot outlast the Conn.
  Conn* conn = nullptr;
  // The client's own number for the listener. It goes back in each Notify so the client can tell
  // which registration the batch is for.
  std::uint64_t token = 0;
};

OSStatus relayProc(ObjectID object, std::uint32_t count, const PropertyAddress* addresses,
                   void* client);

// One client's connection. Its shared_ptr is held by the server's list and by both thread
// functions, so it lives until the last of them lets go. The socket stays open until finish() has
// joined the threads.
struct Conn {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  std::size_t maxQueued = 0;
  std::chrono::milliseconds writeTimeout{0};
  std::thread reader, writer;
  // The reader sets this as its last mark on the connection and reap() reads it without taking
  // this connection's mutex, hence the atomic.
  std::atomic<bool> finished{false};

  // --- guarded by mu ---
  std::mutex mu;
  std::condition_variable cv;
  std::deque<cf::Bytes> queue;
  // Bytes in `queue`. A message the writer has taken out no longer counts, even while it is still
  // being written.
  std::size_t queued = 0;
  // Set under mu by whichever thread is about to write, then read by the other. It is what keeps
  // two messages from mixing their bytes on the socket while mu is released.
  bool writing = false;  // a message is on its way out
  bool closing = false;

  // --- the reader thread's own ---
  bool greeted = false;
  wire::Role role = wire::Role::Client;
  // Null on a control connection, and that is how handle() tells that hardware calls are not
  // allowed there.
  std::unique_ptr<Model::Session> session;
  struct RelayUse {
    std::unique_ptr<Relay> relay;
    // How many entries of `registered` carry this token; the relay is freed when the count returns
    // to zero.
    std::size_t registrations = 0;
  };
  std::map<std::uint64_t, RelayUse> relays;  // by the client's token
  // Object, selector, scope, element and token of each listener in place. Being a set, it makes a
  // repeated registration count once.
  std::set<std::tuple<ObjectID, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t>>
      registered;

  void close() {
    std::lock_guard lk(mu);
    closeLocked();
  }
  // Needs mu held. The socket is shut down but not closed: this ends a blocked read or write in
  // the other thread, while the descriptor number stays taken, so it cannot come to mean another
  // file before the threads are joined. Calling it again does nothing.
  void closeLocked() {
    if (closing) return;
    closing = true;
    ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
  }

  // Queues a message; a client that lets too much pile up is dropped.
  void push(cf::Bytes message) {
    std::lock_guard lk(mu);
    if (closing) return;
    // With a limit of 1000 and 900 bytes waiting, a message of 100 still fits and one of 101 ends
    // the connection. Dropping the message alone would leave the client with a gap it cannot
    // notice.
    if (queued + message.size() > maxQueued) {
      closeLocked();
      return;
    }
    queued += message.size();
    queue.push_back(std::move(message));
    cv.notify_all();
  }

  // A reply goes out at once from the reader's thread when nothing waits
  // before it (one thread hop less per call); otherwise it queues.
  void send(cf::Bytes message) {
    std::unique_lock lk(mu);
    if (closing) return;
    // Writing now would overtake a queued message or cut into one on its way out. The lock is
    // released first because push() takes mu itself and the mutex is not recursive.
    if (writing || !queue.empty()) {
      lk.unlock();
      push(std::move(message));
      return;
    }
    // Claimed before the lock is released, so the writer thread keeps off the socket while push()
    // can still queue without waiting for a slow client.
    writing = true;
    lk.unlock();
    const bool ok =
        wire::writeAll(fd, message.data(), message.size(), wire::Clock::now() + writeTimeout);
    lk.lock();
    writing = false;
    if (!ok) {
      closeLocked();
      return;
    }
    // Only messages queued meanwhile need the writer thread.
    if (!queue.empty()) cv.notify_all();
  }

  void writeLoop() {
    std::unique_lock lk(mu);
    while (true) {
      // A message that arrives during a direct write by send() stays queued until that write
      // clears `writing` and notifies.
      cv.wait(lk, [&] { return closing || (!queue.empty() && !writing); });
      // Messages still queued at this point are discarded, since the socket is already shut down.
      if (closing) return;
      cf::Bytes message = std::move(queue.front());
      queue.pop_front();
      queued -= message.size();
      writing = true;
      // The write may take up to writeTimeout. Holding mu that long would stall the model's
      // threads in push().
      lk.unlock();
      const bool ok =
          wire::writeAll(fd, message.data(), message.size(), wire::Clock::now() + writeTimeout);
      lk.lock();
      writing = false;
      if (!ok) {
        closeLocked();
        return;
      }
    }
  }
};

// Called by the model, possibly on another client's behalf, so it must not wait for this client's
// socket: it uses push() and never send(). The payload is the token, the object, the count and
// then that many addresses. The id is 0, as for any pushed message.
OSStatus relayProc(ObjectID object, std::uint32_t count, const PropertyAddress* addresses,
                   void* client) {
  const Relay* relay = static_cast<const Relay*>(client);
  wire::Writer w;
  w.u64(relay->token).u32(object).u32(count);
  for (std::uint32_t i = 0; i < count; ++i) w.address(addresses[i]);
  if (std::optional<cf::Bytes> m = w.finish(Type::Notify, 0)) relay->conn->push(std::move(*m));
  return status::kNoError;
}

// A control request is a flat object; deep nesting is refused before parsing.
bool shallow(std::string_view json) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char ch : json) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > 8) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

// Checked before a payload is read, so a header with a server-side or unknown type costs nothing
// more. It relies on the requests from Hello to ReadEach having consecutive values; a new one
// belongs inside that run or needs its own test here.
bool isRequest(std::uint32_t type) {
  return (type >= std::uint32_t(Type::Hello) && type <= std::uint32_t(Type::ReadEach)) ||
         type == std::uint32_t(Type::IoSilence);
}

}  // namespace

// The server's state and the code of its connection threads. `mu` guards the list of connections,
// `controlMu` the declared processes, and `holdMu` the hang switch with its counter. The model is
// held by reference and must outlive the server.
struct Server::Impl {
  Model& model;
  ServerOptions options;
  int listenFd = -1;
  int lockFd = -1;
  // A pipe that interrupts the poll in run(): [0] is polled there, and wakeUp() writes to [1].
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::mutex mu;  // connections
  std::list<std::shared_ptr<Conn>> conns;
  std::mutex controlMu;  // one control request at a time
  // The hang switch: while it is on, every client's hardware calls wait unanswered.
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool holding = false;
  std::size_t heldCalls = 0;  // waiting in waitWhileHeld now
  // By pid, as last accepted by the model. Read and changed by control handlers, which run with
  // controlMu held.
  std::map<std::int32_t, ProcessDescription>
      declared;  // foreign clients started by control requests

  Impl(Model& m, ServerOptions o) : model(m), options(std::move(o)) {}

  void wakeUp() {
    const char b = 1;
    // The result may be ignored: the pipe does not block, and if it is full, unread bytes are
    // already there to wake run().
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &b, 1);
  }

  // ------------------------------------------------------------- reading
  void readLoop(Conn& c) {
    std::vector<std::uint8_t> payload;
    while (true) {
      std::uint8_t header[wire::kHeaderSize];
      // Between messages a client may stay quiet for as long as it likes.
      if (!wire::readAll(c.fd, header, 1, wire::Clock::time_point::max())) break;
      // The clock starts with the first byte and covers the remaining header and the payload
      // together, so a message sent in small pieces gets no extra time.
      const auto deadline = wire::Clock::now() + options.messageTimeout;
      if (!wire::readAll(c.fd, header + 1, wire::kHeaderSize - 1, deadline)) break;
      const wire::Header h = wire::decodeHeader(header);
      if (!isRequest(h.type) || h.length > wire::kMaxPayload) break;
      if (!readPayload(c.fd, h.length, deadline, payload)) break;
      if (!handle(c, h, payload)) break;
      // The buffer is reused from message to message, but one large payload should not keep its
      // memory for the life of the connection, so anything above 1 MiB is given back.
      if (payload.capacity() > (1u << 20)) payload = std::vector<std::uint8_t>();
    }
    // Closed first so that whatever the model still sends during the teardown is turned away by
    // push().
    c.close();
    // The session goes first: once it is closed no listener batch reaches a relay.
    c.session.reset();
    c.relays.clear();
    // Must come before wakeUp(): run() reaps when it wakes, and it would pass over a connection
    // not yet marked.
    c.finished = true;
    wakeUp();
  }

  // Memory grows with the bytes that arrive, not with the length a header claims.
  static bool readPayload(int fd, std::uint32_t length, wire::Clock::time_point deadline,
                          std::vector<std::uint8_t>& payload) {
    // Grows by at most 64 KiB per step: a length of 150000 is read as 65536, 65536 and 18928
    // bytes. A length of 0 succeeds with an empty payload. The caller has already checked the
    // length against kMaxPayload.
    payload.clear();
    while (payload.size() < length) {
      const std::size_t at = payload.size();
      const std::size_t n = std::min<std::size_t>(length - at, 64u << 10);
      payload.resize(at + n);
      if (!wire::readAll(fd, payload.data() + at, n, deadline)) return false;
    }
    return true;
  }

  void reply(Conn& c, std::uint32_t id, const wire::Writer& w) {
    // finish() returns nothing for a payload above kMaxPayload, and then no reply goes out at all.
    // Handlers that return property values therefore limit their size beforehand.
    if (std::optional<cf::Bytes> m = w.finish(Type::Reply, id)) c.send(std::move(*m));
  }

  // One message; false when it breaks the protocol (the connection closes).
  bool handle(Conn& c, const wire::Header& h, const std::vector<std::uint8_t>& payload) {
    wire::Reader r(payload);
    const Type type = Type(h.type);
    // The first message must be a Hello, and the line below refuses a second one, so role and
    // session are set once and never replaced.
    if (!c.greeted) return type == Type::Hello && hello(c, h, r);
    if (type == Type::Hello) return false;
    // Handled before the wait below, so that "release" and "state" still get through while the
    // hang switch is on.
    if (type == Type::Control) return control(c, h, r);
    if (!c.session) return false;  // a control connection makes no hardware calls
    waitWhileHeld();
    return hardwareCall(c, h, type, r);
  }

  // Returns once the hang switch is off or the server stops.
  void waitWhileHeld() {
    std::unique_lock lk(holdMu);
    if (!holding || stopping.load()) return;
    // Counted under holdMu just before waiting, so controlState() can show that a call has arrived
    // and is held. Only this connection's reader waits here; it notices a client that has gone
    // away only after the wait ends.
    ++heldCalls;
    holdCv.wait(lk, [&] { return !holding || stopping.load(); });
    --heldCalls;
  }

  // The lock ends before the notification, so woken readers do not run straight into a mutex that
  // is still held.
  void setHolding(bool on) {
    {
      std::lock_guard lk(holdMu);
      holding = on;
    }
    holdCv.notify_all();
  }

  bool hello(Conn& c, const wire::Header& h, wire::Reader& r) {
    const std::uint32_t version = r.u32();
    const wire::Role role = wire::Role(r.u32());
    const std::string bundleId = r.text(1024);
    // A Hello that does not parse, or names another version or an unknown role, gets no reply. A
    // well-formed but refused one below is first told its status and then closed.
    if (!r.done() || version != wire::kVersion ||
        (role != wire::Role::Client && role != wire::Role::Control))
      return false;
    OSStatus st = status::kNoError;
    if (role == wire::Role::Control) {
      // Control is for the user the server runs as, judged by the uid the kernel reports for the
      // peer.
      if (c.uid != ::geteuid()) st = status::kPermissions;
    } else {
      // The process id also comes from the kernel, not from the message; only the bundle
      // identifier is the client's own word.
      c.session = model.openSession(std::int32_t(c.pid), bundleId);
      if (!c.session)
        st = status::kIllegalOperation;
      else {
        // A plain pointer is enough, because readLoop() closes the session, and with it this
        // callback, before the Conn can go. The callback may run on a model thread, so it queues
        // and does not write.
        Conn* conn = &c;
        c.session->onIoProcEnded([conn](IOProcID id) {
          wire::Writer w;
          w.u64(id);
          if (std::optional<cf::Bytes> m = w.finish(Type::IoEnded, 0)) conn->push(std::move(*m));
        });
      }
    }
    wire::Writer w;
    w.i32(st).u32(wire::kVersion);
    reply(c, h.id, w);
    // A refused connection has no session that could have queued anything, so the reply above was
    // written directly before readLoop() closes the socket.
    if (st != status::kNoError) return false;
    c.greeted = true;
    c.role = role;
    return true;
  }

  // Appends a Get's answer: status, size and the value as it travels.
  static void putRead(wire::Writer& w, const TypedRead& read) {
    // Built apart from `w`, because value() can fail after the status, size and tag are already in
    // place. The half-made answer can then be thrown away without disturbing what `w` holds.
    wire::Writer out;
    out.i32(read.status).u32(read.size);
    if (read.status != status::kNoError || read.kind == TypedRead::Kind::Nothing) {
      out.u8(std::uint8_t(wire::ValueTag::Nothing));
    } else if (read.kind == TypedRead::Kind::Bytes) {
      out.u8(std::uint8_t(wire::ValueTag::Bytes)).bytes(read.bytes);
    } else {
      out.u8(std::uint8_t(wire::ValueTag::Value));
      if (!out.value(read.value)) {  // a value no property list can carry
        out = wire::Writer();
        out.i32(status::kUnspecified).u32(0).u8(std::uint8_t(wire::ValueTag::Nothing));
      }
    }
    w.fields(out);
  }

  // What a hardware request's handler made of it.
  enum class Handled : std::uint8_t {
    malformed,   // the request does not parse: the connection ends
    answered,    // `w` holds the reply
    unanswered,  // a notice that takes no reply
  };
  using HardwareHandler = Handled (Impl::*)(Conn& c, Type type, wire::Reader& r, wire::Writer& w);

  // Finds the handler by type and sends what it built. A handler reports malformed input by its
  // result and never replies itself. Types that share a handler are told apart by the `type`
  // argument.
  bool hardwareCall(Conn& c, const wire::Header& h, Type type, wire::Reader& r) {
    // Built once and only read afterwards, so reader threads share it without a lock. A new
    // hardware request needs an entry here as well as a value that isRequest() accepts.
    static const std::map<Type, HardwareHandler> kHardware = {
        {Type::HasProperty, &Impl::hasPropertyRequest},
        {Type::IsSettable, &Impl::isSettableRequest},
        {Type::GetSize, &Impl::getSizeRequest},
        {Type::Get, &Impl::getRequest},
        {Type::Read, &Impl::readRequest},
        {Type::ReadSeveral, &Impl::readSeveralRequest},
        {Type::ReadEach, &Impl::readEachRequest},
        {Type::ValueKind, &Impl::valueKindRequest},
        {Type::Set, &Impl::setRequest},
        {Type::AddListener, &Impl::listenerRequest},
        {Type::RemoveListener, &Impl::listenerRequest},
        {Type::CreateTap, &Impl::createRequest},
        {Type::CreateAggregate, &Impl::createRequest},
        {Type::DestroyTap, &Impl::destroyRequest},
        {Type::DestroyAggregate, &Impl::destroyRequest},
        {Type::CreateIOProc, &Impl::createIOProcRequest},
        {Type::StartDevice, &Impl::startDeviceRequest},
        {Type::StopDevice, &Impl::stopOrDestroyRequest},
        {Type::DestroyIOProc, &Impl::stopOrDestroyRequest},
        {Type::IoSilence, &Impl::ioSilenceRequest},
    };
    const auto handler = kHardware.find(type);
    if (handler == kHardware.end()) return false;
    wire::Writer w;
    switch ((this->*handler->second)(c, type, r, w)) {
      case Handled::malformed:
        return false;
      case Handled::unanswered:
        return true;
      case Handled::answered:
        break;
    }
    reply(c, h.id, w);
    return true;
  }

  // Shows the pattern of these handlers: read the fields first, then test r.done() once, then call
  // the model. A failed read stays failed in the Reader, so no test is needed in between, and
  // done() also refuses extra bytes at the end. Nothing reaches the model from a malformed
  // request.
  Handled hasPropertyRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    if (!r.done()) return Handled::malformed;
    const bool present = s.hasProperty(object, a);
    w.i32(status::kNoError).u8(present ? 1 : 0);
    return Handled::answered;
  }

  Handled isSettableRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    if (!r.done()) return Handled::malformed;
    bool settable = false;
    const OSStatus st = s.isPropertySettable(object, a, settable);
    w.i32(st).u8(settable ? 1 : 0);
    return Handled::answered;
  }

  Handled getSizeRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    const cf::Bytes qualifier = r.bytes(wire::kMaxQualifier);
    if (!r.done()) return Handled::malformed;
    std::uint32_t size = 0;
    // An empty qualifier is passed as a null pointer with size 0, as a caller without a qualifier
    // would pass it.
    const OSStatus st = s.getPropertyDataSize(object, a, std::uint32_t(qualifier.size()),
                                              qualifier.empty() ? nullptr : qualifier.data(), size);
    w.i32(st).u32(size);
    return Handled::answered;
  }

  Handled getRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    const cf::Bytes qualifier = r.bytes(wire::kMaxQualifier);
    const std::uint32_t size = r.u32();
    const bool haveData = r.u8() != 0;
    // The size asked for bounds the answer. The 64 bytes left over are room for the status, size,
    // tag and length that travel ahead of the value.
    if (!r.done() || size > wire::kMaxPayload - 64) return Handled::malformed;
    putRead(w, s.readTyped(object, a, std::uint32_t(qualifier.size()),
                           qualifier.empty() ? nullptr : qualifier.data(), size, haveData));
    return Handled::answered;
  }

  // Presence, size and value of a property in one answer.
  Handled readRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    const bool checkPresence = r.u8() != 0;
    if (!r.done()) return Handled::malformed;
    // Says only that the request was understood; a failure to read the property is carried in the
    // fields that follow.
    w.i32(status::kNoError);
    putPresenceSizeValue(w, s, object, a, checkPresence);
    return Handled::answered;
  }

  // Presence, size and value of one property: a presence flag, then for a
  // present one the size's status and size, then the value as a Get answers
  // it when the size was read.
  static void putPresenceSizeValue(wire::Writer& w, Model::Session& s, ObjectID object,
                                   const PropertyAddress& a, bool checkPresence) {
    // When presence is not checked, the flag is sent as 1 and an unknown object or property shows
    // up in the size's status.
    const bool present = !checkPresence || s.hasProperty(object, a);
    w.u8(present ? 1 : 0);
    if (!present) return;
    std::uint32_t size = 0;
    const OSStatus sizeStatus = s.getPropertyDataSize(object, a, 0, nullptr, size);
    // The value follows only if the size was read without error and is at most 8 MiB, half of
    // kMaxPayload. Otherwise the answer ends with these two fields, and the client can tell so
    // from them.
    w.i32(sizeStatus).u32(size);
    // The value as a read of the reported size gets it.
    if (sizeStatus == status::kNoError && size <= wire::kMaxPayload / 2)
      putRead(w, s.readTyped(object, a, 0, nullptr, size, true));
  }

  // Several properties of one object in turn, each as a presence-checking
  // Read answers it, its answer carried with its length.
  Handled readSeveralRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    const ObjectID object = r.u32();
    const std::uint32_t count = r.u32();
    // The count is checked before the loop, so a made-up one cannot cause long work. A count
    // larger than the addresses actually sent is caught by r.done() afterwards.
    if (!r.ok() || count == 0 || count > wire::kMaxReadSeveral) return Handled::malformed;
    std::vector<PropertyRead> reads;
    for (std::uint32_t i = 0; i < count; ++i) reads.push_back({object, r.address()});
    if (!r.done()) return Handled::malformed;
    putReads(*c.session, reads, w);
    return Handled::answered;
  }

  // As ReadSeveral, each property with its own object.
  Handled readEachRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    const std::uint32_t count = r.u32();
    if (!r.ok() || count == 0 || count > wire::kMaxReadSeveral) return Handled::malformed;
    std::vector<PropertyRead> reads;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Read in a statement of its own, as the object comes ahead of its address in the message.
      const ObjectID object = r.u32();
      reads.push_back({object, r.address()});
    }
    if (!r.done()) return Handled::malformed;
    putReads(*c.session, reads, w);
    return Handled::answered;
  }

  // The answers that fit in one reply, in order; the client asks for the
  // rest one by one.
  static void putReads(Model::Session& s, const std::vector<PropertyRead>& reads, wire::Writer& w) {
    std::vector<wire::Writer> answers;
    std::size_t total = 0;
    for (const PropertyRead& read : reads) {
      wire::Writer one;
      putPresenceSizeValue(one, s, read.object, read.address, true);
      // The 4 is the length that nested() puts in front of each answer.
      total += one.size() + 4;
      // Stops before the reply passes 8 MiB, but the first answer goes out whatever its size, so a
      // request makes progress. Answers of 5, 2 and 3 MiB bring the total to 5, 7 and 10, so the
      // first two are sent with a count of 2 and the third is discarded.
      if (total > wire::kMaxPayload / 2 && !answers.empty()) break;
      answers.push_back(std::move(one));
    }
    w.i32(status::kNoError).u32(std::uint32_t(answers.size()));
    for (const wire::Writer& one : answers) w.nested(one);
  }

  // The client asks this before a write, to learn whether to send the property as bytes or as one
  // value.
  Handled valueKindRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    if (!r.done()) return Handled::malformed;
    bool isValue = false;
    const OSStatus st = s.valueKind(object, a, isValue);
    w.i32(st).u8(isValue ? 1 : 0);
    return Handled::answered;
  }

  Handled setRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    // The tag decides how the rest is laid out, so the end of the message can be tested only
    // inside each branch. A tag of Nothing, or an unknown one, is malformed: a write has to carry
    // something.
    const auto tag = wire::ValueTag(r.u8());
    const bool haveData = r.u8() != 0;
    OSStatus st = status::kNoError;
    if (tag == wire::ValueTag::Bytes) {
      const cf::Bytes bytes = r.bytes();
      if (!r.done()) return Handled::malformed;
      st = s.writeBytes(object, a, bytes, haveData);
    } else if (tag == wire::ValueTag::Value) {
      const cf::Value value = r.value();
      if (!r.done()) return Handled::malformed;
      st = s.writeValue(object, a, value);
    } else {
      return Handled::malformed;
    }
    w.i32(st);
    return Handled::answered;
  }

  Handled listenerRequest(Conn& c, Type type, wire::Reader& r, wire::Writer& w) {
    const ObjectID object = r.u32();
    const PropertyAddress a = r.address();
    const std::uint64_t token = r.u64();
    if (!r.done()) return Handled::malformed;
    w.i32(type == Type::AddListener ? addListener(c, object, a, token)
                                    : removeListener(c, object, a, token));
    return Handled::answered;
  }

  // Taps and aggregates both take one description value and answer with a status and an id, which
  // starts at 0.
  Handled createRequest(Conn& c, Type type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const cf::Value description = r.value();
    if (!r.done()) return Handled::malformed;
    ObjectID id = 0;
    const OSStatus st = type == Type::CreateTap ? s.createProcessTap(description, id)
                                                : s.createAggregateDevice(description, id);
    w.i32(st).u32(id);
    return Handled::answered;
  }

  Handled destroyRequest(Conn& c, Type type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID id = r.u32();
    if (!r.done()) return Handled::malformed;
    w.i32(type == Type::DestroyTap ? s.destroyProcessTap(id) : s.destroyAggregateDevice(id));
    return Handled::answered;
  }

  // The id made here is what the client passes to start, stop and destroy; it also comes back in
  // an IoEnded message.
  Handled createIOProcRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID device = r.u32();
    if (!r.done()) return Handled::malformed;
    IOProcID id = 0;
    const OSStatus st = s.createRemoteIOProc(device, id);
    w.i32(st).u64(id);
    return Handled::answered;
  }

  Handled startDeviceRequest(Conn& c, Type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID device = r.u32();
    const IOProcID id = r.u64();
    if (!r.done()) return Handled::malformed;
    // The layout first: the client's cycles start as soon as the reply is in.
    const std::optional<IoLayout> layout = s.ioLayout(device);
    OSStatus st = s.startDevice(device, id);
    if (st == status::kNoError && !layout) st = status::kBadDevice;
    w.i32(st);
    // The layout travels only after a successful start, so the client must look at the status
    // first. Lists go count first: outputs {2, 6} and inputs {1} are sent as 2, 2, 6, 1, 1 after
    // the rate and the frames.
    if (st == status::kNoError) {
      w.f64(layout->sampleRate).u32(layout->frames);
      w.u32(std::uint32_t(layout->outputChannels.size()));
      for (std::uint32_t ch : layout->outputChannels) w.u32(ch);
      w.u32(std::uint32_t(layout->inputChannels.size()));
      for (std::uint32_t ch : layout->inputChannels) w.u32(ch);
    }
    return Handled::answered;
  }

  Handled stopOrDestroyRequest(Conn& c, Type type, wire::Reader& r, wire::Writer& w) {
    Model::Session& s = *c.session;
    const ObjectID device = r.u32();
    const IOProcID id = r.u64();
    if (!r.done()) return Handled::malformed;
    w.i32(type == Type::StopDevice ? s.stopDevice(device, id) : s.destroyIOProc(device, id));
    return Handled::answered;
  }

  // The client does not wait for an answer, so nothing may be sent: a stray reply would match no
  // request. A malformed notice still ends the connection.
  Handled ioSilenceRequest(Conn& c, Type, wire::Reader& r, wire::Writer&) {
    Model::Session& s = *c.session;
    const IOProcID id = r.u64();
    const bool silent = r.u8() != 0;
    if (!r.done()) return Handled::malformed;
    s.reportSilence(id, silent);
    return Handled::unanswered;
  }

  OSStatus addListener(Conn& c, ObjectID object, const PropertyAddress& a, std::uint64_t token) {
    // Creates an empty entry for a token seen for the first time. Later registrations with the
    // same token use the same Relay, whose address is what the model gets as the listener's client
    // pointer and needs again for the removal.
    Conn::RelayUse& use = c.relays[token];
    if (!use.relay) use.relay = std::make_unique<Relay>(Relay{&c, token});
    const OSStatus st = c.session->addPropertyListener(object, a, &relayProc, use.relay.get());
    // A listener added twice is already in the set and is not counted again. One token on two
    // properties gives a count of 2, and its relay stays until both are removed.
    if (st == status::kNoError &&
        c.registered.emplace(object, a.selector, a.scope, a.element, token).second)
      ++use.registrations;
    if (use.registrations == 0) c.relays.erase(token);  // never handed to the model
    return st;
  }

  OSStatus removeListener(Conn& c, ObjectID object, const PropertyAddress& a, std::uint64_t token) {
    auto use = c.relays.find(token);
    if (use == c.relays.end()) {
      // Never registered: the model answers as it would for any unknown listener.
      Relay none{&c, token};
      // `none` exists only for this call; its address matches no registration, so nothing can keep
      // hold of it.
      return c.session->removePropertyListener(object, a, &relayProc, &none);
    }
    // After a failed removal the relay and its count stay as they are; at the latest they go when
    // readLoop() ends, after the session is closed.
    const OSStatus st =
        c.session->removePropertyListener(object, a, &relayProc, use->second.relay.get());
    // A relay is freed only after a removal that the model confirmed: only then
    // is no batch for it in flight.
    if (st == status::kNoError &&
        c.registered.erase({object, a.selector, a.scope, a.element, token}) > 0 &&
        --use->second.registrations == 0)
      c.relays.erase(use);
    return st;
  }

  // --------------------------------------------------------------- control
  bool control(Conn& c, const wire::Header& h, wire::Reader& r) {
    const std::string request = r.text(wire::kMaxText);
    if (!r.done()) return false;
    int result = 1;
    std::string text;
    // Checked for each request and not just in hello(), because a connection greeted as Client may
    // send Control too, and that role is open to any user.
    if (c.uid != ::geteuid()) {
      text = "control requests are taken only from the server's own user";
    } else {
      // Held for the whole request, so the handlers can use `declared` and make several model
      // calls without another control request in between.
      std::lock_guard lk(controlMu);
      // Handlers may call at() and get() without checks: a missing key or wrong type throws, and
      // the message becomes the answer. The connection stays open, with result 1 in the reply.
      try {
        if (!shallow(request)) throw std::invalid_argument("nested too deeply");
        result = runControl(nlohmann::json::parse(request), text) ? 0 : 1;
      } catch (const std::exception& e) {
        text = std::string("malformed request: ") + e.what();
      }
    }
    wire::Writer w;
    w.i32(result).text(text);
    reply(c, h.id, w);
    return true;
  }

  // One control request's handler: true when done; `text` answers (state or why not).
  using ControlHandler = bool (Impl::*)(const nlohmann::json& j, std::string& text);

  bool runControl(const nlohmann::json& j, std::string& text) {
    // Pairs of opposite or similar requests share a handler, which reads "op" again to see which
    // one it serves.
    static const std::map<std::string, ControlHandler, std::less<>> kHandlers = {
        {"state", &Impl::controlState}, {"unplug", &Impl::controlPlug},
        {"plug", &Impl::controlPlug},   {"volume", &Impl::controlVolume},
        {"mute", &Impl::controlMute},   {"default", &Impl::controlDefault},
        {"play", &Impl::controlPlay},   {"record", &Impl::controlPlay},
        {"stop", &Impl::controlStop},   {"restart", &Impl::controlRestart},
        {"hang", &Impl::controlHold},   {"release", &Impl::controlHold},
    };
    const std::string op = j.at("op").get<std::string>();
    const auto handler = kHandlers.find(op);
    if (handler == kHandlers.end()) {
      text = "unknown request: " + op;
      return false;
    }
    return (this->*handler->second)(j, text);
  }

  // The device the request names by "uid"; 0 (and why in `text`) when there is none.
  ObjectID namedDevice(const nlohmann::json& j, std::string& text) {
    const ObjectID id = model.deviceId(j.at("uid").get<std::string>());
    if (id == 0) text = "no such device: " + j.at("uid").get<std::string>();
    return id;
  }

  bool controlState(const nlohmann::json&, std::string& text) {
    text = model.dump();
    // With the calls the hang switch holds now, so a caller sees one arrive.
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    // If the model's text does not parse, it is returned as it stands, without the count of held
    // calls.
    if (state.is_discarded()) return true;
    {
      std::lock_guard lk(holdMu);
      state["heldCalls"] = heldCalls;
    }
    text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  }

  bool controlPlug(const nlohmann::json& j, std::string& text) {
    const std::string op = j.at("op").get<std::string>();
    const std::string uid = j.at("uid").get<std::string>();
    // unplug() tells success by a bool, plug() by a non-zero id.
    const bool ok = op == "unplug" ? model.unplug(uid) : model.plug(uid) != 0;
    if (!ok) text = "no device to " + op + ": " + uid;
    return ok;
  }

  bool controlVolume(const nlohmann::json& j, std::string& text) {
    const ObjectID id = namedDevice(j, text);
    if (id == 0) return false;
    const float level = j.at("level").get<float>();
    // Written as a negated range test so that a NaN, for which both comparisons are false, would
    // be refused too.
    if (!(level >= 0.0f && level <= 1.0f)) {
      text = "a level lies between 0 and 1";
      return false;
    }
    return setVolume(
        id, level,
        j.contains("element") ? std::optional(j.at("element").get<std::uint32_t>()) : std::nullopt,
        text);
  }

  bool controlMute(const nlohmann::json& j, std::string& text) {
    const ObjectID id = namedDevice(j, text);
    if (id == 0) return false;
    const std::uint32_t muted = j.at("muted").get<bool>() ? 1 : 0;
    // Changes the mute as something other than a connected client would, through the same property
    // a client uses, with a 4-byte 0 or 1 as its value.
    const OSStatus st = model.setAsOther(
        id, PropertyAddress{selector::kMute, scope::kOutput, kMainElement}, 4, &muted);
    if (st != status::kNoError) text = "the device has no mute";
    return st == status::kNoError;
  }

  bool controlDefault(const nlohmann::json& j, std::string& text) {
    const ObjectID id = namedDevice(j, text);
    if (id == 0) return false;
    const bool system = j.value("system", false);
    const PropertyAddress a{system ? selector::kDefaultSystemOutput : selector::kDefaultOutput,
                            scope::kGlobal, kMainElement};
    // The default output is a property of the system object, and its value is the 4-byte id of the
    // device.
    const OSStatus st = model.setAsOther(kSystemObject, a, 4, &id);
    if (st != status::kNoError) text = "the device cannot be the default output";
    return st == status::kNoError;
  }

  bool controlPlay(const nlohmann::json& j, std::string& text) {
    const std::string op = j.at("op").get<std::string>();
    const std::int32_t pid = j.at("pid").get<std::int32_t>();
    const std::string uid = j.at("uid").get<std::string>();
    if (model.deviceId(uid) == 0) {
      text = "no such device: " + uid;
      return false;
    }
    // Starts from what was declared for this pid before, so requests add up: "play" to one device
    // followed by "record" from another leaves the process doing both. It is a copy, so a refusal
    // by the model leaves the stored entry unchanged.
    ProcessDescription description = declared.count(pid) ? declared[pid] : ProcessDescription{};
    description.pid = pid;
    // Optional keys replace the earlier value only when given; a second "play" need not repeat the
    // bundle identifier.
    if (j.contains("bundleId")) description.bundleId = j.at("bundleId").get<std::string>();
    if (j.contains("signal")) description.signal = j.at("signal").get<bool>();
    if (j.contains("reportedRunning"))
      description.reportedRunning = j.at("reportedRunning").get<std::uint32_t>();
    std::vector<std::string>& list =
        op == "play" ? description.outputDevices : description.inputDevices;
    // Playing twice to the same device must not list it twice.
    if (std::find(list.begin(), list.end(), uid) == list.end()) list.push_back(uid);
    if (model.declareProcess(description) == 0) {
      text = "the pid belongs to a connected client or is not valid";
      return false;
    }
    // Stored only once the model has accepted it, so `declared` never holds a description the
    // model refused.
    declared[pid] = description;
    return true;
  }

  bool controlStop(const nlohmann::json& j, std::string& text) {
    const std::int32_t pid = j.at("pid").get<std::int32_t>();
    // Forgotten even when the model knows no such process, so a later "play" for this pid starts
    // from an empty description.
    declared.erase(pid);
    if (!model.removeProcess(pid)) {
      text = "no foreign client with that pid";
      return false;
    }
    return true;
  }

  // The hang switch: "hang" holds every client's hardware calls unanswered until "release".
  bool controlHold(const nlohmann::json& j, std::string&) {
    setHolding(j.at("op").get<std::string>() == "hang");
    return true;
  }

  bool controlRestart(const nlohmann::json& j, std::string&) {
    std::vector<std::string> absent;
    if (j.contains("absent")) absent = j.at("absent").get<std::vector<std::string>>();
    // Without "absent" the list passed is empty.
    model.restartService(absent);
    return true;
  }

  // As the device's own panel would: every native scalar of the output, or one element.
  bool setVolume(ObjectID device, float level, std::optional<std::uint32_t> element,
                 std::string& text) {
    bool any = false;
    // Tries elements 0 to 64 on the device itself, or just the one asked for. Elements without a
    // volume are skipped, and one successful write is enough for the request to succeed.
    for (std::uint32_t e = 0; e <= 64; ++e) {
      if (element && e != *element) continue;
      const PropertyAddress a{selector::kVolumeScalar, scope::kOutput, e};
      if (model.hasProperty(device, a) &&
          model.setAsOther(device, a, sizeof(level), &level) == status::kNoError)
        any = true;
    }
    // The volume control objects are tried only when the device's own property took nothing, so a
    // device that offers both is set once.
    if (!any)
      for (ObjectID control : model.controlsOf(device)) {
        std::uint32_t e = 0;
        std::uint32_t size = 4;
        // A control is known by its object id, so its element has to be read before it can be
        // compared with the one asked for. A control that does not report one is passed over.
        if (model.getPropertyData(control, {selector::kControlElement, scope::kGlobal, 0}, 0,
                                  nullptr, size, &e) != status::kNoError ||
            (element && e != *element))
          continue;
        if (model.setAsOther(control, {selector::kScalarValue, scope::kGlobal, 0}, sizeof(level),
                             &level) == status::kNoError)
          any = true;
      }
    if (!any) text = "the device has no such volume";
    return any;
  }

  // ---------------------------------------------------------- connections
  void accept() {
    // The client socket does not block, and so the deadlines of the wire helpers can hold. A
    // failed accept, such as for a client that has already left, is simply passed over.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->maxQueued = options.maxQueuedBytes;
    c->writeTimeout = options.writeTimeout;
    std::lock_guard lk(mu);
    // Tested while mu is held, as is the insertion below, so the count cannot change between the
    // two.
    if (conns.size() >= options.maxConnections || !wire::peerCredentials(fd, c->pid, c->uid)) {
      ::close(fd);
      return;
    }
    try {
      // Each thread takes its own copy of the shared_ptr, so the Conn cannot vanish under a
      // running thread.
      c->writer = std::thread([c] { c->writeLoop(); });
      c->reader = std::thread([this, c] { readLoop(*c); });
    } catch (const std::exception&) {
      // The writer may already run when the reader fails to start. It has to be told to end and
      // joined, because destroying a joinable std::thread terminates the program.
      c->close();
      if (c->writer.joinable()) c->writer.join();
      ::close(fd);
      return;
    }
    conns.push_back(std::move(c));
  }

  // The order is fixed: the shutdown ends the blocked calls, the joins wait for both threads, and
  // only then is the descriptor given back. It must not run on one of the connection's own
  // threads, which would wait for itself.
  static void finish(Conn& c) {
    c.close();
    if (c.reader.joinable()) c.reader.join();
    if (c.writer.joinable()) c.writer.join();
    ::close(c.fd);
  }

  void reap() {
    // Finished connections are taken off the list under mu but joined after it is released, so a
    // join does not hold up others who need the list.
    std::list<std::shared_ptr<Conn>> done;
    {
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) finish(*c);
  }
};

Server::Server(Model& model, ServerOptions options)
    : impl_(std::make_unique<Impl>(model, std::move(options))) {}

Server::~Server() {
  // Comes first because it frees readers held by the hang switch; the joins below would otherwise
  // wait for them without end.
  stop();
  Impl& s = *impl_;
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(s.mu);
    all.swap(s.conns);
  }
  for (auto& c : all) Impl::finish(*c);
  // start() sets listenFd back to -1 when bind or listen fails, so the path is unlinked only if
  // this server's own socket is there.
  if (s.listenFd >= 0) {
    ::close(s.listenFd);
    ::unlink(s.options.socketPath.c_str());
  }
  // Closing the descriptor lets go of the lock. That comes after the unlink, so a successor cannot
  // create its socket in between and have it removed. The lock file itself stays and is opened
  // again by the next start.
  if (s.lockFd >= 0) ::close(s.lockFd);
  for (int fd : s.wake)
    if (fd >= 0) ::close(fd);
}

// Takes the path in steps: lock first, then clear a leftover socket, then bind and listen.
// Descriptors left open by a failure are closed by the destructor. It is meant to be called once
// for a Server.
foundation::Result<void> Server::start() {
  Impl& s = *impl_;
  auto fail = [](const std::string& why) { return foundation::Result<void>::failure(why); };
  const std::string& path = s.options.socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which comes from the zeroed `addr`.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return fail("the socket path is empty or too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("no wake-up pipe");
  // One server per path: the lock is held for the server's life.
  const std::string lockPath = path + ".lock";
  bool created = true;
  // O_EXCL tells whether this call made the file, which decides whether failHere() may delete it.
  // If it already exists, the second open takes it as it is. O_NOFOLLOW refuses a symbolic link in
  // its place.
  s.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (s.lockFd < 0 && errno == EEXIST) {
    created = false;
    s.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (s.lockFd < 0) return fail("cannot open " + lockPath + ": " + std::strerror(errno));
  // Returns through fail() and not failHere(): the file is then in use by the server that holds
  // the lock, and deleting it would let a third one lock a fresh file.
  if (::flock(s.lockFd, LOCK_EX | LOCK_NB) != 0) return fail("another server runs on " + path);
  // Past the lock, a failed start takes away the lock file it made.
  const auto failHere = [&](const std::string& why) {
    if (created) ::unlink(lockPath.c_str());
    return fail(why);
  };
  struct stat st {};
  // Reached only with the lock held, so a socket found here has no running server of this kind
  // behind it. Any other sort of file is left alone and reported.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failHere(path + " exists and is not a socket");
    ::unlink(path.c_str());  // left by a server that is gone
  }
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.listenFd < 0) return failHere(std::string("no socket: ") + std::strerror(errno));
  if (::bind(s.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The text is taken before close(), which may change errno.
    const std::string why = std::strerror(errno);
    ::close(s.listenFd);
    s.listenFd = -1;
    return failHere("cannot bind " + path + ": " + why);
  }
  // Every user's programs are clients of the audio server; control requests check the peer.
  ::chmod(path.c_str(), 0666);
  if (::listen(s.listenFd, 128) != 0) {
    const std::string why = std::strerror(errno);
    ::close(s.listenFd);
    s.listenFd = -1;
    ::unlink(path.c_str());
    return failHere("cannot listen: " + why);
  }
  return foundation::Result<void>::success();
}

void Server::run() {
  Impl& s = *impl_;
  while (!s.stopping) {
    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    // Waits without a time limit; a finished reader or stop() ends the wait through the pipe.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char buffer[64];
      // Emptied before reap(), not after: a reader that finishes during the reaping writes a new
      // byte and causes another pass. The pipe does not block, so the loop ends once it is empty.
      while (::read(s.wake[0], buffer, sizeof buffer) > 0) {
      }
      s.reap();
    }
    // Takes one connection per pass; if more are waiting, the next poll returns at once.
    if (fds[0].revents & POLLIN) s.accept();
  }
}

void Server::stop() {
  Impl& s = *impl_;
  // Only the first call goes on; later ones, such as the destructor's after an explicit stop(),
  // return here.
  if (s.stopping.exchange(true)) return;
  {
    // The empty locked block matters: a reader that has tested `stopping` but not yet gone to
    // sleep holds holdMu, so taking it here makes sure the notification below is not sent too
    // early for that reader.
    std::lock_guard lk(s.holdMu);  // a held call sees the stop
  }
  s.holdCv.notify_all();
  // The pipe does not exist if start() was never called or failed before making it.
  if (s.wake[1] >= 0) s.wakeUp();
}

}  // namespace ostrel::simaudio
