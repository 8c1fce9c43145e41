// The private transaction of an uninstall: fixed paths (under the system
// root), the resources staged into a root-owned folder, and the file
// operations that build and remove it. Every check is on the file itself
// (lstat, O_NOFOLLOW), so a link never stands in for a checked file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::uninstallworker {

inline constexpr std::string_view kInstalledApplication = "/Applications/Corvale.app";
inline constexpr std::string_view kInstalledWorker =
    "/Applications/Corvale.app/Contents/Helpers/CorvaleUninstallWorker";
inline constexpr std::string_view kUninstallResources =
    "/Applications/Corvale.app/Contents/Resources/Uninstaller";
inline constexpr std::string_view kStagePrefix = "/private/var/tmp/CorvaleUninstall.";
inline constexpr std::string_view kWorkerName = "CorvaleUninstallWorker";
inline constexpr std::string_view kStagedScript = "scripts/uninstall.sh";

// One resource copied into the transaction: the same relative path on both sides.
struct StagedFile {
  const char* source;
  const char* destination;
  mode_t mode;
};

inline constexpr StagedFile kStagedFiles[] = {
    {"scripts/uninstall.sh", "scripts/uninstall.sh", 0700},
    {"scripts/common.sh", "scripts/common.sh", 0600},
    {"packaging/scripts/CorvaleDriverPolicy.sh", "packaging/scripts/CorvaleDriverPolicy.sh", 0600},
    {"build/tools/sonicount", "build/tools/sonicount", 0755},
    {"build/tools/sonidepth", "build/tools/sonidepth", 0755},
};

// The folders inside the transaction, in creation order.
struct StageFolder {
  const char* path;
  mode_t mode;
};
inline constexpr StageFolder kStageFolders[] = {
    {"scripts", 0700}, {"packaging", 0700}, {"packaging/scripts", 0700},
    {"build", 0711},   {"build/tools", 0711},
};

// The running executable's resolved absolute path (/proc/self/exe); empty on failure.
std::string executablePath();

// mkdir with mode, chmod to exactly mode, chown to 0:0; false at the first failure.
bool createDirectory(const std::string& path, mode_t mode);

// Copies a regular, root-owned file that neither group nor others may write,
// reached without a link in any component of its path, to a new destination (never an existing one), then gives it mode and 0:0
// and syncs it. On failure nothing is left at the destination.
bool copyRootOwnedFile(const std::string& source, const std::string& destination, mode_t mode);

// copyRootOwnedFile, and then the copy, read back from the destination, must
// have the SHA-256 `digest`: the source is reached by path again after it was
// verified, and may have been exchanged meanwhile. Otherwise the copy is removed.
bool copyVerifiedFile(const std::string& source, const std::string& destination, mode_t mode,
                      const std::vector<std::uint8_t>& digest);

// "/bin/rm -rf <folder>" under a 5 s limit; the outcome is ignored.
void removeStage(const std::string& folder);

// lstat: owned by user 0, a directory, neither group- nor other-writable.
bool isRootOwnedDirectory(const std::string& path);

}  // namespace ostrel::uninstallworker
