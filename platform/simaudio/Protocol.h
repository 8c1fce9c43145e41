// The messages between the audio server and its clients on a Unix stream
// socket. Each message is a fixed header (type, payload length, request id)
// and a payload of fixed-width fields in host byte order (both ends share the
// machine). Replies carry the id of their request; pushed messages carry 0.
// Private to the simulated audio system: its server, client and tests.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio::wire {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
// No message is longer; a longer one ends the connection.
inline constexpr std::uint32_t kMaxPayload = 16u << 20;
inline constexpr std::uint32_t kMaxQualifier = 64u << 10;
inline constexpr std::uint32_t kMaxText = 64u << 10;  // bundle identifiers, control requests
inline constexpr std::uint32_t kMaxReadSeveral = 16;  // properties in one ReadSeveral or ReadEach

enum class Type : std::uint32_t {
  // client to server, each answered by a Reply
  Hello = 1,
  HasProperty,
  IsSettable,
  GetSize,
  Get,
  ValueKind,  // whether a property holds one value (for a write of pointer size)
  Set,
  AddListener,
  RemoveListener,
  CreateTap,
  DestroyTap,
  CreateAggregate,
  DestroyAggregate,
  CreateIOProc,
  StartDevice,
  StopDevice,
  DestroyIOProc,
  Control,
  // Presence (when asked), size and value of one property (no qualifier) in
  // one round trip; answered as HasProperty, GetSize and Get would be in turn.
  Read,
  // Presence, size and value of several properties of one object (no
  // qualifier) in one round trip, each answered as a Read that checks presence
  // would be, in order; a reply too long for all of them carries the first few.
  ReadSeveral,
  // As ReadSeveral, each property naming its own object: the reads of one
  // visit that span several objects travel together.
  ReadEach,
  // client to server, not answered
  IoSilence = 50,
  // server to client
  Reply = 100,
  Notify,   // a listener batch
  IoEnded,  // the server ended one of the client's I/O procedures
};

// What a connection speaks for, told in its Hello.
enum class Role : std::uint32_t { Client = 0, Control = 1 };

// How a property value travels: bytes, or one value (null or a property list).
enum class ValueTag : std::uint8_t { Nothing = 0, Bytes = 1, Value = 2 };

struct Header {
  std::uint32_t type = 0;
  std::uint32_t length = 0;
  std::uint32_t id = 0;
};

// Builds one message. Its buffer comes from the thread's last finished
// writer when there is one, so a thread that sends message after message
// allocates only while its messages grow.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = default;
  Writer(Writer&&) noexcept = default;
  Writer& operator=(const Writer&) = default;
  Writer& operator=(Writer&&) noexcept = default;

  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& i32(std::int32_t v);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);
  Writer& address(const PropertyAddress& a);
  Writer& bytes(std::span<const std::uint8_t> b);  // length first
  Writer& text(std::string_view s);
  // Another message's fields, as they stand.
  Writer& fields(const Writer& other);
  // Another message's fields as one length-first field (read back with bytes()).
  Writer& nested(const Writer& other);
  std::size_t size() const { return payload_.size(); }
  // Null or a property-list value; false when the value cannot be written.
  bool value(const cf::Value& v);
  // The header and the payload; nothing when the payload is too long.
  std::optional<cf::Bytes> finish(Type type, std::uint32_t id) const;
  // The same into `out`, reusing its room; false (and `out` empty) when too long.
  bool finishInto(Type type, std::uint32_t id, cf::Bytes& out) const;

 private:
  cf::Bytes payload_;
};

// Reads one payload; any short or malformed field makes ok() false for good.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> payload) : p_(payload) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32() { return std::int32_t(u32()); }
  std::uint64_t u64();
  double f64();
  PropertyAddress address();
  cf::Bytes bytes(std::uint32_t limit = kMaxPayload);
  // As bytes(), without a copy: a view into the payload.
  std::span<const std::uint8_t> bytesView(std::uint32_t limit = kMaxPayload);
  std::string text(std::uint32_t limit = kMaxText);
  cf::Value value();
  // Everything not read yet; the reader is then done.
  cf::Bytes rest();
  std::span<const std::uint8_t> restView();
  bool ok() const { return ok_; }
  // True when every byte was read and nothing failed.
  bool done() const { return ok_ && at_ == p_.size(); }

 private:
  bool take(void* out, std::size_t n);
  std::span<const std::uint8_t> p_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

Header decodeHeader(const std::uint8_t* bytes);

// --- Socket helpers; every wait ends at its deadline ---
using Clock = std::chrono::steady_clock;

// Writes everything; false on an error or at the deadline.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline);
// Reads exactly `size` bytes; false on end of stream, an error or the deadline.
bool readAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline);
// Connects to a Unix stream socket; -1 on failure or at the deadline.
int connectTo(const std::string& path, Clock::time_point deadline);
// The peer's process and user, as the kernel reports them.
bool peerCredentials(int fd, pid_t& pid, uid_t& uid);

}  // namespace ostrel::simaudio::wire
