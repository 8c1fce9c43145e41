// The file calls the system folders make (settings journal, support history,
// crash scan): one interface, so a test double can fail any single call, and
// the private-folder and atomic-replace steps built on it once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/Descriptor.h"

namespace ostrel::fs {

// The calls; each default is the system's own, returning -1 and setting errno on failure.
class Files {
 public:
  virtual ~Files() = default;
  // Creates a folder and its missing parents, new ones with `mode`.
  virtual bool makeFolders(const std::string& path, mode_t mode);
  // open(2) of an absolute path; openat(2) of a name under the folder `dir`.
  virtual int open(const char* path, int flags);
  virtual int openAt(int dir, const char* name, int flags, mode_t mode);
  virtual int mkdirAt(int dir, const char* name, mode_t mode);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fstat(int fd, struct stat* st);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* buffer, std::size_t size);
  virtual int ftruncate(int fd, off_t length);
  virtual int fsync(int fd);
  virtual int renameAt(int dir, const char* from, const char* to);
  virtual int unlinkAt(int dir, const char* name);
};

// The calls in use: the system's unless a test installed others.
Files& files();
// Installs `replacement` (null: the system's) and returns the one it replaces.
// Install while no other thread makes file calls.
Files* setFiles(Files* replacement);

// Opens a folder for use as a private one: without following a link, a folder
// owned by this user that nobody else may write. With `create` it is made
// (with its parents) when missing and set to 0700. Invalid, with errno set
// (EPERM when it is not private), on failure.
Descriptor openPrivateFolder(const std::string& path, bool create);

// Opens `path` under the folder `dir` (an absolute path: under "/") without
// following a link in any of its components: each folder on the way is opened
// from the one before with O_NOFOLLOW, the last component with `flags` and
// O_NOFOLLOW. Invalid, with errno set, on failure (ELOOP or ENOTDIR for a link).
Descriptor openWithoutLinks(int dir, const std::string& path, int flags);

// Closes `file` now; false when the close reported an error (a write lost).
bool close(Descriptor& file);

// Writes all of `text`, repeating calls a signal interrupted; false on a
// failed or empty write.
bool writeAll(int fd, std::string_view text);

// Replaces `name` under the folder `dir` atomically: a new file `temporary`
// (mode 0600, never an existing one), written, synced, renamed over `name`,
// then the folder synced. A failed step removes the temporary file.
bool replaceAt(int dir, const std::string& name, const std::string& temporary,
               std::string_view text);

// Reads at most `maxBytes` of `name` under `dir` without following a link or
// waiting on a FIFO; the file's status comes back in `st`. False with errno set
// on failure; a file larger than `maxBytes` fails with EFBIG.
bool readAt(int dir, const char* name, std::string& contents, std::size_t maxBytes,
            struct stat& st);

// What tells one version of a file (or folder) from another without reading
// it: identity, size, times, mode, owner and links. Equal stamps: unchanged.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint64_t links = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of `path` itself (a link is not followed); exists false when absent.
FileStamp stampOf(const std::string& path);

// The names in a folder, without "." and ".."; empty when it cannot be read.
std::vector<std::string> list(const std::string& path);

}  // namespace ostrel::fs
