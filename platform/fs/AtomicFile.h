// Atomic file replacement: write a temporary file beside the target, sync it,
// rename it over the target and sync the folder.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::fs {

// Replaces (or creates) path with contents and the given mode. On failure the
// old file is untouched, the temporary file is removed and error says why.
bool replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0600,
                           std::string* error = nullptr);

// Reads a whole regular file; false when it cannot be read, is no regular file
// (never waits on a FIFO or device) or is larger than maxBytes; error says why.
bool readFile(const std::string& path, std::string& contents,
              std::size_t maxBytes = 64u * 1024 * 1024, std::string* error = nullptr);

namespace testing {
// The write(2) the atomic writer calls; replaced by tests to fake a device's answers.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);
// Installs `write` (nullptr: the system's) and returns the one it replaces.
WriteFunction setWriteFunction(WriteFunction write);
}  // namespace testing

}  // namespace ostrel::fs
