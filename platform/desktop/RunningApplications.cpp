#include "platform/desktop/RunningApplications.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "platform/system/Proc.h"

namespace ostrel::desktop {
namespace {

constexpr std::size_t kMaxLine = 64;
constexpr int kPeerTimeoutMs = 2000;

std::string socketPathFor(const std::string& folder, int pid) {
  return folder + "/" + std::to_string(pid) + ".sock";
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Reads up to a line feed; false on time-out, end, error or more than kMaxLine bytes.
bool readLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kPeerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[kMaxLine + 1];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = line.find('\n');
    if (end != std::string::npos) {
      if (end > kMaxLine || end + 1 != line.size()) return false;
      line.resize(end);
      return true;
    }
    if (line.size() > kMaxLine) return false;
  }
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool peerCredentials(int fd, ucred& credentials) {
  socklen_t length = sizeof credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials;
}

// The running process's bundle when its executable lies at <X>.app/Contents/MacOS/<exe>.
std::string bundleOfExecutable(const std::string& exe) {
  std::size_t slash = exe.rfind('/');
  constexpr std::string_view kTail = "/Contents/MacOS";
  if (slash == std::string::npos || slash < kTail.size() ||
      exe.compare(slash - kTail.size(), kTail.size(), kTail) != 0)
    return {};
  std::string bundle = exe.substr(0, slash - kTail.size());
  if (bundle.size() <= 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0 || bundle[bundle.size() - 5] == '/')
    return {};
  return bundle;
}

bool isZombie(const std::string& procRoot, int pid) {
  const auto read = fs::readFile(procRoot + "/" + std::to_string(pid) + "/stat", 4096);
  if (!read) return false;
  const std::string& stat = *read;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

class ProcRunningApplications final : public RunningApplications {
 public:
  ProcRunningApplications(std::string procRoot, std::string folder)
      : procRoot_(std::move(procRoot)), folder_(std::move(folder)) {}

  std::vector<RunningApplication> list(const std::string& bundleId) override {
    std::vector<RunningApplication> found;
    if (bundleId.empty()) return found;
    std::map<std::string, bool> matches;  // bundle path -> identifier matches, per scan
    for (int pid : system::processIds(procRoot_)) {
      std::string base = procRoot_ + "/" + std::to_string(pid);
      struct stat st {};
      if (lstat(base.c_str(), &st) != 0 || st.st_uid != getuid()) continue;
      char target[PATH_MAX];
      ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      std::string bundle = bundleOfExecutable(std::string(target, static_cast<std::size_t>(n)));
      if (bundle.empty()) continue;
      auto it = matches.find(bundle);
      if (it == matches.end()) {
        auto opened = foundation::Bundle::atPath(bundle);
        it = matches.emplace(bundle, opened && opened->identifier() == bundleId).first;
      }
      if (it->second) found.push_back({pid, bundle, isZombie(procRoot_, pid)});
    }
    return found;
  }

  bool activate(int pid) override {
    std::string folder = folder_.empty() ? defaultActivationFolder() : folder_;
    sockaddr_un address;
    if (pid <= 0 || folder.empty() || !fillAddress(socketPathFor(folder, pid), address)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ucred peer{};
    std::string answer;
    // The listener must be the process we meant, running as us.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              peerCredentials(fd, peer) && peer.pid == pid && peer.uid == getuid() &&
              sendAll(fd, "activate\n") && readLine(fd, answer) && answer == "ok";
    close(fd);
    return ok;
  }

 private:
  std::string procRoot_;
  std::string folder_;
};

}  // namespace

std::string defaultActivationFolder() {
  std::string base = fs::userTemporaryFolder();
  return base.empty() ? std::string() : base + "/activation";
}

std::shared_ptr<RunningApplications> makeRunningApplications(std::string procRoot, std::string activationFolder) {
  return std::make_shared<ProcRunningApplications>(std::move(procRoot), std::move(activationFolder));
}

struct ActivationListener::Impl {
  std::string path;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  ino_t inode = 0;
  std::thread thread;
  std::function<void()> handler;
  std::shared_ptr<dispatch::Queue> queue;

  ~Impl() {
    if (thread.joinable()) {
      char c = 0;
      ssize_t ignored = write(wake[1], &c, 1);
      (void)ignored;
      thread.join();
    }
    if (listenFd >= 0) {
      // Only our own socket: another instance may have replaced it since.
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) unlink(path.c_str());
      close(listenFd);
    }
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  void serve(int fd) {
    ucred peer{};
    std::string line;
    if (peerCredentials(fd, peer) && peer.uid == getuid() && readLine(fd, line) && line == "activate") {
      if (sendAll(fd, "ok\n")) queue->async(handler);
    }
    close(fd);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd);
      }
    }
  }
};

foundation::Result<std::unique_ptr<ActivationListener>> ActivationListener::start(
    std::function<void()> handler, std::shared_ptr<dispatch::Queue> queue, std::string folder) {
  auto fail = [](std::string why) {
    return foundation::Result<std::unique_ptr<ActivationListener>>::failure(std::move(why));
  };
  if (!handler) return fail("no handler");
  if (folder.empty()) folder = defaultActivationFolder();
  if (folder.empty()) return fail("no private temporary folder");
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + folder + ": " + std::strerror(errno));
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return fail(folder + " is not a private folder of this user");

  auto impl = std::make_unique<Impl>();
  impl->path = socketPathFor(folder, getpid());
  impl->handler = std::move(handler);
  impl->queue = queue ? std::move(queue) : dispatch::Queue::main();
  sockaddr_un address;
  if (!fillAddress(impl->path, address)) return fail("the socket path is too long: " + impl->path);
  if (lstat(impl->path.c_str(), &st) == 0) {
    // A leftover of an earlier process with our pid; anything else stays.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return fail(impl->path + " is in the way");
    if (unlink(impl->path.c_str()) != 0) return fail("cannot remove " + impl->path);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int e = errno;
    close(fd);
    return fail("cannot listen on " + impl->path + ": " + std::strerror(e));
  }
  impl->listenFd = fd;
  if (chmod(impl->path.c_str(), 0600) != 0 || lstat(impl->path.c_str(), &st) != 0 || listen(fd, 8) != 0)
    return fail("cannot listen on " + impl->path + ": " + std::strerror(errno));
  impl->inode = st.st_ino;
  if (pipe2(impl->wake, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the listener thread: ") + e.what());
  }
  return std::unique_ptr<ActivationListener>(new ActivationListener(std::move(impl)));
}

ActivationListener::ActivationListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActivationListener::~ActivationListener() = default;
const std::string& ActivationListener::socketPath() const { return impl_->path; }

}  // namespace ostrel::desktop
