// A session bus for tests: a unix socket that takes clients and answers the
// start of their handshake as told, or a listener that takes nobody (a
// stopped daemon: the system queues the connection and nothing answers).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::ui::testing {

class FakeSessionBus {
 public:
  enum class Reply {
    Never,     // never takes a connection
    Silent,    // takes connections and reads, never answers
    Ok,        // OK to AUTH, then carries the handshake on to BEGIN
    Rejected,  // REJECTED to AUTH
    HangUp,    // closes each connection when it comes
  };

  explicit FakeSessionBus(Reply reply, bool abstract = false, int backlog = 16) : reply_(reply) {
    static std::atomic<int> serial{0};
    name_ = std::string(abstract ? "corvale-test-bus-" : "/tmp/corvale-test-bus-") + std::to_string(::getpid()) +
            "-" + std::to_string(serial++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, name_.data(), name_.size());
    if (!abstract) ::unlink(name_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name_.size())) == 0 &&
                 ::listen(listener_, backlog) == 0;
    address_ = std::string(abstract ? "unix:abstract=" : "unix:path=") + name_;
    if (reply_ != Reply::Never && ::pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { serve(); });
  }

  ~FakeSessionBus() {
    if (thread_.joinable()) {
      while (::write(stop_[1], "x", 1) < 0 && errno == EINTR) {
      }
      thread_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    ::close(listener_);
    if (name_.front() == '/') ::unlink(name_.c_str());
  }

  FakeSessionBus(const FakeSessionBus&) = delete;
  FakeSessionBus& operator=(const FakeSessionBus&) = delete;

  bool listening() const { return listening_; }
  // As DBUS_SESSION_BUS_ADDRESS gives it.
  const std::string& address() const { return address_; }
  // The path, or the abstract name.
  const std::string& name() const { return name_; }
  // Each connection's first line, its line end included.
  std::vector<std::string> openings() const {
    std::lock_guard lock(mutex_);
    return openings_;
  }
  // Connections whose client went on to BEGIN, that is used the bus.
  int begins() const {
    std::lock_guard lock(mutex_);
    return begins_;
  }

 private:
  void serve() {
    std::map<int, std::string> clients;  // descriptor -> bytes short of a line end
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& client : clients) fds.push_back({client.first, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && reply_ == Reply::HangUp) {
          ::close(fd);
        } else if (fd >= 0) {
          clients[fd];
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const int fd = fds[i].fd;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        std::string& pending = clients[fd];
        if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || !answerLines(fd, pending)) {
          ::close(fd);
          clients.erase(fd);
        }
      }
    }
    for (const auto& client : clients) ::close(client.first);
  }

  // Answers each whole line in `pending`; false when the connection ends.
  bool answerLines(int fd, std::string& pending) {
    for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
      const std::string line = pending.substr(0, end + 2);
      pending.erase(0, end + 2);
      std::string answer;
      if (line.starts_with(std::string("\0AUTH", 5))) {
        std::lock_guard lock(mutex_);
        openings_.push_back(line);
        if (reply_ == Reply::Silent) continue;
        answer = reply_ == Reply::Ok ? "OK 0123456789abcdef0123456789abcdef\r\n" : "REJECTED EXTERNAL\r\n";
      } else if (line.starts_with("BEGIN")) {
        std::lock_guard lock(mutex_);
        ++begins_;
        return false;  // no bus behind it: the client's first message finds it gone
      } else {
        answer = "ERROR\r\n";
      }
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return false;
    }
    return true;
  }

  Reply reply_;
  std::string name_;
  std::string address_;
  int listener_ = -1;
  bool listening_ = false;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> openings_;
  int begins_ = 0;
};

}  // namespace ostrel::ui::testing
