// The production seams of the package handling: the tar run and the installer start.
#include "common/BoundedProcess.h"
#include "updates/Downloader.h"

namespace ostrel::updatecheck {

TarRunner defaultTarRunner() {
  return [](const std::vector<std::string>& arguments) {
    if (arguments.empty()) return 125;
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const boundedprocess::Limits limits{30000, 250, 1000, 10};
    return boundedprocess::exitCode(boundedprocess::runExecutable(
        "/usr/bin/tar", argv.data(), limits, boundedprocess::Stdio::NullDevice));
  };
}

CRUpdateDownloader::Opener CRUpdateDownloader::installerOpener() {
  return [](const std::string& path) {
    openPackage(
        path, [](const std::string&, std::function<void(bool)> done) { done(false); }, [] {});
  };
}

}  // namespace ostrel::updatecheck
