// Temporary folders and fixture bundles for the desktop tests.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::desktop::testing {

// A fresh folder for one test, removed with its contents when the object goes out of scope. If
// mkdtemp fails, path() is empty and the destructor removes nothing.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvale-desktop-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. canonical()
    // resolves a linked temporary directory, which lets tests compare these paths with resolved
    // ones.
    path_ = mkdtemp(pattern.data()) ? std::filesystem::canonical(pattern).string() : std::string();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream closes at the end of this statement, so the text is written out before
  // chmod and before a caller runs the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so callers may poll for output that does not
  // exist yet.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string infoPlist(const std::string& identifier, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleExecutable</key><string>" + executable + "</string>\n"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n</dict>\n</plist>\n";
}

// <folder>/<name>.app with an Info.plist; the executable is a copy of `program`
// when given.
inline std::string makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                              const std::string& executable, const std::string& program = {}) {
  std::string bundle = folder + "/" + name + ".app";
  writeText(bundle + "/Contents/Info.plist", infoPlist(identifier, executable));
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  if (!program.empty()) {
    std::filesystem::copy_file(program, bundle + "/Contents/MacOS/" + executable,
                               std::filesystem::copy_options::overwrite_existing);
    chmod((bundle + "/Contents/MacOS/" + executable).c_str(), 0755);
  }
  return bundle;
}

// Starts a program as our child; its pid.
inline pid_t startChild(const std::string& path, const std::vector<std::string>& args) {
  // argv points into these strings, so `storage` must be complete before the pointers are taken.
  // The path itself becomes argv[0].
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(path.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // test process; the parent still gets a valid pid.
    _exit(127);
  }
  return pid;
}

// Runs a program to its end; its exit status, or -1.
inline int runChild(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = startChild(path, args);
  int status = 0;
  // Death by a signal also gives -1, since there is no exit status then.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Polls a condition for up to 20 s.
template <typename F>
bool eventually(F condition) {
  // 400 rounds of 50 ms make the 20 s; time spent inside `condition` comes on top.
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace ostrel::desktop::testing
