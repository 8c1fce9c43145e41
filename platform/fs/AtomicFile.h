// Atomic file replacement: write a temporary file beside the target, sync it,
// rename it over the target and sync the folder.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

namespace ostrel::fs {

// Replaces (or creates) path with contents and the given mode. On failure the
// old file is untouched, the temporary file is removed and error says why.
bool replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0600,
                           std::string* error = nullptr);

// Reads a whole regular file; false when it cannot be read or is larger than maxBytes.
bool readFile(const std::string& path, std::string& contents,
              std::size_t maxBytes = 64u * 1024 * 1024);

}  // namespace ostrel::fs
