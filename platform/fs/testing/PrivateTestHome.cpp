// Linked into every test program: from before main until exit the program runs
// on a home of its own, so no test reads or writes the files of whoever runs
// it, whatever HOME it is given. The XDG folders follow the private home and
// the runtime folder (the user's temporary items, Qt's sockets) sits beside it.
// A test program started by another one (a death test, a second run of
// itself) keeps the environment its parent gave it, which the parent's own
// start-up made private: CORVALE_PRIVATE_TEST_HOME says so.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kMarker = "CORVALE_PRIVATE_TEST_HOME";

class PrivateTestHome {
 public:
  PrivateTestHome() {
    if (const char* given = ::getenv(kMarker); given && *given) return;
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    std::string pattern = (temp / "corvale-testhome-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      root_ = pattern;
      owner_ = ::getpid();
    }
    // Without a folder of its own the program gets a home nothing can be written to.
    const std::string home = root_.empty() ? "/nonexistent/corvale-test-home" : root_ + "/home";
    const std::string runtime = root_.empty() ? "/nonexistent/corvale-test-run" : root_ + "/run";
    if (!root_.empty() && (::mkdir(home.c_str(), 0700) != 0 || ::mkdir(runtime.c_str(), 0700) != 0))
      ::perror("private test home");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
      ::unsetenv(name);
    ::setenv(kMarker, root_.empty() ? "none" : root_.c_str(), 1);
  }

  ~PrivateTestHome() {
    // A forked child that exits normally leaves its parent's folder alone.
    if (root_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  PrivateTestHome(const PrivateTestHome&) = delete;
  PrivateTestHome& operator=(const PrivateTestHome&) = delete;

 private:
  std::string root_;
  pid_t owner_ = 0;
};

// First constructed, last destroyed: whatever other objects read at start-up
// or write at exit (saved defaults, Qt's settings) already meets this home.
__attribute__((init_priority(101))) PrivateTestHome gPrivateTestHome;

}  // namespace
