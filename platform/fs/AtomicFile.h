// Atomic file replacement: write a temporary file beside the target, sync it,
// rename it over the target and sync the folder.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::fs {

// How replaceFileAtomically writes.
struct ReplaceOptions {
  mode_t mode = 0600;
  // The temporary file is "<path><infix>XXXXXX", beside the target; when the
  // target's name leaves no room for that, "<folder>/<infix>XXXXXX".
  std::string_view temporaryInfix = ".tmp.";
  // Refuse unless the temporary file is a regular file owned by the effective
  // user (the folder may be one where others can plant files).
  bool requireOwnRegularFile = false;
};

// Replaces (or creates) path with contents and the given mode. On failure the
// old file is untouched, the temporary file is removed and error says why.
// A link at path is replaced itself, never written through.
bool replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode = 0600,
                           std::string* error = nullptr);
// The same with options; errorNumber (when given) gets the errno of a failure.
bool replaceFileAtomically(const std::string& path, std::string_view contents,
                           const ReplaceOptions& options, std::string* error = nullptr,
                           int* errorNumber = nullptr);

// Reads a whole regular file; false when it cannot be read, is no regular file
// (never waits on a FIFO or device) or is larger than maxBytes; error says why.
bool readFile(const std::string& path, std::string& contents,
              std::size_t maxBytes = 64u * 1024 * 1024, std::string* error = nullptr);

}  // namespace ostrel::fs
