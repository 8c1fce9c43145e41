// Atomic file replacement: write a temporary file beside the target, sync it,
// rename it over the target and sync the folder.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/Result.h"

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

// Replaces (or creates) path with contents. On failure the old file is
// untouched, the temporary file is removed and the failure says why, with the
// errno. A link at path is replaced itself, never written through.
foundation::Result<void> replaceFileAtomically(const std::string& path, std::string_view contents,
                                               const ReplaceOptions& options = {});
// The same with the default options but the mode.
foundation::Result<void> replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode);

// A whole regular file; a failure when it cannot be read, is no regular file
// (never waits on a FIFO or device) or is larger than maxBytes.
foundation::Result<std::string> readFile(const std::string& path, std::size_t maxBytes = 64u * 1024 * 1024);

}  // namespace ostrel::fs
