// Helpers shared by the update tests: a temporary folder, a main bundle and a
// system root of their own, and draining the main queue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cf/PropertyList.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"

namespace ostrel::updatecheck::testing {

inline std::filesystem::path makeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "updates-test.XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A main bundle with these version texts, a system root whose os-release names
// the major version, and $HOME in the temporary folder.
class UpdateEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempFolder();
    ASSERT_FALSE(root_.empty());
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (root_ / "home").c_str(), 1);
    std::filesystem::create_directories(root_ / "home");
    fs::setSystemRoot((root_ / "system").string());
    setSystemVersion("\"12\"");
    setBundle("1.4.2", "142");
  }
  void TearDown() override {
    foundation::Bundle::setMainForTesting(nullptr);
    fs::setSystemRoot("/");
    setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void setSystemVersion(std::string_view versionId) {
    writeText(root_ / "system/etc/os-release",
              "NAME=\"Debian\"\nVERSION_ID=" + std::string(versionId) + "\n");
  }

  void setBundle(const std::string& shortVersion, const std::string& build) {
    cf::Dictionary info;
    info.emplace("CFBundleIdentifier", cf::Value::string("com.quarrytone.corvale"));
    info.emplace("CFBundleShortVersionString", cf::Value::string(shortVersion));
    info.emplace("CFBundleVersion", cf::Value::string(build));
    const auto app = root_ / ("Corvale-" + std::to_string(++bundles_) + ".app");
    writeText(app / "Contents/Info.plist", *cf::plist::writeXml(cf::Value::dictionary(info)));
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(app.string()));
  }

  std::filesystem::path root_;
  std::string oldHome_;
  int bundles_ = 0;
};

// Runs the main queue until `done` holds (at most `limit` of real time).
inline bool runMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return dispatch::RunLoop::main().runUntil(done, limit);
}

// Runs every block posted to the main queue so far.
inline void drainMain() {
  bool reached = false;
  dispatch::Queue::main()->async([&reached] { reached = true; });
  runMainUntil([&reached] { return reached; });
}

}  // namespace ostrel::updatecheck::testing
