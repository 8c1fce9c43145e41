// Temporary system roots with an installed, signed Corvale.app, and running
// the built worker as a process (as root or as another user).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/CodeSignature.h"

namespace ostrel::uninstallworker::testing {

namespace stdfs = std::filesystem;

inline constexpr uid_t kNobody = 65534;

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode changes. The chmod is needed because the umask trims a new file's mode and an existing
  // file keeps its old one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just like an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

inline void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  stdfs::create_directories(stdfs::path(to).parent_path());
  // An existing target is replaced, so a test can swap in another file at the same path.
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
}

// A temporary system root (0755, no link in its path) with the folders the
// worker needs: private/var/tmp and private/var/db.
class SystemRoot {
 public:
  SystemRoot() {
    std::string pattern = "/tmp/corvale-uninstall-XXXXXX";
    // On failure path_ stays empty, which is the destructor's sign that there is nothing to
    // remove.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    // Links are resolved because the worker's copy refuses a link anywhere in a source path. The
    // chmod that follows opens mkdtemp's 0700 folder to the other users that tests run programs
    // as.
    path_ = stdfs::canonical(pattern).string();
    ::chmod(path_.c_str(), 0755);
    stdfs::create_directories(path_ + "/private/var/tmp");
    stdfs::create_directories(path_ + "/private/var/db");
  }
  ~SystemRoot() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    if (!path_.empty()) stdfs::remove_all(path_, ignored);
  }
  // Two copies would each remove the same folder tree.
  SystemRoot(const SystemRoot&) = delete;
  SystemRoot& operator=(const SystemRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  std::string app() const { return path_ + "/Applications/Corvale.app"; }
  std::string worker() const { return app() + "/Contents/Helpers/CorvaleUninstallWorker"; }
  std::string resources() const { return app() + "/Contents/Resources/Uninstaller"; }

  // Corvale.app with the built worker, the shipped resources (sonicount: a
  // small stand-in), `tables` as <code>.lproj/Localizable.strings and the
  // given application executable. Not signed yet.
  void installBundle(const std::map<std::string, std::string>& tables = {},
                     const std::string& appProgram = {}) {
    // The identifier is the one sign() signs with and the one the worker uses to find the stored
    // language.
    writeText(app() + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleExecutable</key><string>Corvale</string>\n"
              "<key>CFBundleIdentifier</key><string>com.quarrytone.corvale</string>\n"
              "</dict>\n</plist>\n");
    copyFile(CORVALE_TEST_WORKER, worker(), 0755);
    const std::string source = CORVALE_TEST_RESOURCES;
    // The preflight script becomes part of the bundle although kStagedFiles does not list it, so
    // the worker does not copy it to the stage. The modes given here let every file pass the check
    // against group and other write access; the staged modes come from kStagedFiles.
    for (const char* file : {"scripts/uninstall_preflight.sh", "scripts/uninstall.sh", "scripts/common.sh",
                             "packaging/scripts/CorvaleDriverPolicy.sh", "build/tools/sonidepth"}) {
      copyFile(source + "/" + file, resources() + "/" + file, 0755);
    }
    writeText(resources() + "/build/tools/sonicount", "#!/bin/sh\nexit 0\n", 0755);
    for (const auto& [code, table] : tables) {
      writeText(app() + "/Contents/Resources/" + code + ".lproj/Localizable.strings", table);
    }
    if (!appProgram.empty()) copyFile(appProgram, app() + "/Contents/MacOS/Corvale", 0755);
  }

  // Signs Corvale.app with the build's development key.
  bool sign() const {
    // Call this after installBundle and after the last intended change to the bundle. The worker
    // compares its copies with the signed digests, so a file altered later no longer matches.
    const auto key = desktop::readSigningKey(CORVALE_TEST_SIGNING_KEY);
    if (!key) {
      ADD_FAILURE() << key.error();
      return false;
    }
    if (const auto done = desktop::signBundle(app(), "com.quarrytone.corvale", desktop::buildTeamId(), &*key); !done) {
      ADD_FAILURE() << done.error();
      return false;
    }
    return true;
  }

  // The transaction folders under private/var/tmp.
  std::vector<std::string> stages() const {
    std::vector<std::string> found;
    // The iterator's order is unspecified, so tests should not rely on positions. An empty result
    // after a run means that no stage was left behind.
    for (const auto& entry : stdfs::directory_iterator(path_ + "/private/var/tmp")) {
      found.push_back(entry.path().string());
    }
    return found;
  }

 private:
  std::string path_;
};

struct ProcessResult {
  // Stays -1 when the run could not be set up. A process killed by SIGKILL, signal 9, gives 137.
  int status = -1;  // exit status, or 128 + signal
  std::string standardError;
};

// Runs program with args and exactly env, as `uid` (with its group as
// 65534's), waiting for it; standard error is captured.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt) {
  // Standard error goes to a file, not a pipe: the child can write any amount while the parent
  // only waits, with no full pipe to block it.
  char errPath[] = "/tmp/corvale-uninstall-stderr-XXXXXX";
  const int errFd = ::mkstemp(errPath);
  ProcessResult result;
  if (errFd < 0) return result;
  // Both pointer arrays are built before the fork, leaving the child little but system calls to
  // make. They point into program, args and env, which outlive the call.
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errFd, 2);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    if (uid) {
      // Groups go first and the user id last, because giving up root also gives up the right to
      // change groups. Setting real, effective and saved ids together leaves no way back to root.
      // A failure here ends the child with 250, a failed exec with 251, so neither looks like one
      // of the worker's own statuses.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
          ::setresuid(*uid, *uid, *uid) != 0) {
        ::_exit(250);
      }
    }
    ::execve(program.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    ::_exit(251);
  }
  int status = 0;
  // Repeats the wait when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Opening the file again by path starts at its beginning, whereas errFd shares its offset with
  // the child's writes.
  result.standardError = readText(errPath);
  ::close(errFd);
  ::unlink(errPath);
  return result;
}

// The sanitizer settings of the test run, handed on to the programs.
inline std::vector<std::string> baseEnvironment() {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Variables that are not set are left out instead of being passed as empty. Nothing else from
    // the test's own environment reaches the program.
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body or
// SetUp; inside a helper it would leave only the helper.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-owned files and other users"

}  // namespace ostrel::uninstallworker::testing
