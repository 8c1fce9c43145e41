#include "platform/ui/SessionBus.h"

#include <QDBusConnection>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/ui/Internal.h"

namespace ostrel::ui {
namespace {

constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
// Where Qt is sent while it makes its session connection: nothing listens
// there, so the connection fails at once.
constexpr const char* kNoBus = "unix:path=/nonexistent/corvale-session-bus";
// The longest single wait, so that a clock moved meanwhile is seen soon.
constexpr std::uint64_t kPollSliceMs = 50;
// A bus that sends this much without ending a line is talking, not stuck.
constexpr std::size_t kMaxReply = 1024;

struct SocketName {
  std::string name;
  bool abstract = false;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A value of an address with its %XX escapes undone; nullopt when malformed.
std::optional<std::string> unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hexDigit(value[i + 1]), low = hexDigit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The socket a `unix:` entry names with path= or abstract=; nullopt for
// any other entry.
std::optional<SocketName> unixSocketOf(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (!entry.starts_with(kUnix)) return std::nullopt;
  std::string_view rest = entry.substr(kUnix.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") continue;
    auto value = unescaped(pair.substr(equals + 1));
    if (!value || value->empty()) return std::nullopt;
    return SocketName{std::move(*value), key == "abstract"};
  }
  return std::nullopt;
}

enum class Reach { Connected, Full, Failed };

// Connects without waiting. Full: the listener's queue is full, so a client
// that waits for room would wait on a daemon that takes nobody.
int connectTo(const SocketName& socketName, Reach& reach) {
  reach = Reach::Failed;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = socketName.abstract ? 1 : 0;  // the abstract name follows a NUL
  if (offset + socketName.name.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + offset, socketName.name.data(), socketName.name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socketName.name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    reach = Reach::Connected;
    return fd;
  }
  if (errno == EAGAIN) reach = Reach::Full;
  ::close(fd);
  return -1;
}

// The opening of a client's handshake: a NUL byte, then AUTH EXTERNAL with
// the user id's decimal digits in hex.
std::string authOpening() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string opening("\0AUTH EXTERNAL ", 15);
  for (const char digit : std::to_string(::getuid())) {
    opening += kHex[static_cast<unsigned char>(digit) >> 4];
    opening += kHex[static_cast<unsigned char>(digit) & 0xf];
  }
  return opening + "\r\n";
}

// True when the bus says nothing to the opening of the handshake by
// `deadlineMs`. A line of any kind, or the bus hanging up, is an answer: a
// client goes on or fails at once.
bool silentUntil(int fd, std::uint64_t deadlineMs, const dispatch::Clock& clock) {
  const std::string opening = authOpening();
  if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size())) {
    return false;
  }
  std::string reply;
  for (;;) {
    const std::uint64_t now = clock.nowMs();
    if (now >= deadlineMs) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(deadlineMs - now, kPollSliceMs)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find("\r\n") != std::string::npos || reply.size() > kMaxReply) return false;
  }
}

}  // namespace

bool sessionBusHangs(const std::string& address, std::chrono::milliseconds bound, const dispatch::Clock& clock) {
  const std::uint64_t deadlineMs = clock.nowMs() + static_cast<std::uint64_t>(std::max<std::int64_t>(bound.count(), 0));
  std::string_view rest = address;
  // A client takes the entries in turn and keeps the first that connects.
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view entry = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    if (entry.empty()) continue;
    const auto socketName = unixSocketOf(entry);
    if (!socketName) return false;
    Reach reach = Reach::Failed;
    const int fd = connectTo(*socketName, reach);
    if (reach == Reach::Full) return true;
    if (reach != Reach::Connected) continue;
    const bool silent = silentUntil(fd, deadlineMs, clock);
    ::close(fd);
    return silent;
  }
  return false;
}

void avoidHungSessionBus(const dispatch::Clock& clock) {
  const char* address = std::getenv(kAddressVariable);
  if (!address || !*address) return;
  const std::string original = address;
  if (!sessionBusHangs(original, kSessionBusAnswerBound, clock)) return;
  logLine("the session bus (" + original + ") does not answer; going on without it");
  ::setenv(kAddressVariable, kNoBus, 1);
  // The bus library reads the address on its first connection and Qt keeps
  // its session connection, a failed one too, for the process's life: the
  // tray and accessibility look-ups then fail at once.
  (void)QDBusConnection::sessionBus();
  ::setenv(kAddressVariable, original.c_str(), 1);
}

}  // namespace ostrel::ui
