#include "platform/desktop/Opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::desktop {
namespace {

// Records sent from the children over the close-on-exec pipe.
struct Record {
  char tag;  // 'P': the new process id, 'E': an errno value
  int value;
};

void report(int fd, char tag, int value) {
  Record r{tag, value};
  ssize_t ignored = write(fd, &r, sizeof r);
  (void)ignored;
}

// Runs in the grandchild: only async-signal-safe calls from here on.
[[noreturn]] void execDetached(int pipeFd, const char* path, char* const* argv) {
  if (setsid() < 0) {
    report(pipeFd, 'E', errno);
    _exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    report(pipeFd, 'E', errno);
    _exit(127);
  }
  if (null > 2) close(null);
  if (pipeFd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(pipeFd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(pipeFd + 1), ~0u, 0u);
  execv(path, argv);
  report(pipeFd, 'E', errno);
  _exit(127);
}

OpenResult spawn(const std::string& path, const std::vector<std::string>& args) {
  OpenResult result;
  if (path.empty()) {
    result.error = "no program to start";
    return result;
  }
  for (const std::string& s : args)
    if (s.find('\0') != std::string::npos) {
      result.error = "an argument holds a NUL byte";
      return result;
    }
  if (path.find('\0') != std::string::npos) {
    result.error = "the path holds a NUL byte";
    return result;
  }
  // Everything the children need is made before fork: they must not allocate.
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Above the standard descriptors, which the grandchild points at /dev/null.
  int writeFd = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
  close(fds[1]);
  if (writeFd < 0) {
    close(fds[0]);
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(fds[0]);
    close(writeFd);
    result.error = std::string("fork: ") + std::strerror(e);
    return result;
  }
  if (child == 0) {
    // The middle process exits at once, so the program is never our zombie.
    close(fds[0]);
    pid_t grandchild = fork();
    if (grandchild == 0) execDetached(writeFd, path.c_str(), argv.data());
    if (grandchild < 0)
      report(writeFd, 'E', errno);
    else
      report(writeFd, 'P', grandchild);
    _exit(0);
  }
  close(writeFd);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int pid = 0, error = 0;
  Record r;
  std::size_t have = 0;
  for (;;) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof r) continue;
    have = 0;
    if (r.tag == 'P') pid = r.value;
    if (r.tag == 'E') error = r.value;
  }
  close(fds[0]);
  if (error != 0 || pid <= 0) {
    result.error = path + ": " + std::strerror(error != 0 ? error : ECHILD);
    return result;
  }
  result.status = OpenResult::Opened;
  result.pid = pid;
  return result;
}

// The program's path found through PATH when it names no folder.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

OpenResult openBundle(const std::string& bundlePath) {
  auto bundle = foundation::Bundle::atPath(bundlePath);
  if (!bundle) return {OpenResult::Failed, 0, bundlePath + " is not a bundle"};
  std::string exe = bundle->executablePath();
  if (exe.empty()) return {OpenResult::Failed, 0, bundlePath + " names no executable"};
  if (access(exe.c_str(), X_OK) != 0) return {OpenResult::Failed, 0, exe + ": " + std::strerror(errno)};
  return spawn(exe, {});
}

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(std::string xdgOpen) : xdgOpen_(std::move(xdgOpen)) {}

  void openApplication(const std::string& bundlePath,
                       std::function<void(OpenResult)> completion) override {
    auto work = [bundlePath, completion] {
      OpenResult r = openBundle(bundlePath);
      if (completion) completion(std::move(r));
    };
    if (!dispatch::Queue::global(dispatch::Priority::UserInitiated)->async(work))
      if (completion) completion({OpenResult::Failed, 0, "out of memory"});
  }

  OpenResult spawnDetached(const std::string& path, const std::vector<std::string>& args) override {
    return spawn(path, args);
  }

  OpenResult openURL(const std::string& url) override {
    if (!isOpenableURL(url)) return {OpenResult::Failed, 0, "only https, mailto and file URLs are opened"};
    std::string program = findProgram(xdgOpen_);
    if (program.empty()) return {OpenResult::Failed, 0, xdgOpen_ + " is not installed"};
    return spawn(program, {url});
  }

 private:
  std::string xdgOpen_;
};

}  // namespace

OpenResult Opener::openApplicationAndWait(const std::string& bundlePath, std::chrono::milliseconds timeout) {
  struct Shared {
    dispatch::Semaphore done;
    std::mutex lock;
    OpenResult result;
  };
  auto shared = std::make_shared<Shared>();
  openApplication(bundlePath, [shared](OpenResult r) {
    {
      std::lock_guard guard(shared->lock);
      shared->result = std::move(r);
    }
    shared->done.signal();
  });
  if (!shared->done.waitFor(timeout)) return {OpenResult::TimedOut, 0, "the application did not start in time"};
  std::lock_guard guard(shared->lock);
  return shared->result;
}

bool isOpenableURL(const std::string& url) {
  auto hasScheme = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (!hasScheme("https:") && !hasScheme("mailto:") && !hasScheme("file:")) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::shared_ptr<Opener> makeOpener(std::string xdgOpen) {
  return std::make_shared<SystemOpener>(std::move(xdgOpen));
}

}  // namespace ostrel::desktop
