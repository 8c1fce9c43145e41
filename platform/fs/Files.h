// The one file seam: every file call outside platform/ goes through Files, so
// a test double can fail any single call (as root too), and the private-folder,
// no-link and atomic-replace steps are built on it once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
  // open(2) of a path; openat(2) of a name under the folder `dir`.
  virtual int open(const char* path, int flags, mode_t mode = 0);
  virtual int openAt(int dir, const char* name, int flags, mode_t mode);
  // mkostemp(3) with close-on-exec: `pattern` ends in "XXXXXX" and gets the name made.
  virtual int makeTemporary(std::string& pattern);
  // mkdtemp(3): the folder made (mode 0700) and its name in `pattern`; -1 on failure.
  virtual int makeTemporaryFolder(std::string& pattern);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int mkdirAt(int dir, const char* name, mode_t mode);
  virtual int chmod(const char* path, mode_t mode);
  virtual int chown(const char* path, uid_t owner, gid_t group);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int fstat(int fd, struct stat* st);
  // stat(2) follows a link; lstat(2) and statAt (of a name under `dir`) do not.
  virtual int stat(const char* path, struct stat* st);
  virtual int lstat(const char* path, struct stat* st);
  virtual int statAt(int dir, const char* name, struct stat* st);
  virtual ssize_t readLinkAt(int dir, const char* name, char* buffer, std::size_t size);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* buffer, std::size_t size);
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
  virtual int ftruncate(int fd, off_t length);
  virtual int fsync(int fd);
  virtual int flock(int fd, int operation);
  virtual int rename(const char* from, const char* to);
  // Renames only when `to` does not exist (EEXIST otherwise).
  virtual int renameNoReplace(const char* from, const char* to);
  virtual int renameAt(int dir, const char* from, const char* to);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int unlinkAt(int dir, const char* name);
  // Removes the empty folder `name` under `dir` (AT_FDCWD: a path).
  virtual int rmdirAt(int dir, const char* name);
  // realpath(3); empty on failure.
  virtual std::string realPath(const char* path);
  // Calls `visit` with each name in the folder `dir` ("." and ".." too, so a
  // count of entries is the folder's own) until it returns false; `dir` stays open and the caller's. -1 when the folder could
  // not be read to its end (or at all).
  virtual int listAt(int dir, const std::function<bool(const char* name)>& visit);
};

// The calls in use: the system's unless a test installed others.
Files& files();
// Installs `replacement` (null: the system's) and returns the one it replaces.
// Install while no other thread makes file calls.
Files* setFiles(Files* replacement);

// How openPrivateFolder treats the folder.
enum class FolderUse {
  Read,    // only an existing folder; nothing is made or repaired
  Create,  // missing folders on the way are made with mode 0700; existing ones are left as they are
  Claim,   // as Create, and the folder itself is set to mode 0700 first
};

// Whether the folders above the private one may be reached through a link.
enum class LinksAbove {
  Refused,   // every component is opened without following a link
  Followed,  // only the private folder itself must not be a link (a home reached through one)
};

// The one policy for a private folder: `path` (absolute) is walked from "/"
// one folder at a time without following a link, so nothing is ever read or
// made behind one; an empty, "." or ".." component is refused. The folder must
// be owned by `owner` (the effective user unless given) with neither the
// group- nor the other-write bit. Invalid on failure, with errno set: EPERM
// when a component or the folder is refused, ENOENT when missing, ELOOP or
// ENOTDIR for a link, EINVAL for a relative path.
Descriptor openPrivateFolder(const std::string& path, FolderUse use, LinksAbove above = LinksAbove::Refused,
                             std::optional<uid_t> owner = std::nullopt);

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

// Reads `fd` to its end, repeating calls a signal interrupted; false on a read
// error or when more than `maxBytes` arrive (errno EFBIG).
bool readAll(int fd, std::string& contents, std::size_t maxBytes);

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
// The same, or nothing when the folder cannot be read to its end.
std::optional<std::vector<std::string>> listing(const std::string& path);

// Removes `path` and, for a folder, everything in it, never following a link
// (a link is removed, not what it points to). True when nothing is left; a
// missing path counts as removed.
bool removeAll(const std::string& path);

}  // namespace ostrel::fs
