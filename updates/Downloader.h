// The package download: fetches the installer package a manifest names into the
// cache folder, proves it is the maker's signed package for a build at least as
// new as the running one, and hands it to the installer. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updates/BuildSettings.h"
#include "updates/Http.h"
#include "updates/Manifest.h"

namespace ostrel::desktop {
class Opener;
}

namespace ostrel::updates {

inline constexpr std::uint64_t kMaxPackageBytes = 536870912;  // 512 MiB
inline constexpr double kPackageTimeoutSeconds = 1800;
inline constexpr double kStaleSeconds = 86400;
inline constexpr char kBundleIdentifier[] = "com.quarrytone.corvale";
inline constexpr char kPackageSignaturePrefix[] = "corvale-update-package-v1\n";

// Runs "/usr/bin/tar" with these arguments (the first is "tar") under the tool
// limits; answers the exit code (0 success, 124 time-out, 125 not supervised).
using TarRunner = std::function<int(const std::vector<std::string>& arguments)>;
// The bounded-process runner with the tool limits.
TarRunner defaultTarRunner();

// The whole file's SHA-256 as 64 lower-case hex digits, read in 1 MiB pieces.
std::optional<std::string> fileSha256(const std::string& path);
// The package's first member is "Signature" holding an Ed25519 signature, by the
// key given as 64 hex digits, over the prefix and the SHA-256 of every byte but 512-1023.
bool packageSignatureValid(const std::string& path, std::string_view publicKeyHex);

class CRUpdateDownloader : public std::enable_shared_from_this<CRUpdateDownloader> {
 public:
  using Opener = std::function<void(const std::string& packagePath)>;
  using Launcher = std::function<void(const std::string& packagePath, std::function<void(bool)> done)>;

  // An empty opener becomes installerOpener(); options are the exchange's
  // (privateConfiguration(1800, 512 MiB) by default); tar and the key as for verifyPackage.
  static std::shared_ptr<CRUpdateDownloader> create(
      std::shared_ptr<const CRUpdateManifest> manifest, Opener opener = {},
      std::optional<HttpOptions> options = std::nullopt, TarRunner tar = {},
      std::string publicKeyHex = kPackagePublicKey);
  ~CRUpdateDownloader();
  CRUpdateDownloader(const CRUpdateDownloader&) = delete;
  CRUpdateDownloader& operator=(const CRUpdateDownloader&) = delete;

  // Starts the download; the completion runs exactly once, true only when the
  // package was verified and handed to the opener. A second start answers false.
  void startWithProgress(std::function<void(std::int32_t)> progress,
                         std::function<void(bool)> completion);
  // Stops the download; the completion then reports false.
  void cancel();
  // Counts bytes written against the announced total (-1 unknown) and reports
  // a changed whole percent; above 512 MiB the download is cancelled.
  void noteProgress(std::uint64_t written, std::int64_t expected);
  // Test seam: the progress receiver without a download.
  void setProgressForTesting(std::function<void(std::int32_t)> progress) {
    progress_ = std::move(progress);
  }

  // Removes every entry of the cache folder dated a day or more from now.
  static void removeStaleDownloads();
  static void removeStaleDownloads(double now);
  // Caches/<bundle identifier>/Updates, and the same after creating it (0700).
  static std::string updatesDirectoryLocation();
  static std::string updatesDirectory();
  // "Corvale-<version>-<8 hex>.pkg" in the cache folder.
  static std::string downloadTargetForVersion(const std::string& version);

  // Digest, then signature, then the build inside; deletes the file when false.
  static bool verifyPackage(const std::string& path, const std::string& sha256,
                            std::int64_t installedBuild, std::string_view publicKeyHex = kPackagePublicKey,
                            const TarRunner& tar = {});
  // The application build inside the package, or -1.
  static std::int64_t appBuildOfPackage(const std::string& path, const TarRunner& tar = {});
  static std::int64_t appBuildInExpandedPackage(const std::string& folder);
  static std::int64_t appBuildFromPackageInfos(const std::vector<std::string>& packageInfos,
                                               const std::optional<std::string>& distribution);
  // The running application's CFBundleVersion as an integer; 0 when missing or not text.
  static std::int64_t installedBuild();

  // Starts the installer program with the package, else opens the download page,
  // through the desktop opener (the production one when null).
  static Opener installerOpener(std::shared_ptr<desktop::Opener> desktopOpener = nullptr);
  // Runs the launcher; when it reports failure, the fallback runs on the main queue.
  static void openPackage(const std::string& packagePath, Launcher launcher,
                          std::function<void()> fallback);
  // "https://<website host>/download".
  static std::string downloadPageURL();

 private:
  CRUpdateDownloader() = default;
  void finish(bool verified, const std::optional<std::string>& file);
  void downloadEnded(bool ok);

  std::shared_ptr<const CRUpdateManifest> manifest_;
  Opener opener_;
  HttpOptions options_;
  TarRunner tar_;
  std::string publicKeyHex_;
  std::shared_ptr<HttpExchange> session_;
  std::function<void(std::int32_t)> progress_;
  std::function<void(bool)> completion_;
  std::optional<std::string> file_;
  std::int32_t lastPercent_ = -1;
  std::int64_t installedBuild_ = 0;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace ostrel::updates
