/*
 * Builds path strings from three sources: a process-wide system root, the user's home folder, and
 * the environment. Folder getters join a fixed tail to homeFolder() and pass its empty result on,
 * so a caller sees an unknown home as an empty path. Only makeFolders and userTemporaryFolder
 * touch the disk.
 */
#include "platform/fs/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace ostrel::fs {
namespace {

// Never destroyed: paths are resolved on background queues while the process exits.
std::string& rootStorage() {
  static auto* root = new std::string("/");
  return *root;
}

// An empty folder gives an empty result, not "/" plus the tail, so an unknown home cannot turn
// into a path at the top of the disk.
std::string joined(const std::string& folder, std::string_view tail) {
  if (folder.empty()) return {};
  std::string out = folder;
  if (out.back() != '/') out += '/';
  out += tail;
  return out;
}

}  // namespace

// Trailing slashes go, so systemPath can append directly: "/tmp/x/" becomes "/tmp/x", while "///"
// stops at "/".
void setSystemRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  rootStorage() = root.empty() ? "/" : std::move(root);
}

const std::string& systemRoot() {
  return rootStorage();
}

std::string systemPath(std::string_view absolutePath) {
  const std::string& root = systemRoot();
  if (absolutePath.empty() || absolutePath.front() != '/') return {};
  // Appending to "/" would give "//Applications".
  if (root == "/") return std::string(absolutePath);
  return root + std::string(absolutePath);
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving result null. pw_dir points into
  // buffer, so it is copied out on return.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && pw.pw_dir)
    return pw.pw_dir;
  return {};
}

std::string applicationSupportFolder() {
  return joined(homeFolder(), "Library/Application Support");
}
std::string cachesFolder() {
  return joined(homeFolder(), "Library/Caches");
}
std::string diagnosticReportsFolder() {
  return joined(homeFolder(), "Library/Logs/DiagnosticReports");
}
std::string preferencesFolder() {
  return joined(homeFolder(), "Library/Preferences");
}
std::string downloadsFolder() {
  return joined(homeFolder(), "Downloads");
}

bool makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // For "/a/b" the passes make "/a" and then, with pos at npos, the whole path.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also covers a plain file, so the end result is checked.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string userTemporaryFolder() {
  // $XDG_RUNTIME_DIR is private to the user where a session manager made it;
  // otherwise a folder of our own under the user's caches, never a guessable /tmp name.
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::string base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    base = joined(runtime, "corvale");
  } else {
    std::string caches = cachesFolder();
    if (caches.empty()) return {};
    base = joined(caches, "TemporaryItems");
  }
  std::string parent = base.substr(0, base.rfind('/'));
  if (!makeFolders(parent, 0700)) return {};
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // mkdir accepted an existing entry above. lstat sees a link as itself, and 0750 & 077 = 050 is
  // refused.
  if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return base;
}

}  // namespace ostrel::fs
