// The file checks behind the running-location decision, reachable by tests.
// Production code calls only StartupSource.h and MacEarlyHandoffPort.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/StartupSource.h"

namespace ostrel::app::internal {

// The class of a bundle at `path` (none: no bundle). Comparisons are with
// fs::systemPath(kCanonicalAppPath).
BundleClass classifyBundleURL(const std::optional<std::string>& path);

// The bytes of a path as the file system takes them: none when absent or
// holding a NUL.
std::optional<std::string> fileSystemString(const std::optional<std::string>& path);

// Lexical normal form of an absolute path: no ".", "..", repeated or final "/".
std::string standardizedPath(std::string_view path);

// 1 to 1023 bytes, a directory itself (not a link), and its realpath is the same bytes.
bool literalDirectoryTrusted(std::string_view path);

// Both are directories (links followed) with the same device and inode.
bool samePhysicalDirectory(std::string_view a, std::string_view b);

// The contract under `key` in <bundlePath>/Contents/Info.plist, read with the
// file's identity held fixed from open to the last lstat; none on any doubt.
std::optional<std::string> readContract(std::string_view bundlePath, std::string_view key);

// Called in readContract after the bytes are read and before the identity is
// checked again; empty removes it.
void setReadContractHookForTesting(std::function<void(const std::string& plistPath)> hook);

}  // namespace ostrel::app::internal
