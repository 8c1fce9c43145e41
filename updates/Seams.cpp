// The production seams of the package handling: the tar run and the installer start.
#include "common/BoundedProcess.h"
#include "platform/desktop/Opener.h"
#include "updates/Downloader.h"

namespace ostrel::updates {

TarRunner defaultTarRunner() {
  return [](const std::vector<std::string>& arguments) {
    if (arguments.empty()) return 125;
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const common::Limits limits{30000, 250, 1000, 10};
    return common::exitCode(common::runExecutable(
        "/usr/bin/tar", argv.data(), limits, common::Stdio::NullDevice));
  };
}

CRUpdateDownloader::Opener CRUpdateDownloader::installerOpener(
    std::shared_ptr<desktop::Opener> desktopOpener) {
  if (!desktopOpener) desktopOpener = desktop::makeOpener();
  return [desktopOpener](const std::string& path) {
    openPackage(
        path,
        [desktopOpener](const std::string& package, std::function<void(bool)> done) {
          // Success means the installer program started; what it does next is the user's.
          done(desktopOpener->spawnDetached(kInstallerProgram, {package}).ok());
        },
        [desktopOpener] { desktopOpener->openURL(downloadPageURL()); });
  };
}

}  // namespace ostrel::updates
