/*
 * Passes file calls on to the system, and builds on them folder walks, whole reads and writes,
 * atomic replacement and recursive removal. The free functions get their calls from files(), which
 * gives the instance installed by setFiles or else one shared system instance; that pointer is the
 * state they have in common. The walks hold a folder open and open the next name relative to it,
 * so a folder renamed or swapped meanwhile cannot redirect a step already taken. Reasons for
 * failure travel in errno, so cleanup that could overwrite it saves and restores it.
 */
#include "platform/fs/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/fs/Paths.h"

namespace ostrel::fs {

namespace {

// Never destroyed: background queues still make file calls while the process exits.
Files& systemFiles() {
  static auto* calls = new Files();
  return *calls;
}

// Null while the system's calls are in use.
std::atomic<Files*> gFiles{nullptr};

// The names in the open folder `dir` but "." and ".."; false when it could not
// be read to its end.
bool namesAt(int dir, std::vector<std::string>& names) {
  // The visitor always asks for more, so 0 here means the end was reached. After a read error the
  // names found so far stay in `names`.
  return files().listAt(dir, [&names](const char* name) {
    if (std::string_view(name) != "." && std::string_view(name) != "..") names.emplace_back(name);
    return true;
  }) == 0;
}

// Empties the open folder `dir`; each entry is looked at without following a
// link, and a folder is opened from `dir` with O_NOFOLLOW, so nothing outside
// is touched even when an entry is swapped for a link meanwhile.
bool removeContentsAt(int dir) {
  // The names are gathered before anything is removed, because reading a folder while its entries
  // disappear gives no dependable listing.
  std::vector<std::string> names;
  bool ok = namesAt(dir, names);
  for (const std::string& name : names) {
    struct stat st {};
    if (files().statAt(dir, name.c_str(), &st) != 0) {
      // An entry that has vanished since the listing is what was wanted; any other error is
      // remembered while the remaining entries are still tried.
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const Descriptor folder(
          files().openAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      // Each level of nesting keeps one more descriptor open until its contents are done.
      if (!folder.valid() || !removeContentsAt(folder.get())) ok = false;
      if (files().rmdirAt(dir, name.c_str()) != 0 && errno != ENOENT) ok = false;
    } else if (files().unlinkAt(dir, name.c_str()) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool Files::makeFolders(const std::string& path, mode_t mode) {
  // The qualifier picks the free function; without it the member would call itself.
  return fs::makeFolders(path, mode);
}
int Files::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int Files::openAt(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
int Files::makeTemporary(std::string& pattern) {
  // The system writes the chosen name over the X's in the string's own buffer, so the length stays
  // the same.
  return ::mkostemp(pattern.data(), O_CLOEXEC);
}
int Files::makeTemporaryFolder(std::string& pattern) {
  return ::mkdtemp(pattern.data()) != nullptr ? 0 : -1;
}
int Files::mkdir(const char* path, mode_t mode) {
  return ::mkdir(path, mode);
}
int Files::mkdirAt(int dir, const char* name, mode_t mode) {
  return ::mkdirat(dir, name, mode);
}
int Files::chmod(const char* path, mode_t mode) {
  return ::chmod(path, mode);
}
int Files::chown(const char* path, uid_t owner, gid_t group) {
  return ::chown(path, owner, group);
}
int Files::fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int Files::fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}
int Files::fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
int Files::stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}
int Files::lstat(const char* path, struct stat* st) {
  return ::lstat(path, st);
}
int Files::statAt(int dir, const char* name, struct stat* st) {
  return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
}
ssize_t Files::readLinkAt(int dir, const char* name, char* buffer, std::size_t size) {
  // The target comes back without a terminating null: the count is its length, and a count equal
  // to `size` may mean it was cut short.
  return ::readlinkat(dir, name, buffer, size);
}
ssize_t Files::read(int fd, void* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}
ssize_t Files::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset);
}
ssize_t Files::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
ssize_t Files::pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}
int Files::ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
int Files::fsync(int fd) {
  return ::fsync(fd);
}
int Files::flock(int fd, int operation) {
  return ::flock(fd, operation);
}
int Files::rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int Files::renameNoReplace(const char* from, const char* to) {
  // The check and the rename are one step in the kernel, so no other process can create `to` in
  // between. A file system without support for the flag fails with EINVAL.
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Files::renameAt(int dir, const char* from, const char* to) {
  return ::renameat(dir, from, dir, to);
}
int Files::link(const char* from, const char* to) {
  return ::link(from, to);
}
int Files::unlink(const char* path) {
  return ::unlink(path);
}
int Files::unlinkAt(int dir, const char* name) {
  // With no flag, unlinkat refuses a folder; rmdirAt passes AT_REMOVEDIR and so takes nothing
  // else.
  return ::unlinkat(dir, name, 0);
}
int Files::rmdirAt(int dir, const char* name) {
  return ::unlinkat(dir, name, AT_REMOVEDIR);
}
std::string Files::realPath(const char* path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free below.
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return {};
  std::string out = resolved;
  std::free(resolved);
  return out;
}
int Files::listAt(int dir, const std::function<bool(const char* name)>& visit) {
  // The stream closes its own copy, so `dir` stays the caller's.
  const int copy = ::dup(dir);
  if (copy < 0) return -1;
  // On success the stream owns `copy` and closedir closes it; on failure it is still ours to
  // close.
  DIR* folder = ::fdopendir(copy);
  if (folder == nullptr) {
    ::close(copy);
    return -1;
  }
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    // A stop asked for by the visitor is no failure: the result stays 0.
    if (!visit(entry->d_name)) break;
  }
  const int saved = errno;
  ::closedir(folder);
  errno = saved;
  return result;
}

Files& files() {
  // Acquire pairs with the release in setFiles, so a thread that sees the new pointer also sees
  // the object built behind it. The object stays the installer's and must outlive its use.
  Files* installed = gFiles.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : systemFiles();
}

Files* setFiles(Files* replacement) {
  // The system's instance is stored as null, so passing back the pointer an earlier call returned
  // restores that state exactly.
  if (replacement == &systemFiles()) replacement = nullptr;
  Files* previous = gFiles.exchange(replacement, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &systemFiles();
}

Descriptor openPrivateFolder(const std::string& path, FolderUse use, LinksAbove above,
                             std::optional<uid_t> expectedOwner) {
  // The effective user, not the real one, is the default, since the kernel gives new folders to
  // the effective user.
  const uid_t owner = expectedOwner.value_or(::geteuid());
  Files& calls = files();
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return Descriptor();
  }
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Descriptor folder(calls.open("/", kFolderFlags));
  if (!folder.valid()) return folder;
  // Each round makes (unless only reading), opens and steps into one component. "/a/b" and "/a/b/"
  // both visit "a" then "b", while "/a//b" yields an empty name and is refused. For "/" the loop
  // does not run and the root itself is judged below.
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") {
      errno = EPERM;
      return Descriptor();
    }
    // EEXIST says only that something has the name; the open below decides whether it is a folder
    // that may be entered.
    if (use != FolderUse::Read && calls.mkdirAt(folder.get(), name.c_str(), 0700) != 0 &&
        errno != EEXIST)
      return Descriptor();
    // Also true before a single trailing slash: in "/a/b/" the name "b" ends at 4, and 4 + 1
    // reaches the size 5. The private folder is thus opened with O_NOFOLLOW even where links above
    // it are allowed.
    const bool last = end + 1 >= path.size();
    const int flags = last || above == LinksAbove::Refused ? kFolderFlags : kFolderFlags & ~O_NOFOLLOW;
    Descriptor inner(calls.openAt(folder.get(), name.c_str(), flags, 0));
    if (!inner.valid()) return inner;
    // The move closes the parent, which had to stay open until the child was opened from it.
    folder = std::move(inner);
    start = end + 1;
  }
  struct stat st {};
  // Claim sets the mode before fstat, so a folder with loose write bits is repaired and then
  // passes the test. Working on the open descriptor means the folder checked is the one returned.
  // A failure of any of these steps is reported as EPERM.
  const bool ok = (use != FolderUse::Claim || calls.fchmod(folder.get(), 0700) == 0) &&
                  calls.fstat(folder.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!ok) {
    folder.reset();
    errno = EPERM;
  }
  return folder;
}

Descriptor openWithoutLinks(int dir, const std::string& path, int flags) {
  Files& calls = files();
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Descriptor folder;
  // A borrowed number: `folder` owns only what is opened here, so the caller's `dir` is not
  // closed.
  int at = dir;
  std::size_t start = 0;
  if (path.starts_with('/')) {
    folder.reset(calls.open("/", kFolderFlags));
    if (!folder.valid()) return folder;
    at = folder.get();
    start = path.find_first_not_of('/');
  }
  // Reached for an empty path or one made only of slashes, which name nothing to open.
  if (start == std::string::npos || start >= path.size()) {
    errno = EINVAL;
    return Descriptor();
  }
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Skips repeated slashes, so "a//b" walks "a" then "b". With nothing after the slash, as in
    // "b/", "b" counts as the last component and is opened with the caller's flags.
    const std::size_t next = slash == std::string::npos ? slash : path.find_first_not_of('/', slash);
    if (next == std::string::npos) return Descriptor(calls.openAt(at, name.c_str(), flags | O_NOFOLLOW, 0));
    Descriptor inner(calls.openAt(at, name.c_str(), kFolderFlags, 0));
    if (!inner.valid()) return inner;
    folder = std::move(inner);
    at = folder.get();
    start = next;
  }
}

bool close(Descriptor& file) {
  // Released before closing, so the destructor cannot close the same number again after another
  // thread may have been given it; this holds when close reports an error too.
  return ::close(file.release()) == 0;
}

bool writeAll(int fd, std::string_view text) {
  Files& calls = files();
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part: with 10 bytes to go and 4 taken, the next call starts at offset
    // 4 and asks for 6.
    const ssize_t count = calls.write(fd, text.data() + done, text.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so one is supplied; retrying could loop forever.
    if (count == 0) errno = EIO;
    return false;
  }
  return true;
}

bool readAll(int fd, std::string& contents, std::size_t maxBytes) {
  Files& calls = files();
  contents.clear();
  char buffer[1 << 14];
  for (;;) {
    const ssize_t count = calls.read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    contents.append(buffer, static_cast<std::size_t>(count));
    // Exactly maxBytes passes. The test follows the append, so a failed call can leave up to one
    // buffer more than the limit in `contents`.
    if (contents.size() > maxBytes) {
      errno = EFBIG;
      return false;
    }
  }
}

bool replaceAt(int dir, const std::string& name, const std::string& temporary,
               std::string_view text) {
  Files& calls = files();
  // O_EXCL makes an existing `temporary` a failure, and the return below leaves that file alone
  // because it is not ours.
  Descriptor file(calls.openAt(dir, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  const bool written = writeAll(file.get(), text) && calls.fsync(file.get()) == 0;
  // Closed before the rename; reset keeps errno, so a write or sync error is still there to be
  // saved below.
  file.reset();
  if (!written || calls.renameAt(dir, temporary.c_str(), name.c_str()) != 0) {
    const int saved = errno;
    calls.unlinkAt(dir, temporary.c_str());
    errno = saved;
    return false;
  }
  // By now the new file has taken the name, so false from this sync does not mean that the old
  // contents are still there.
  return calls.fsync(dir) == 0;
}

bool readAt(int dir, const char* name, std::string& contents, std::size_t maxBytes,
            struct stat& st) {
  Files& calls = files();
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  Descriptor file(calls.openAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file.valid()) return false;
  // One byte beyond the limit reveals a larger file: with maxBytes 10, a count of 11 fails with
  // EFBIG while 10 passes.
  contents.assign(maxBytes + 1, '\0');
  const ssize_t count = calls.read(file.get(), contents.data(), contents.size());
  // The status comes from the open descriptor, so it describes the file that was read even if the
  // name now leads elsewhere.
  if (count < 0 || calls.fstat(file.get(), &st) != 0) return false;
  contents.resize(static_cast<std::size_t>(count));
  if (contents.size() > maxBytes) {
    errno = EFBIG;
    return false;
  }
  return true;
}

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  // A failed lstat returns the default stamp, so two such stamps compare equal.
  if (files().lstat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  // Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
  stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.mode = static_cast<std::uint32_t>(st.st_mode);
  stamp.owner = static_cast<std::uint32_t>(st.st_uid);
  stamp.links = static_cast<std::uint64_t>(st.st_nlink);
  return stamp;
}

std::vector<std::string> list(const std::string& path) {
  std::vector<std::string> names;
  const Descriptor folder(files().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A read error midway still leaves the names found before it; listing() is the one to use when a
  // partial answer would mislead.
  if (folder.valid()) namesAt(folder.get(), names);
  return names;
}

std::optional<std::vector<std::string>> listing(const std::string& path) {
  std::vector<std::string> names;
  const Descriptor folder(files().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || !namesAt(folder.get(), names)) return std::nullopt;
  return names;
}

bool removeAll(const std::string& path) {
  struct stat st {};
  if (files().lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // lstat reports a link as a link, so one that points to a folder is unlinked here and its target
  // is not entered.
  if (!S_ISDIR(st.st_mode)) return files().unlink(path.c_str()) == 0 || errno == ENOENT;
  // O_NOFOLLOW covers the time since lstat: a folder swapped for a link meanwhile fails to open
  // instead of being emptied.
  const Descriptor folder(files().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool emptied = folder.valid() && removeContentsAt(folder.get());
  // Tried even when emptying failed, but the result is true only if both steps succeeded.
  const bool removed = files().rmdirAt(AT_FDCWD, path.c_str()) == 0 || errno == ENOENT;
  return emptied && removed;
}

}  // namespace ostrel::fs
