/*
 * Builds and parses the messages exchanged over a local stream socket, and moves their bytes with
 * a deadline. A Writer collects fields in a payload and finish puts a header of type, payload
 * length and id before it; the receiver decodes the header, then takes the fields with a Reader in
 * the order they were written. Numbers are in the machine's own byte order, which suits two
 * processes on one host. A Reader that fails once stays failed, so a caller can read several
 * fields and check once at the end.
 */
#include "platform/simaudio/Protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cf/PropertyList.h"

namespace ostrel::simaudio::wire {

namespace {

template <class T>
void append(cf::Bytes& out, T v) {
  // Copied with memcpy because the position need not be aligned for T: a u32 after a single u8
  // starts at offset 1.
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// Gives poll a timeout from 0 to 60,000 ms. Fractions are cut off, so 0.4 ms left gives 0.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : int(left);
}

// Waits for the socket to become ready; false at the deadline or on an error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // Worked out afresh on each round, so interruptions do not extend the wait. A deadline 90 s
    // away takes a poll of 60 s and then one of about 30 s. One already past still gets a single
    // poll, so a ready socket is not missed.
    const int ms = remainingMs(deadline);
    const int n = ::poll(&p, 1, ms);
    // An error or hang-up also counts as ready; the caller's next socket call reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

// A finished writer's buffer, for the thread's next one.
thread_local cf::Bytes tSpare;

}  // namespace

// Takes over the thread's spare buffer, keeping its capacity but not its contents. A second Writer
// alive at the same time finds the spare empty and allocates its own.
Writer::Writer() : payload_(std::move(tSpare)) {
  tSpare = cf::Bytes();
  payload_.clear();
}

// Keeps the larger of the two buffers, so a small nested Writer does not displace a big one.
Writer::~Writer() {
  if (payload_.capacity() > tSpare.capacity()) {
    payload_.clear();
    tSpare = std::move(payload_);
  }
}

Writer& Writer::u8(std::uint8_t v) {
  payload_.push_back(v);
  return *this;
}
Writer& Writer::u32(std::uint32_t v) {
  append(payload_, v);
  return *this;
}
Writer& Writer::i32(std::int32_t v) {
  append(payload_, v);
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  append(payload_, v);
  return *this;
}
Writer& Writer::f64(double v) {
  append(payload_, v);
  return *this;
}
Writer& Writer::address(const PropertyAddress& a) {
  return u32(a.selector).u32(a.scope).u32(a.element);
}
// A 32-bit length comes before the bytes, so three bytes take seven in the payload.
Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  u32(std::uint32_t(b.size()));
  payload_.insert(payload_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::text(std::string_view s) {
  return bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Appends the other's fields with no length, so they read as if written here. nested adds the
// length, so that a reader can take them as one block.
Writer& Writer::fields(const Writer& other) {
  payload_.insert(payload_.end(), other.payload_.begin(), other.payload_.end());
  return *this;
}

Writer& Writer::nested(const Writer& other) {
  return bytes(other.payload_);
}

// Tag 0 is null; tag 1 is followed by a binary property list with its length. The list is made
// before the tag is written, so a value that cannot be converted returns false and leaves the
// payload unchanged.
bool Writer::value(const cf::Value& v) {
  if (v.is(cf::Type::Null)) {
    u8(0);
    return true;
  }
  const std::optional<cf::Bytes> plist = cf::plist::writeBinary(v);
  if (!plist) return false;
  u8(1);
  bytes(*plist);
  return true;
}

// The length in the header covers the payload alone. A payload above kMaxPayload gives no message.
std::optional<cf::Bytes> Writer::finish(Type type, std::uint32_t id) const {
  if (payload_.size() > kMaxPayload) return std::nullopt;
  cf::Bytes out;
  out.reserve(kHeaderSize + payload_.size());
  append(out, std::uint32_t(type));
  append(out, std::uint32_t(payload_.size()));
  append(out, id);
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

// Builds the same message as finish but reuses the capacity of out. It is cleared first, so a
// refused message leaves it empty rather than holding the last one.
bool Writer::finishInto(Type type, std::uint32_t id, cf::Bytes& out) const {
  out.clear();
  if (payload_.size() > kMaxPayload) return false;
  out.reserve(kHeaderSize + payload_.size());
  append(out, std::uint32_t(type));
  append(out, std::uint32_t(payload_.size()));
  append(out, id);
  out.insert(out.end(), payload_.begin(), payload_.end());
  return true;
}

bool Reader::take(void* out, std::size_t n) {
  // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could. With 10 bytes
  // and at_ at 8, a u32 finds 2 left, fails and yields 0, as do the number reads after it.
  if (!ok_ || p_.size() - at_ < n) {
    ok_ = false;
    return false;
  }
  if (n > 0) std::memcpy(out, p_.data() + at_, n);
  at_ += n;
  return true;
}

std::uint8_t Reader::u8() {
  std::uint8_t v = 0;
  take(&v, 1);
  return v;
}
std::uint32_t Reader::u32() {
  std::uint32_t v = 0;
  take(&v, 4);
  return v;
}
std::uint64_t Reader::u64() {
  std::uint64_t v = 0;
  take(&v, 8);
  return v;
}
double Reader::f64() {
  double v = 0;
  take(&v, 8);
  return v;
}
cf::Bytes Reader::rest() {
  const std::span<const std::uint8_t> view = restView();
  return cf::Bytes(view.begin(), view.end());
}

// The view points into the reader's input and is valid only as long as those bytes are; rest makes
// a copy.
std::span<const std::uint8_t> Reader::restView() {
  if (!ok_) return {};
  const std::span<const std::uint8_t> out = p_.subspan(at_);
  at_ = p_.size();
  return out;
}

PropertyAddress Reader::address() {
  PropertyAddress a;
  a.selector = u32();
  a.scope = u32();
  a.element = u32();
  return a;
}

cf::Bytes Reader::bytes(std::uint32_t limit) {
  const std::span<const std::uint8_t> view = bytesView(limit);
  return cf::Bytes(view.begin(), view.end());
}

std::span<const std::uint8_t> Reader::bytesView(std::uint32_t limit) {
  const std::uint32_t n = u32();
  // The length comes from the message, so it is held against both the limit and the bytes left
  // before it is used.
  if (!ok_ || n > limit || p_.size() - at_ < n) {
    ok_ = false;
    return {};
  }
  const std::span<const std::uint8_t> out = p_.subspan(at_, n);
  at_ += n;
  return out;
}

std::string Reader::text(std::uint32_t limit) {
  const cf::Bytes b = bytes(limit);
  return std::string(b.begin(), b.end());
}

// An empty value means either a null that was sent or a failed read; only the reader's state tells
// them apart. An unknown tag or an unreadable list marks the reader as failed.
cf::Value Reader::value() {
  const std::uint8_t tag = u8();
  if (!ok_) return {};
  if (tag == 0) return {};
  if (tag != 1) {
    ok_ = false;
    return {};
  }
  const cf::Bytes plist = bytes();
  if (!ok_) return {};
  cf::plist::Limits limits;
  limits.maxDepth = 64;
  auto v = cf::plist::readBinary(plist, limits);
  if (!v) {
    ok_ = false;
    return {};
  }
  return std::move(*v);
}

// Needs 12 readable bytes, laid out as finish writes them; they may be unaligned.
Header decodeHeader(const std::uint8_t* bytes) {
  Header h;
  std::memcpy(&h.type, bytes, 4);
  std::memcpy(&h.length, bytes + 4, 4);
  std::memcpy(&h.id, bytes + 8, 4);
  return h;
}

// False can mean that part of the data was sent, after which the stream is no longer at a message
// boundary.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps a
    // blocking socket from outlasting the deadline, as waiting is left to waitFor.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Succeeds only with exactly size bytes; a stream that ends earlier gives false even if some
// arrived. Size 0 succeeds without touching the socket.
bool readAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n == 0) return false;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Returns a non-blocking, close-on-exec socket that the caller must close, or -1.
int connectTo(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the cleared address supplies.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS) {
    int error = 0;
    socklen_t len = sizeof(error);
    // Becoming writable only says that the attempt has ended; SO_ERROR says whether it succeeded.
    if (waitFor(fd, POLLOUT, deadline) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
      rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel supplies these, not the peer's messages. pid and uid are set only on success.
bool peerCredentials(int fd, pid_t& pid, uid_t& uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return false;
  pid = cred.pid;
  uid = cred.uid;
  return true;
}

}  // namespace ostrel::simaudio::wire
