// The production seams of the package handling: the tar run and the installer start.
#include "updates/Downloader.h"

namespace ostrel::updatecheck {

TarRunner defaultTarRunner() {
  return [](const std::vector<std::string>&) { return 125; };
}

CRUpdateDownloader::Opener CRUpdateDownloader::installerOpener() {
  return [](const std::string& path) {
    openPackage(
        path, [](const std::string&, std::function<void(bool)> done) { done(false); }, [] {});
  };
}

}  // namespace ostrel::updatecheck
