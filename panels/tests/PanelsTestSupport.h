// Shared fixtures of the panel tests: the real string tables in a temporary
// bundle with a private defaults domain, a recording AboutHost, pictures.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/tests/StringTablesBundle.h"
#include "panels/AboutPanel.h"

namespace ostrel::panels::testing {

// Opens a bundle whose Resources are the real string tables, a private
// standard user defaults domain and a private $HOME; undone on destruction.
class LocalizedBundle {
 public:
  explicit LocalizedBundle(std::vector<std::string> systemLanguages = {"en"});
  const std::filesystem::path& root() const { return bundle_.root(); }

 private:
  common::testing::StringTablesBundle bundle_;
};

class FakeAboutHost : public AboutHost {
 public:
  bool shuttingDownFlag = false, terminationStartedFlag = false, tooltips = true, updateCheck = true;
  bool introduction = false;
  std::optional<ui::Rect> statusItemFrame, statusCardFrame;
  diagnostics::Diagnostics* diagnosticsObject = nullptr;
  std::optional<controller::View> view;
  int menuCancels = 0, bringForwards = 0, uninstalls = 0;
  std::vector<bool> updateCheckCalls;
  std::function<void(bool)> onSetUpdateCheck;

  bool shuttingDown() const override { return shuttingDownFlag; }
  bool terminationStarted() const override { return terminationStartedFlag; }
  bool showTooltips() const override { return tooltips; }
  bool automaticUpdateCheckEnabled() const override { return updateCheck; }
  void setAutomaticUpdateCheck(bool enabled) override {
    updateCheckCalls.push_back(enabled);
    updateCheck = enabled;
    if (onSetUpdateCheck) onSetUpdateCheck(enabled);
  }
  std::optional<ui::Rect> statusItemWindowFrame() const override { return statusItemFrame; }
  std::optional<ui::Rect> statusCardWindowFrame() const override { return statusCardFrame; }
  void cancelMenuTracking() override { ++menuCancels; }
  bool introductionWindowExists() const override { return introduction; }
  void bringIntroductionForward() override { ++bringForwards; }
  diagnostics::Diagnostics* diagnostics() const override { return diagnosticsObject; }
  std::optional<controller::View> lastSnapshotView() const override { return view; }
  std::function<void()> onUninstall;
  void uninstallCorvale() override {
    ++uninstalls;
    if (onUninstall) onUninstall();
  }
};

// Settings as the build gives them, with a fixed version and no bundle.
AboutSettings testSettings();

// Handles window events and main-queue work until `done` or `limit` passed.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where pictures of what the tests drew go.
std::string picturePath(const std::string& name);

}  // namespace ostrel::panels::testing
