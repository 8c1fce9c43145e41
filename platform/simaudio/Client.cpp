#include "platform/simaudio/Client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/CallLimit.h"
#include "platform/simaudio/IoBuffers.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Protocol.h"

namespace ostrel::simaudio {

namespace {

using wire::Clock;
using wire::Type;
using Payload = std::vector<std::uint8_t>;

std::uint64_t hostNow() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

bool matches(const PropertyAddress& registered, const PropertyAddress& changed) {
  return (registered.selector == kWildcard || registered.selector == changed.selector) &&
         (registered.scope == kWildcard || registered.scope == changed.scope) &&
         (registered.element == kWildcardElement || registered.element == changed.element);
}

// Sends a Hello and reads its answer on a fresh socket; false when refused.
bool greet(int fd, wire::Role role, const std::string& bundleId, Clock::time_point deadline) {
  wire::Writer w;
  w.u32(wire::kVersion).u32(std::uint32_t(role)).text(bundleId.substr(0, 1024));
  const std::optional<cf::Bytes> m = w.finish(Type::Hello, 1);
  if (!m || !wire::writeAll(fd, m->data(), m->size(), deadline)) return false;
  std::uint8_t header[wire::kHeaderSize];
  if (!wire::readAll(fd, header, sizeof header, deadline)) return false;
  const wire::Header h = wire::decodeHeader(header);
  if (h.type != std::uint32_t(Type::Reply) || h.id != 1 || h.length != 8) return false;
  std::uint8_t payload[8];
  if (!wire::readAll(fd, payload, sizeof payload, deadline)) return false;
  wire::Reader r(payload);
  return r.i32() == status::kNoError && r.u32() == wire::kVersion && r.done();
}

// One connection; a lost one is replaced, never revived. One thread at a
// time reads its socket: a caller waiting for a reply, or, while no caller
// waits, the reader thread, which sleeps on `idle` and so wakes only for
// what arrives unasked (notifications) or for the link's end.
struct Link {
  int fd = -1;
  // The reader thread's poll set: `fd`, armed while it is watched, `ended`, `retime`.
  int idle = -1;
  int ended = -1;   // readable once the link is dropped
  int retime = -1;  // readable when a request was left behind: the reader's wait changes
  std::uint64_t generation = 0;
  std::thread reader;
  std::timed_mutex writeMu;  // one message at a time
  // Guarded by the client's mutex.
  bool alive = true;
  bool reading = false;  // some thread is reading the socket
  bool watched = false;  // `fd` is armed in `idle`
  // Bytes read from `fd` ahead of the next message; only the thread that
  // reads the socket touches them.
  Payload inbox;
  std::size_t inboxAt = 0;
  ~Link() {
    for (int f : {fd, idle, ended, retime})
      if (f >= 0) ::close(f);
  }
};

struct Pending {
  std::uint32_t id = 0;
  const Link* link = nullptr;
  bool done = false;
  bool lost = false;
  Payload* reply = nullptr;  // the caller's buffer for its reply
  // Its caller waits here for its reply or for its turn to read.
  std::condition_variable cv;
};

// A request whose caller stopped waiting at its CallLimit. Its answer, when
// it comes, belongs to no one; by its own deadline the link is given up, as
// its caller would have given it up had it waited on.
struct LeftRequest {
  const Link* link = nullptr;
  Clock::time_point deadline;
  CallLimit::Request request;
};

struct Registration {
  ObjectID object = 0;
  PropertyAddress address;
  PropertyListenerProc proc = nullptr;
  void* client = nullptr;
};

// The server knows a listener procedure and its client pointer by a token.
struct TokenUse {
  std::uint64_t token = 0;
  std::size_t registrations = 0;
  std::size_t inFlight = 0;  // additions under way
};

struct Batch {
  std::uint64_t token = 0;  // 0: every listener on the object (a restart)
  ObjectID object = 0;
  std::vector<PropertyAddress> addresses;
};

// A reader asks whether a property is there (or straight away its size),
// then its size, then its value. That first request brings the later answers
// along; the same thread's next size and value calls for that property take
// theirs from here instead of asking again, as long as nothing could have
// changed them: any other call, a change made through this client, a property
// notice or a lost link puts them aside, and so does a short time limit. A
// reader that names the properties it reads next (willRead) gets all their
// answers in one request; they are taken in that order, each property's
// presence, size and value once.
struct KeptRead {
  ObjectID object = 0;
  PropertyAddress address;
  std::optional<bool> presence;  // for the next presence check; nothing: asked already
  bool sizeKept = false;         // the size answer is still to take
  OSStatus sizeStatus = 0;
  std::uint32_t size = 0;
  std::optional<std::uint32_t> readSize;
  std::span<const std::uint8_t> getReply;  // as a Get reply for a buffer of readSize
  bool failed = false;  // the request got no answer: every call on it fails
};
// The answers point into `bytes`, the request's reply; its room and that of
// `reads` stay with the thread for the next request.
struct ReadAhead {
  std::uint64_t owner = 0;  // the client's serial; 0: nothing kept
  std::uint64_t changes = 0;
  Clock::time_point until;
  Payload bytes;
  std::vector<KeptRead> reads;
  std::size_t next = 0;  // reads before it are taken

  bool empty() const { return next >= reads.size(); }
  KeptRead& front() { return reads[next]; }
  void popFront() { ++next; }
  void reset() {
    owner = 0;
    changes = 0;
    until = {};
    bytes.clear();
    reads.clear();
    next = 0;
  }
};
thread_local ReadAhead tReadAhead;
// The thread's last reply and its last message sent, their room kept for the next.
thread_local Payload tReply;
thread_local cf::Bytes tMessage;
std::atomic<std::uint64_t> gClientSerial{0};

struct LocalIo {
  ObjectID device = 0;
  IOProc proc = nullptr;
  void* client = nullptr;
  IOProcID serverId = 0;
  std::uint64_t generation = 0;  // of the link it was made on
  bool started = false;
  bool ended = false;  // the server ended it (its device went away)
  IoLayout layout;
  Clock::time_point due;
  double sampleTime = 0;
  bool reportedSilent = true;
};

class RemoteHal final : public Hal {
 public:
  explicit RemoteHal(ClientOptions options) : options_(std::move(options)) {
    pending_.reserve(16);
    if (options_.socketPath.empty()) options_.socketPath = clientSocketPath();
    if (options_.bundleId) {
      bundleId_ = *options_.bundleId;
    } else if (auto bundle = foundation::Bundle::main()) {
      bundleId_ = bundle->identifier();
    }
    notifier_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "simaudio.notify");
      notificationLoop();
    });
    io_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "simaudio.io");
      ioLoop();
    });
  }

  ~RemoteHal() override {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      link = link_;
      cv_.notify_all();
      ioCv_.notify_all();
    }
    if (link) drop(link);
    notifier_.join();
    io_.join();
    {
      std::lock_guard lk(mu_);
      link = link_;  // no thread connects any more
    }
    if (link) {
      drop(link);
      if (link->reader.joinable()) link->reader.join();
    }
  }

  // ------------------------------------------------------------------ Hal
  // Asks for the size and the value along with the presence: a reader
  // checks, sizes and reads in turn, and the answers to those next two calls
  // are kept for them (see ReadAhead).
  bool hasProperty(ObjectID object, const PropertyAddress& address) override {
    if (KeptRead* next = kept(object, address, true)) {
      const bool present = next->presence.value_or(false) && !next->failed;
      next->presence.reset();
      if (!present) tReadAhead.popFront();  // nothing more to take
      return present;
    }
    if (options_.readAhead.count() > 0)
      return readAhead(object, address, true) == Presence::present;
    wire::Writer w;
    w.u32(object).address(address);
    const Payload* reply = call(Type::HasProperty, w);
    if (!reply) return false;
    wire::Reader r(*reply);
    r.i32();
    const bool present = r.u8() != 0;
    return r.done() && present;
  }

  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                              bool& settable) override {
    wire::Writer w;
    w.u32(object).address(address);
    return statusAnd(call(Type::IsSettable, w), settable,
                     [](wire::Reader& r) { return r.u8() != 0; });
  }

  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier,
                               std::uint32_t& size) override {
    if (qualifierSize == 0) {
      if (takeFailure(object, address)) return status::kNotRunning;
      const KeptRead* kept = takeKeptSize(object, address);
      // A size is mostly asked for to read the value next: the value comes along.
      if (!kept && options_.readAhead.count() > 0 &&
          readAhead(object, address, false) == Presence::present)
        kept = takeKeptSize(object, address);
      if (kept) {
        if (kept->sizeStatus == status::kNoError) size = kept->size;
        return kept->sizeStatus;
      }
    }
    wire::Writer w;
    w.u32(object).address(address);
    if (!putQualifier(w, qualifierSize, qualifier)) return status::kIllegalOperation;
    return statusAnd(call(Type::GetSize, w), size, [](wire::Reader& r) { return r.u32(); });
  }

  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                           void* data) override {
    if (qualifierSize == 0 && data != nullptr) {
      if (takeFailure(object, address)) return status::kNotRunning;
      KeptRead* next = kept(object, address, false);
      if (next && next->readSize == size && !next->getReply.empty()) {
        const std::span<const std::uint8_t> reply = next->getReply;
        tReadAhead.popFront();
        return answerGet(reply, size, data);
      }
    }
    wire::Writer w;
    w.u32(object).address(address);
    if (!putQualifier(w, qualifierSize, qualifier)) return status::kIllegalOperation;
    // No property comes near this; the server takes no larger size.
    w.u32(std::min(size, wire::kMaxPayload / 2)).u8(data != nullptr ? 1 : 0);
    const Payload* reply = call(Type::Get, w);
    if (!reply) return status::kNotRunning;
    return answerGet(*reply, size, data);
  }

  // One request for the properties the caller reads next; their answers
  // are kept for this thread's calls (see ReadAhead). When no answer comes,
  // the first of them fails as its own request would have, without waiting
  // a second time. Properties an earlier request named next already ask
  // nothing more.
  // Properties of one object travel as a ReadSeveral, of several as a ReadEach.
  void willReadEach(std::span<const PropertyRead> reads) override {
    if (options_.readAhead.count() <= 0 || reads.empty()) return;
    reads = reads.first(std::min<std::size_t>(reads.size(), wire::kMaxReadSeveral));
    if (keptAlready(reads)) return;
    const ObjectID first = reads.front().object;
    const bool oneObject = std::all_of(reads.begin(), reads.end(),
                                       [&](const PropertyRead& r) { return r.object == first; });
    wire::Writer w;
    if (oneObject) w.u32(first);
    w.u32(std::uint32_t(reads.size()));
    for (const PropertyRead& read : reads) {
      if (!oneObject) w.u32(read.object);
      w.address(read.address);
    }
    const std::uint64_t changes = changes_.load();
    const Payload* reply = call(oneObject ? Type::ReadSeveral : Type::ReadEach, w);
    ReadAhead& ahead = tReadAhead;
    ahead.reset();
    if (!reply) {
      KeptRead& failed = ahead.reads.emplace_back();
      failed.object = first;
      failed.address = reads.front().address;
      failed.presence = false;
      failed.failed = true;
      ahead.changes = changes_.load();  // the lost link counted as a change
    } else {
      ahead.changes = changes;
      wire::Reader r(*reply);
      const OSStatus st = r.i32();
      const std::uint32_t count = r.u32();
      if (!r.ok() || st != status::kNoError || count > reads.size()) return;
      for (std::uint32_t i = 0; i < count; ++i) {
        wire::Reader one(r.bytesView());
        KeptRead& kept = ahead.reads.emplace_back();
        kept.object = reads[i].object;
        kept.address = reads[i].address;
        kept.presence = parseRead(one, kept);
        if (!r.ok() || !kept.presence) {
          ahead.reset();
          return;
        }
      }
      if (!r.done()) {
        ahead.reset();
        return;
      }
      // The answers point into the reply: it stays with them.
      std::swap(ahead.bytes, tReply);
    }
    ahead.owner = serial_;
    ahead.until = Clock::now() + options_.readAhead;
  }

  // Every call waits on nothing but its answer while the link stands; one
  // that must connect first may wait on the server's greeting.
  bool boundsCalls() const override {
    std::lock_guard lk(mu_);
    return !stopping_ && linkAlive();
  }

  enum class Presence { unknown, absent, present };

  // One Read request: the presence (when `checkPresence`), and for a present
  // property its size and value, kept for this thread's next calls; unknown
  // when no usable answer came.
  Presence readAhead(ObjectID object, const PropertyAddress& address, bool checkPresence) {
    wire::Writer w;
    w.u32(object).address(address).u8(checkPresence ? 1 : 0);
    const std::uint64_t changes = changes_.load();
    const Payload* reply = call(Type::Read, w);
    if (!reply) return Presence::unknown;
    wire::Reader r(*reply);
    r.i32();
    KeptRead kept;
    kept.object = object;
    kept.address = address;
    const std::optional<bool> present = parseRead(r, kept);
    if (!present) return Presence::unknown;
    if (!*present) return Presence::absent;
    ReadAhead& ahead = tReadAhead;
    ahead.reset();
    // The answer points into the reply: it stays with it.
    std::swap(ahead.bytes, tReply);
    ahead.owner = serial_;
    ahead.changes = changes;
    ahead.until = Clock::now() + options_.readAhead;
    ahead.reads.push_back(kept);
    return Presence::present;
  }

  // One property's part of a Read answer: its presence, then for a present
  // one the size answer and the value's, taken into `out`; nothing when it
  // does not parse.
  static std::optional<bool> parseRead(wire::Reader& r, KeptRead& out) {
    const bool present = r.u8() != 0;
    if (!r.ok()) return std::nullopt;
    if (!present) return r.done() ? std::optional<bool>(false) : std::nullopt;
    const OSStatus sizeStatus = r.i32();
    const std::uint32_t size = r.u32();
    const std::span<const std::uint8_t> getReply = r.restView();
    if (!r.ok()) return std::nullopt;
    out.sizeKept = true;
    out.sizeStatus = sizeStatus;
    out.size = size;
    if (!getReply.empty()) {
      out.readSize = size;
      out.getReply = getReply;
    }
    return true;
  }

  // A Get's answer for the caller's buffer.
  OSStatus answerGet(std::span<const std::uint8_t> reply, std::uint32_t& size, void* data) {
    wire::Reader r(reply);
    const OSStatus st = r.i32();
    const std::uint32_t returned = r.u32();
    const auto tag = wire::ValueTag(r.u8());
    if (!r.ok()) return status::kUnspecified;
    if (st != status::kNoError) return st;
    switch (tag) {
      case wire::ValueTag::Nothing:
        if (!r.done() || returned > size) return status::kUnspecified;
        size = returned;
        return st;
      case wire::ValueTag::Bytes: {
        const std::span<const std::uint8_t> bytes = r.bytesView();
        // Never more than the caller's buffer holds, whatever the server says.
        if (!r.done() || bytes.size() > size || (!bytes.empty() && !data))
          return status::kUnspecified;
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        size = std::uint32_t(bytes.size());
        return st;
      }
      case wire::ValueTag::Value: {
        const std::optional<cf::Value> value = decoded(r);
        if (!value || !r.done() || size < sizeof(void*) || !data) return status::kUnspecified;
        const void* ref = value->retainedRef();
        std::memcpy(data, &ref, sizeof ref);
        size = sizeof(void*);
        return st;
      }
    }
    return status::kUnspecified;
  }

  // A value answered as a property list. It is decoded only when its bytes
  // differ from those of every value kept: a reader that reads the same
  // property again and again (the engine's identity, tick after tick) shares
  // the value made the first time. Nothing when it does not decode.
  std::optional<cf::Value> decoded(wire::Reader& r) {
    const std::uint8_t tag = r.u8();
    if (!r.ok() || tag > 1) return std::nullopt;
    if (tag == 0) return cf::Value();
    const std::span<const std::uint8_t> plist = r.bytesView();
    if (!r.ok()) return std::nullopt;
    std::lock_guard lk(decodedMu_);
    ++decodedUses_;
    for (Decoded& kept : decoded_)
      if (kept.used != 0 && std::ranges::equal(kept.plist, plist)) {
        kept.used = decodedUses_;
        return kept.value;
      }
    std::array<Decoded*, std::tuple_size_v<decltype(decoded_)>> byAge;
    std::transform(decoded_.begin(), decoded_.end(), byAge.begin(), [](Decoded& d) { return &d; });
    std::sort(byAge.begin(), byAge.end(),
              [](const Decoded* a, const Decoded* b) { return a->used < b->used; });
    // Data as long as a kept value that no one holds any more (the engine's
    // statistics, read tick after tick) goes into that value in place.
    if (const std::optional<cf::plist::FlatScalar> flat = cf::plist::readFlatScalar(plist);
        flat && flat->type == cf::Type::Data) {
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(flat->bytes.data()), flat->bytes.size());
      for (Decoded* kept : byAge)
        if (kept->used != 0 && kept->value.refillData(bytes)) {
          kept->plist.assign(plist.begin(), plist.end());
          kept->used = decodedUses_;
          return kept->value;
        }
    }
    cf::plist::Limits limits;
    limits.maxDepth = 64;
    auto value = cf::plist::readBinary(plist, limits);
    if (!value) return std::nullopt;
    Decoded& slot = *byAge.front();
    slot.plist.assign(plist.begin(), plist.end());
    slot.value = std::move(*value);
    slot.used = decodedUses_;
    return slot.value;
  }

  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                           const void* data) override {
    if (size > wire::kMaxPayload / 2) return status::kBadPropertySize;
    // A pointer-sized write may hand over one value: ask what the property holds.
    if (size == sizeof(void*) && data) {
      wire::Writer q;
      q.u32(object).address(address);
      const Payload* reply = call(Type::ValueKind, q);
      if (!reply) return status::kNotRunning;
      wire::Reader r(*reply);
      const OSStatus st = r.i32();
      const bool isValue = r.u8() != 0;
      if (!r.done()) return status::kUnspecified;
      if (st != status::kNoError) return st;
      if (isValue) {
        const void* ref = nullptr;
        std::memcpy(&ref, data, sizeof ref);
        wire::Writer w;
        w.u32(object).address(address).u8(std::uint8_t(wire::ValueTag::Value)).u8(1);
        if (!w.value(cf::Value::borrow(ref))) return status::kUnsupportedFormat;
        return statusOf(call(Type::Set, w));
      }
    }
    wire::Writer w;
    w.u32(object).address(address).u8(std::uint8_t(wire::ValueTag::Bytes));
    w.u8(data ? 1 : 0);
    w.bytes({static_cast<const std::uint8_t*>(data), data ? size : 0});
    return statusOf(call(Type::Set, w));
  }

  OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                               PropertyListenerProc proc, void* client) override {
    if (!proc) return status::kIllegalOperation;
    auto same = [&](const Registration& r) {
      return r.object == object && r.address == address && r.proc == proc && r.client == client;
    };
    std::uint64_t token;
    bool added = false;
    {
      std::lock_guard lk(mu_);
      TokenUse& use = tokens_[{proc, client}];
      if (use.token == 0) {
        use.token = nextToken_++;
        pairs_[use.token] = {proc, client};
      }
      ++use.inFlight;
      token = use.token;
      // Known before the server hears of it, so that no batch sent right after
      // the registration finds it missing here.
      if (std::none_of(regs_.begin(), regs_.end(), same)) {
        regs_.push_back(Registration{object, address, proc, client});
        ++use.registrations;
        added = true;
      }
    }
    wire::Writer w;
    w.u32(object).address(address).u64(token);
    const OSStatus st = statusOf(call(Type::AddListener, w));
    std::lock_guard lk(mu_);
    TokenUse& use = tokens_[{proc, client}];
    --use.inFlight;
    if (st != status::kNoError && added) {
      auto it = std::find_if(regs_.begin(), regs_.end(), same);
      if (it != regs_.end()) {
        regs_.erase(it);
        --use.registrations;
      }
    }
    forgetTokenIfUnused(proc, client);
    return st;
  }

  OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                  PropertyListenerProc proc, void* client) override {
    std::uint64_t token = 0;  // the server knows no token 0
    {
      std::unique_lock lk(mu_);
      auto use = tokens_.find({proc, client});
      if (use != tokens_.end()) {
        token = use->second.token;
        ++use->second.inFlight;  // the token stays known until the server hears of it
      }
      auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration& r) {
        return r.object == object && r.address == address && r.proc == proc && r.client == client;
      });
      // Removed here whatever the server says: once removal returns, the
      // listener is not running and is not called again.
      if (it != regs_.end()) {
        regs_.erase(it);
        --use->second.registrations;
      }
      if (std::this_thread::get_id() != notifier_.get_id())
        cv_.wait(lk, [&] {
          return !(delivering_ && deliveringProc_ == proc && deliveringClient_ == client);
        });
    }
    wire::Writer w;
    w.u32(object).address(address).u64(token);
    const OSStatus st = statusOf(call(Type::RemoveListener, w));
    std::lock_guard lk(mu_);
    if (auto use = tokens_.find({proc, client}); use != tokens_.end()) {
      --use->second.inFlight;
      forgetTokenIfUnused(proc, client);
    }
    return st;
  }

  OSStatus createProcessTap(const cf::Value& description, ObjectID& tap) override {
    return create(Type::CreateTap, description, tap);
  }
  OSStatus destroyProcessTap(ObjectID tap) override {
    wire::Writer w;
    w.u32(tap);
    return statusOf(call(Type::DestroyTap, w));
  }
  OSStatus createAggregateDevice(const cf::Value& description, ObjectID& device) override {
    return create(Type::CreateAggregate, description, device);
  }
  OSStatus destroyAggregateDevice(ObjectID device) override {
    wire::Writer w;
    w.u32(device);
    return statusOf(call(Type::DestroyAggregate, w));
  }

  OSStatus createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) override {
    if (!proc) return status::kIllegalOperation;
    wire::Writer w;
    w.u32(device);
    std::uint64_t generation = 0;
    const Payload* reply = call(Type::CreateIOProc, w, &generation);
    if (!reply) return status::kNotRunning;
    wire::Reader r(*reply);
    const OSStatus st = r.i32();
    const IOProcID serverId = r.u64();
    if (!r.done()) return status::kUnspecified;
    if (st != status::kNoError) return st;
    std::lock_guard lk(mu_);
    LocalIo io;
    io.device = device;
    io.proc = proc;
    io.client = client;
    io.serverId = serverId;
    io.generation = generation;
    id = nextIo_++;
    ios_[id] = io;
    return st;
  }

  OSStatus startDevice(ObjectID device, IOProcID id) override {
    wire::Writer w;
    w.u32(device).u64(serverIdOf(device, id));
    std::uint64_t generation = 0;
    const Payload* reply = call(Type::StartDevice, w, &generation);
    if (!reply) return status::kNotRunning;
    wire::Reader r(*reply);
    const OSStatus st = r.i32();
    if (st != status::kNoError) return r.done() ? st : status::kUnspecified;
    IoLayout layout;
    layout.sampleRate = r.f64();
    layout.frames = r.u32();
    const std::uint32_t outs = r.u32();
    for (std::uint32_t i = 0; i < outs && i < 4096 && r.ok(); ++i)
      layout.outputChannels.push_back(r.u32());
    const std::uint32_t ins = r.u32();
    for (std::uint32_t i = 0; i < ins && i < 4096 && r.ok(); ++i)
      layout.inputChannels.push_back(r.u32());
    if (!r.done() || !(layout.sampleRate > 0) || layout.frames == 0 || layout.frames > 1u << 16)
      return status::kUnspecified;
    for (std::uint32_t ch : layout.outputChannels)
      if (ch > 256) return status::kUnspecified;
    for (std::uint32_t ch : layout.inputChannels)
      if (ch > 256) return status::kUnspecified;
    std::lock_guard lk(mu_);
    auto it = ios_.find(id);
    // A link lost meanwhile took the server's side of it along.
    if (it != ios_.end() && it->second.generation == generation && generation == generation_ &&
        linkAlive() && !it->second.started) {
      it->second.started = true;
      it->second.layout = std::move(layout);
      it->second.due = Clock::now() + period(it->second.layout);
      ioCv_.notify_all();
    }
    return st;
  }

  OSStatus stopDevice(ObjectID device, IOProcID id) override {
    wire::Writer w;
    w.u32(device).u64(serverIdOf(device, id));
    const OSStatus st = statusOf(call(Type::StopDevice, w));
    std::unique_lock lk(mu_);
    auto it = ios_.find(id);
    if (it != ios_.end() && it->second.device == device) {
      it->second.started = false;
      waitForCycle(lk, id);
    }
    return st;
  }

  OSStatus destroyIOProc(ObjectID device, IOProcID id) override {
    wire::Writer w;
    w.u32(device).u64(serverIdOf(device, id));
    const OSStatus st = statusOf(call(Type::DestroyIOProc, w));
    std::unique_lock lk(mu_);
    auto it = ios_.find(id);
    // A procedure of a lost connection is gone on the server already.
    if (it != ios_.end() && it->second.device == device &&
        (st == status::kNoError || it->second.ended || it->second.generation != generation_ ||
         !linkAlive())) {
      it->second.started = false;
      waitForCycle(lk, id);
      ios_.erase(id);
    }
    return st;
  }

 private:
  // ------------------------------------------------------------ requests
  static bool putQualifier(wire::Writer& w, std::uint32_t size, const void* qualifier) {
    if (size > wire::kMaxQualifier || (size > 0 && !qualifier)) return false;
    w.bytes({static_cast<const std::uint8_t*>(qualifier), size});
    return true;
  }

  static OSStatus statusOf(const Payload* reply) {
    if (!reply) return status::kNotRunning;
    wire::Reader r(*reply);
    const OSStatus st = r.i32();
    return r.done() ? st : status::kUnspecified;
  }

  // A reply of a status and one value; `out` takes the value only on success.
  template <typename T, typename Read>
  static OSStatus statusAnd(const Payload* reply, T& out, Read read) {
    if (!reply) return status::kNotRunning;
    wire::Reader r(*reply);
    const OSStatus st = r.i32();
    const T value = read(r);
    if (!r.done()) return status::kUnspecified;
    if (st == status::kNoError) out = value;
    return st;
  }

  OSStatus create(Type type, const cf::Value& description, ObjectID& id) {
    wire::Writer w;
    if (!w.value(description)) return status::kIllegalOperation;
    return statusAnd(call(type, w), id, [](wire::Reader& r) { return ObjectID(r.u32()); });
  }

  // The reply's payload, kept until this thread's next request; null when no
  // server answered in time.
  const Payload* call(Type type, const wire::Writer& w, std::uint64_t* generation = nullptr) {
    // Another call: the answers kept for this thread's read are not for it.
    if (tReadAhead.owner == serial_) tReadAhead.reset();
    const CallLimit* limit = CallLimit::current();
    if (limit && limit->expired()) return nullptr;  // asks nothing
    switch (type) {
      case Type::Read:
      case Type::ReadSeveral:
      case Type::ReadEach:
      case Type::HasProperty:
      case Type::IsSettable:
      case Type::GetSize:
      case Type::Get:
      case Type::ValueKind:
        break;
      default:
        changes_.fetch_add(1);  // may change what any thread read ahead
        break;
    }
    const Clock::time_point deadline = Clock::now() + options_.timeout;
    const std::shared_ptr<Link> link =
        ensureLink(limit ? std::min(deadline, limit->deadline()) : deadline);
    if (!link) return nullptr;
    if (generation) *generation = link->generation;
    return request(link, type, w, deadline);
  }

  // The caller reads its own reply: it takes the socket when no other thread
  // reads it, before the request leaves, so the reader thread does not wake
  // for the answer. Whatever else it reads on the way goes where it belongs.
  //
  // Under a CallLimit short of `deadline` the caller waits only until the
  // limit, unless a message has begun to arrive; then it leaves its request
  // behind (LeftRequest) and fails, and the link stays.
  const Payload* request(const std::shared_ptr<Link>& link, Type type, const wire::Writer& w,
                         Clock::time_point deadline) {
    CallLimit* limit = CallLimit::current();
    const bool limited = limit && limit->deadline() < deadline;
    const Clock::time_point until = limited ? limit->deadline() : deadline;
    Pending pending;
    pending.link = link.get();
    pending.reply = &tReply;
    std::uint32_t id;
    bool reading;
    {
      std::lock_guard lk(mu_);
      if (!link->alive) return nullptr;
      id = nextRequest_++;
      if (nextRequest_ == 0) nextRequest_ = 2;  // 1 is the Hello's
      pending.id = id;
      pending_.push_back(&pending);
      reading = claimSocket(*link);
    }
    bool sent = false;
    if (w.finishInto(type, id, tMessage)) {
      std::unique_lock wl(link->writeMu, std::defer_lock);
      if (wl.try_lock_until(deadline))
        sent = wire::writeAll(link->fd, tMessage.data(), tMessage.size(), deadline);
    }
    std::unique_lock lk(mu_);
    bool answered = sent;
    bool leave = false;
    while (answered && !leave && !pending.done && !pending.lost) {
      if (!reading) reading = claimSocket(*link);
      if (reading) {
        lk.unlock();
        // Begun: some of the next message is in by the limit, or the stream
        // failed before it, which the read then finds.
        const bool begun = !limited || fill(*link, 1, until) || Clock::now() < until;
        if (begun) answered = readMessage(*link, deadline);
        lk.lock();
        if (pending.done || pending.lost || !answered) continue;
        // Others' messages may keep coming; this caller's limits still hold.
        if (Clock::now() >= deadline)
          answered = false;
        else if (!begun || Clock::now() >= until)
          leave = true;
      } else if (pending.cv.wait_until(lk, until) == std::cv_status::timeout) {
        if (pending.done || pending.lost) continue;
        if (limited)
          leave = true;
        else
          answered = false;
      }
    }
    bool broken = false;
    if (reading && (pending.done || leave) && !pending.lost) {
      lk.unlock();
      broken = !readKept(*link, deadline);  // may bring this caller's answer after all
      lk.lock();
    }
    std::erase(pending_, &pending);
    if (leave && !pending.done && !pending.lost && !broken && link->alive) {
      left_.emplace(id, LeftRequest{link.get(), deadline, limit->leave()});
      const std::uint64_t one = 1;
      (void)!::write(link->retime, &one, sizeof one);
      if (reading) releaseSocket(*link);
      return nullptr;
    }
    if (reading) releaseSocket(*link);
    if (broken) dropLocked(*link);  // the stream is no use now
    if (pending.done) return pending.reply;
    lk.unlock();
    // Not sent, a message half read, or no answer in time: the stream is no
    // use now, and a reply arriving later would belong to no one.
    drop(link);
    return nullptr;
  }

  // Takes the socket for this thread when no other reads it; the reader
  // thread stops watching it. Under mu_.
  bool claimSocket(Link& link) {
    if (link.reading || !link.alive) return false;
    link.reading = true;
    if (link.watched) {
      arm(link, false);
      link.watched = false;
    }
    return true;
  }

  // The socket stays in the reader thread's poll set for the link's life, one
  // shot at a time: disarmed while a caller reads it, armed for the reader
  // thread otherwise. An armed shot that fires disarms itself.
  static bool arm(Link& link, bool on) {
    epoll_event e{};
    e.events = EPOLLONESHOT | (on ? EPOLLIN : 0u);
    e.data.fd = link.fd;
    return ::epoll_ctl(link.idle, EPOLL_CTL_MOD, link.fd, &e) == 0;
  }

  // Hands the socket on: to a caller still waiting for its reply, else back
  // to the reader thread. Under mu_.
  void releaseSocket(Link& link) {
    link.reading = false;
    if (!link.alive) return;
    for (Pending* p : pending_)
      if (p->link == &link && !p->done && !p->lost) {
        if (link.watched) {
          arm(link, false);
          link.watched = false;
        }
        p->cv.notify_one();
        return;
      }
    if (link.watched) return;
    if (arm(link, true))
      link.watched = true;
    else
      dropLocked(link);  // nothing would hear the server
  }

  // One message from the socket, handed to whoever it is for; false when the
  // stream broke, made no sense or the deadline passed halfway.
  bool readMessage(Link& link, Clock::time_point deadline) {
    if (!fill(link, wire::kHeaderSize, deadline)) return false;
    const wire::Header h = wire::decodeHeader(link.inbox.data() + link.inboxAt);
    if (h.length > wire::kMaxPayload || !fill(link, wire::kHeaderSize + h.length, deadline))
      return false;
    const std::span<const std::uint8_t> payload(link.inbox.data() + link.inboxAt + wire::kHeaderSize,
                                                h.length);
    const bool understood = take(h, payload);
    link.inboxAt += wire::kHeaderSize + h.length;
    if (link.inboxAt == link.inbox.size()) {
      link.inbox.clear();
      link.inboxAt = 0;
    }
    return understood;
  }

  // Takes every whole message read along with the last one: the reader thread
  // hears only of what the socket itself still holds. False as readMessage.
  bool readKept(Link& link, Clock::time_point deadline) {
    while (true) {
      const std::size_t have = link.inbox.size() - link.inboxAt;
      if (have < wire::kHeaderSize) return true;
      const wire::Header h = wire::decodeHeader(link.inbox.data() + link.inboxAt);
      if (h.length <= wire::kMaxPayload && have - wire::kHeaderSize < h.length) return true;
      if (!readMessage(link, deadline)) return false;
    }
  }

  // Reads until the inbox holds `need` bytes of the next message. It waits
  // before reading: it is asked only when what came so far is not enough.
  static bool fill(Link& link, std::size_t need, Clock::time_point deadline) {
    constexpr std::size_t kChunk = 4096;
    while (link.inbox.size() - link.inboxAt < need) {
      pollfd p{link.fd, POLLIN, 0};
      const int n = ::poll(&p, 1, waitMs(deadline));
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) {
        if (Clock::now() >= deadline) return false;
        continue;
      }
      if (link.inboxAt > 0) {
        link.inbox.erase(link.inbox.begin(), link.inbox.begin() + std::ptrdiff_t(link.inboxAt));
        link.inboxAt = 0;
      }
      const std::size_t have = link.inbox.size();
      const std::size_t room = std::max(need - have, kChunk);
      link.inbox.resize(have + room);
      ssize_t got;
      do {
        got = ::recv(link.fd, link.inbox.data() + have, room, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      link.inbox.resize(have + std::size_t(std::max<ssize_t>(got, 0)));
      if (got == 0) return false;  // end of stream
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    return true;
  }

  // A poll's wait until `deadline`: -1 for none, whole milliseconds rounded up.
  static int waitMs(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : int(ms);
  }

  // A one-way message; a failure drops the link.
  void send(const std::shared_ptr<Link>& link, Type type, const wire::Writer& w) {
    const Clock::time_point deadline = Clock::now() + options_.timeout;
    std::optional<cf::Bytes> message = w.finish(type, 0);
    bool sent = false;
    if (message) {
      std::unique_lock wl(link->writeMu, std::defer_lock);
      if (wl.try_lock_until(deadline))
        sent = wire::writeAll(link->fd, message->data(), message->size(), deadline);
    }
    if (!sent) drop(link);
  }

  bool linkAlive() const { return link_ && link_->alive; }

  // This thread's kept answers for the property when they are next in line
  // and still stand: not another client's, nothing changed since, not too old
  // to stand for a call made now. A presence check first moves past a
  // property whose own check was answered.
  KeptRead* kept(ObjectID object, const PropertyAddress& address, bool presenceCheck) {
    ReadAhead& ahead = tReadAhead;
    if (ahead.owner != serial_ || ahead.empty()) return nullptr;
    if (ahead.changes != changes_.load() || Clock::now() > ahead.until) {
      ahead.reset();
      return nullptr;
    }
    if (presenceCheck)
      while (!ahead.empty() && !ahead.front().presence) ahead.popFront();
    if (ahead.empty()) return nullptr;
    KeptRead& next = ahead.front();
    if (next.object != object || !(next.address == address)) return nullptr;
    return &next;
  }

  // Whether this thread's kept answers start with all of these properties,
  // untouched and in this order, with half their time still to run (the
  // reads come next, but not in no time).
  bool keptAlready(std::span<const PropertyRead> reads) {
    ReadAhead& ahead = tReadAhead;
    if (ahead.owner != serial_ || ahead.changes != changes_.load() ||
        Clock::now() + options_.readAhead / 2 > ahead.until)
      return false;
    auto next = ahead.reads.begin() + std::ptrdiff_t(ahead.next);
    // Properties checked already are behind the caller.
    while (next != ahead.reads.end() && !next->presence) ++next;
    for (const PropertyRead& read : reads) {
      if (next == ahead.reads.end() || next->object != read.object ||
          !(next->address == read.address) || !next->presence || next->failed ||
          (*next->presence && !next->sizeKept) ||
          next->readSize.has_value() == next->getReply.empty())
        return false;
      ++next;
    }
    return true;
  }

  // The kept size answer, taken once; null when none is kept.
  const KeptRead* takeKeptSize(ObjectID object, const PropertyAddress& address) {
    KeptRead* next = kept(object, address, false);
    if (!next || !next->sizeKept) return nullptr;
    next->sizeKept = false;
    return next;
  }

  // True (once) when the property was the first of named reads that got no answer.
  bool takeFailure(ObjectID object, const PropertyAddress& address) {
    KeptRead* next = kept(object, address, false);
    if (!next || !next->failed) return false;
    tReadAhead.popFront();
    return true;
  }

  std::shared_ptr<Link> ensureLink(Clock::time_point deadline) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return nullptr;
      if (linkAlive()) return link_;
    }
    std::unique_lock connecting(connectMu_, std::defer_lock);
    if (!connecting.try_lock_until(deadline)) return nullptr;
    std::shared_ptr<Link> old;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return nullptr;
      if (linkAlive()) return link_;
      old = link_;
    }
    // Its socket is shut: its reader has ended or is about to.
    if (old && old->reader.joinable()) old->reader.join();
    const int fd = wire::connectTo(options_.socketPath, deadline);
    if (fd < 0) return nullptr;
    if (!greet(fd, wire::Role::Client, bundleId_, deadline)) {
      ::close(fd);
      return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->fd = fd;
    if (!watchable(*link)) return nullptr;  // the link closes its socket
    bool again;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return nullptr;  // the new link closes its socket
      link->generation = ++generation_;
      link_ = link;
      again = everConnected_;
      everConnected_ = true;
    }
    Link* raw = link.get();
    link->reader = std::thread([this, raw] {
      ::pthread_setname_np(::pthread_self(), "simaudio.reader");
      readLoop(raw);
    });
    if (again) restore(link, deadline);
    return link;
  }

  // The reader thread's poll set: the socket, armed until a caller takes it,
  // and the link's end.
  static bool watchable(Link& link) {
    link.idle = ::epoll_create1(EPOLL_CLOEXEC);
    link.ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    link.retime = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link.idle < 0 || link.ended < 0 || link.retime < 0) return false;
    for (int f : {link.ended, link.retime, link.fd}) {
      epoll_event e{};
      e.events = f == link.fd ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
      e.data.fd = f;
      if (::epoll_ctl(link.idle, EPOLL_CTL_ADD, f, &e) != 0) return false;
    }
    link.watched = true;
    return true;
  }

  // After a lost connection: the system object's listeners are registered again
  // and hear that the service restarted.
  void restore(const std::shared_ptr<Link>& link, Clock::time_point deadline) {
    std::vector<std::pair<PropertyAddress, std::uint64_t>> wanted;
    {
      std::lock_guard lk(mu_);
      for (const Registration& r : regs_)
        if (r.object == kSystemObject)
          wanted.emplace_back(r.address, tokens_[{r.proc, r.client}].token);
    }
    for (const auto& [address, token] : wanted) {
      wire::Writer w;
      w.u32(kSystemObject).address(address).u64(token);
      request(link, Type::AddListener, w, deadline);
    }
    std::lock_guard lk(mu_);
    batches_.push_back(
        Batch{0, kSystemObject, {{selector::kServiceRestarted, scope::kGlobal, kMainElement}}});
    cv_.notify_all();
  }

  // The link is gone: every waiting call fails, and what the server kept for
  // this connection (listeners off the system object, I/O procedures) is gone.
  void drop(const std::shared_ptr<Link>& link) {
    std::lock_guard lk(mu_);
    dropLocked(*link);
  }

  void dropLocked(Link& link) {
    if (!link.alive) return;
    link.alive = false;
    changes_.fetch_add(1);
    ::shutdown(link.fd, SHUT_RDWR);
    const std::uint64_t one = 1;
    (void)!::write(link.ended, &one, sizeof one);  // the reader thread ends
    for (Pending* p : pending_) {
      p->lost = true;
      p->cv.notify_one();
    }
    std::erase_if(left_, [&](const auto& entry) { return entry.second.link == &link; });
    if (link_.get() != &link) return;
    for (auto it = regs_.begin(); it != regs_.end();) {
      if (it->object == kSystemObject) {
        ++it;
        continue;
      }
      const PropertyListenerProc proc = it->proc;
      void* client = it->client;
      --tokens_[{proc, client}].registrations;
      it = regs_.erase(it);
      forgetTokenIfUnused(proc, client);
    }
    for (auto& [id, io] : ios_) io.started = false;
    cv_.notify_all();
    ioCv_.notify_all();
  }

  // The reader thread: reads what arrives while no caller reads the socket.
  void readLoop(Link* link) {
    std::shared_ptr<Link> self;
    {
      std::lock_guard lk(mu_);
      self = link_.get() == link ? link_ : nullptr;
    }
    while (self) {
      int wait;
      {
        std::lock_guard lk(mu_);
        wait = waitMs(leftDeadline(*link));
      }
      epoll_event e{};
      const int n = ::epoll_wait(link->idle, &e, 1, wait);
      if (n < 0 && errno != EINTR) break;
      std::unique_lock lk(mu_);
      if (!link->alive) break;
      if (n > 0 && e.data.fd == link->retime) {
        std::uint64_t count;
        (void)!::read(link->retime, &count, sizeof count);
        continue;
      }
      // A request left behind and still unanswered at its own deadline.
      if (Clock::now() >= leftDeadline(*link)) break;
      // A caller may have taken the socket since it became readable; if not,
      // the shot that woke this thread has disarmed the socket already.
      if (n <= 0 || e.data.fd != link->fd || !link->watched) continue;
      link->watched = false;
      if (!claimSocket(*link)) continue;
      lk.unlock();
      const bool ok =
          readMessage(*link, Clock::time_point::max()) && readKept(*link, Clock::time_point::max());
      lk.lock();
      if (!ok) break;
      releaseSocket(*link);
    }
    if (self) drop(self);
  }

  // The earliest own deadline of the requests left behind on `link`. Under mu_.
  Clock::time_point leftDeadline(const Link& link) const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [id, left] : left_)
      if (left.link == &link) earliest = std::min(earliest, left.deadline);
    return earliest;
  }

  // One message from the server; false when it makes no sense.
  bool take(const wire::Header& h, std::span<const std::uint8_t> payload) {
    switch (Type(h.type)) {
      case Type::Reply: {
        std::lock_guard lk(mu_);
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending* p) { return p->id == h.id; });
        if (it != pending_.end()) {
          (*it)->reply->assign(payload.begin(), payload.end());
          (*it)->done = true;
          // Under the lock: once done, its caller may return and take the Pending along.
          (*it)->cv.notify_one();
        } else {
          left_.erase(h.id);  // a request left behind has ended
        }
        return true;
      }
      case Type::Notify: {
        wire::Reader r(payload);
        Batch b;
        b.token = r.u64();
        b.object = r.u32();
        const std::uint32_t count = r.u32();
        if (!r.ok() || count > payload.size() / 12) return false;
        for (std::uint32_t i = 0; i < count; ++i) b.addresses.push_back(r.address());
        if (!r.done() || b.token == 0) return false;
        changes_.fetch_add(1);  // a property changed: nothing read ahead stands
        std::lock_guard lk(mu_);
        batches_.push_back(std::move(b));
        cv_.notify_all();
        return true;
      }
      case Type::IoEnded: {
        wire::Reader r(payload);
        const IOProcID serverId = r.u64();
        if (!r.done()) return false;
        std::lock_guard lk(mu_);
        for (auto& [id, io] : ios_)
          if (io.serverId == serverId && io.generation == generation_) {
            io.started = false;
            io.ended = true;
          }
        ioCv_.notify_all();
        return true;
      }
      default:
        return false;
    }
  }

  void forgetTokenIfUnused(PropertyListenerProc proc, void* client) {
    auto it = tokens_.find({proc, client});
    if (it == tokens_.end() || it->second.registrations > 0 || it->second.inFlight > 0) return;
    pairs_.erase(it->second.token);
    tokens_.erase(it);
  }

  // ------------------------------------------------------- notifications
  void notificationLoop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (batches_.empty()) {
        // Listeners on the system object want the service back without a call.
        const bool waiting = everConnected_ && !linkAlive() &&
                             std::any_of(regs_.begin(), regs_.end(), [](const Registration& r) {
                               return r.object == kSystemObject;
                             });
        if (!waiting) {
          cv_.wait(lk);
        } else if (!cv_.wait_for(lk, std::chrono::seconds(1),
                                 [&] { return stopping_ || !batches_.empty() || linkAlive(); })) {
          lk.unlock();
          ensureLink(Clock::now() + options_.timeout);
          lk.lock();
        }
        continue;
      }
      Batch b = std::move(batches_.front());
      batches_.pop_front();
      // The procedures to call: the token's, or for a restart every one on the object.
      std::vector<std::pair<PropertyListenerProc, void*>> targets;
      if (b.token != 0) {
        auto it = pairs_.find(b.token);
        if (it != pairs_.end()) targets.push_back(it->second);
      } else {
        for (const Registration& r : regs_)
          if (r.object == b.object && std::find(targets.begin(), targets.end(),
                                                std::pair(r.proc, r.client)) == targets.end())
            targets.emplace_back(r.proc, r.client);
      }
      for (const auto& [proc, client] : targets) {
        // Only addresses a registration still covers: a removed listener hears nothing more.
        std::vector<PropertyAddress> addresses;
        for (const PropertyAddress& a : b.addresses)
          for (const Registration& r : regs_)
            if (r.object == b.object && r.proc == proc && r.client == client &&
                matches(r.address, a)) {
              addresses.push_back(a);
              break;
            }
        if (addresses.empty()) continue;
        delivering_ = true;
        deliveringProc_ = proc;
        deliveringClient_ = client;
        lk.unlock();
        proc(b.object, std::uint32_t(addresses.size()), addresses.data(), client);
        lk.lock();
        delivering_ = false;
        deliveringProc_ = nullptr;
        deliveringClient_ = nullptr;
        cv_.notify_all();
        if (stopping_) return;
      }
    }
  }

  // ------------------------------------------------------------------ I/O
  static Clock::duration period(const IoLayout& layout) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(layout.frames) / layout.sampleRate));
  }

  IOProcID serverIdOf(ObjectID device, IOProcID id) {
    std::lock_guard lk(mu_);
    auto it = ios_.find(id);
    if (it == ios_.end() || it->second.device != device || it->second.generation != generation_)
      return 0;  // the server knows no procedure 0
    return it->second.serverId;
  }

  void waitForCycle(std::unique_lock<std::mutex>& lk, IOProcID id) {
    if (std::this_thread::get_id() == io_.get_id()) return;
    cv_.wait(lk, [&] { return cycling_ != id; });
  }

  void ioLoop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      auto next = ios_.end();
      for (auto it = ios_.begin(); it != ios_.end(); ++it)
        if (it->second.started && (next == ios_.end() || it->second.due < next->second.due))
          next = it;
      if (next == ios_.end()) {
        ioCv_.wait(lk);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now < next->second.due) {
        // By value: the procedure may be stopped and destroyed while we wait.
        const Clock::time_point due = next->second.due;
        ioCv_.wait_until(lk, due);
        continue;
      }
      const IOProcID id = next->first;
      LocalIo io = next->second;
      cycling_ = id;
      lk.unlock();
      const bool silent = cycle(io);
      lk.lock();
      cycling_ = 0;
      cv_.notify_all();
      auto it = ios_.find(id);
      if (it == ios_.end()) continue;
      // A late period is not made up in a burst.
      it->second.due = std::max(it->second.due + period(io.layout), now);
      it->second.sampleTime += io.layout.frames;
      if (silent != it->second.reportedSilent && it->second.generation == generation_ &&
          linkAlive() && it->second.started) {
        it->second.reportedSilent = silent;
        const std::shared_ptr<Link> link = link_;
        wire::Writer w;
        w.u64(it->second.serverId).u8(silent ? 1 : 0);
        lk.unlock();
        send(link, Type::IoSilence, w);
        lk.lock();
      }
    }
  }

  // One I/O cycle in the device's layout; true when the procedure left silence.
  static bool cycle(const LocalIo& io) {
    IoBuffers buffers(io.layout.inputChannels, io.layout.outputChannels, io.layout.frames);
    return buffers.call(io.proc, io.client, io.device, io.sampleTime, hostNow());
  }

  ClientOptions options_;
  const std::uint64_t serial_ = ++gClientSerial;
  // Moves on with anything that may change a property's answers.
  std::atomic<std::uint64_t> changes_{0};
  std::string bundleId_;
  std::timed_mutex connectMu_;

  // The values decoded last, the least recently used replaced first.
  struct Decoded {
    Payload plist;
    cf::Value value;
    std::uint64_t used = 0;  // 0: empty
  };
  std::mutex decodedMu_;
  std::array<Decoded, 6> decoded_;
  std::uint64_t decodedUses_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;    // batches, delivery and cycle state
  std::condition_variable ioCv_;  // wakes the I/O thread
  bool stopping_ = false;
  std::shared_ptr<Link> link_;
  std::uint64_t generation_ = 0;
  bool everConnected_ = false;
  std::uint32_t nextRequest_ = 2;
  // The calls waiting for their replies, in the order they were asked; its
  // room stays for the next ones.
  std::vector<Pending*> pending_;
  std::map<std::uint32_t, LeftRequest> left_;

  std::vector<Registration> regs_;
  std::map<std::pair<PropertyListenerProc, void*>, TokenUse> tokens_;
  std::map<std::uint64_t, std::pair<PropertyListenerProc, void*>> pairs_;
  std::uint64_t nextToken_ = 1;
  std::deque<Batch> batches_;
  bool delivering_ = false;
  PropertyListenerProc deliveringProc_ = nullptr;
  void* deliveringClient_ = nullptr;

  std::map<IOProcID, LocalIo> ios_;
  IOProcID nextIo_ = 1;
  IOProcID cycling_ = 0;

  std::thread notifier_, io_;
};

}  // namespace

std::string clientSocketPath() {
  if (const char* root = std::getenv(kSystemRootVariable); root && *root) {
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") path.clear();
    return path + kServerSocket;
  }
  return fs::systemPath(kServerSocket);
}

std::shared_ptr<Hal> connectToServer(ClientOptions options) {
  try {
    return std::make_shared<RemoteHal>(std::move(options));
  } catch (const std::exception& error) {
    // No thread or no memory for the connection: the caller reports no server.
    std::fprintf(stderr, "audio server connection not made: %s\n", error.what());
    return nullptr;
  }
}

std::optional<int> serverProcessId(const std::string& socketPath,
                                   std::chrono::milliseconds timeout) {
  const int fd = wire::connectTo(socketPath, Clock::now() + timeout);
  if (fd < 0) return std::nullopt;
  pid_t pid = 0;
  uid_t uid = 0;
  const bool known = wire::peerCredentials(fd, pid, uid) && pid > 0;
  ::close(fd);
  if (!known) return std::nullopt;
  return int(pid);
}

ControlReply sendControl(const std::string& socketPath, const std::string& requestJson,
                         std::chrono::milliseconds timeout) {
  ControlReply out;
  if (requestJson.size() > wire::kMaxText) {
    out.tooLarge = true;
    out.text = "the request is too large (" + std::to_string(requestJson.size()) +
               " bytes; at most " + std::to_string(wire::kMaxText) + ")";
    return out;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  const int fd = wire::connectTo(socketPath, deadline);
  if (fd < 0) return out;
  if (!greet(fd, wire::Role::Control, {}, deadline)) {
    ::close(fd);
    return out;
  }
  wire::Writer w;
  w.text(requestJson);
  std::optional<cf::Bytes> message = w.finish(Type::Control, 2);
  std::uint8_t header[wire::kHeaderSize];
  if (message && wire::writeAll(fd, message->data(), message->size(), deadline) &&
      wire::readAll(fd, header, sizeof header, deadline)) {
    const wire::Header h = wire::decodeHeader(header);
    Payload payload(h.length <= wire::kMaxPayload ? h.length : 0);
    if (h.type == std::uint32_t(Type::Reply) && h.id == 2 && h.length <= wire::kMaxPayload &&
        wire::readAll(fd, payload.data(), payload.size(), deadline)) {
      wire::Reader r(payload);
      const std::int32_t result = r.i32();
      std::string text = r.text(wire::kMaxPayload);
      if (r.done()) {
        out.reached = true;
        out.done = result == 0;
        out.text = std::move(text);
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace ostrel::simaudio
