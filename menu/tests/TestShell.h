// An application around the status menu for tests: records what the menu asks
// of it, and carries control requests either to a controller (as the
// application's control channel does: the request later, then the fresh view
// applied, then the completion, all on the main queue) or, without one,
// refuses them at once as the application does before its controller exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/Controller.h"
#include "menu/Shell.h"
#include "menu/StatusMenu.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace ostrel::menu::testing {

class TestShell : public ControlRole,
                  public TerminationRole,
                  public NoticeRole,
                  public LoginItemRole,
                  public AboutRole,
                  public OnboardingRole,
                  public UpdatesRole {
 public:
  void performControl(std::function<bool(controller::Controller&)> request,
                      std::function<void(bool)> completion) override {
    ++controlRequests;
    if (!controller || !menu || terminationStarted_) {
      ++refusedRequests;
      if (completion) completion(false);
      return;
    }
    dispatch::Queue::main()->async([this, request = std::move(request), completion = std::move(completion)] {
      ++ranRequests;
      const bool ok = request ? request(*controller) : false;
      if (menu) menu->applyControllerView(controller->view());
      if (completion) completion(ok);
    });
  }
  bool terminationStarted() const override { return terminationStarted_; }
  bool terminationReplied() const override { return false; }
  bool shuttingDown() const override { return shutting; }
  bool relaunchScheduled() const override { return relaunch; }
  const std::string& uiNotice() const override { return notice; }
  void setUiNotice(std::string n) override { notice = std::move(n); }
  void recordDiagnostic(const controller::Event& event) override { events.push_back(event); }
  RunningBundle runningBundleClass() const override { return bundleClass; }
  bool staleLoginItemDiagnostic() const override { return false; }
  void terminate() override { ++terminations; }
  void showAboutAndSupport() override {}
  void exportSupportReport() override {}

  std::shared_ptr<dispatch::Clock> clock() const override { return clockForDisplays; }
  desktop::LoginItem* loginItem() override { return login.get(); }
  void openLoginItemsSettings() override { ++loginSettingsOpened; }
  bool launchCurrentExecutableAfterParent(std::string_view option) override {
    const auto result = opener->spawnDetached(executable, {std::string(option) + std::to_string(pid)});
    return result.ok();
  }
  void setRelaunchScheduled() override { relaunch = true; }
  bool onboardingWindowVisible() const override { return onboardingVisible; }
  void applyAboutTooltips() override { ++aboutTooltips; }

  // "category: text" of each recorded event.
  std::vector<std::string> eventTexts() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.category + ": " + e.text);
    return out;
  }
  // The texts of the recorded events in `category`, in order.
  std::vector<std::string> eventTexts(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.category == category) out.push_back(e.text);
    return out;
  }
  // Runs the main queue until every request sent so far ran (real time, at most 10 s).
  bool settle() {
    return dispatch::RunLoop::main().runUntil(
        [this] { return ranRequests + refusedRequests == controlRequests; }, std::chrono::seconds(10),
        dispatch::RunLoopMode::Common);
  }

  controller::Controller* controller = nullptr;
  StatusMenu* menu = nullptr;
  std::shared_ptr<dispatch::Clock> clockForDisplays;
  std::shared_ptr<desktop::LoginItem> login = std::make_shared<desktop::FakeLoginItem>();
  std::shared_ptr<desktop::FakeOpener> opener = std::make_shared<desktop::FakeOpener>();
  std::string executable = "/opt/Corvale.app/Contents/MacOS/Corvale";
  int pid = 4242;
  int controlRequests = 0, refusedRequests = 0, ranRequests = 0, terminations = 0, loginSettingsOpened = 0;
  bool terminationStarted_ = false, shutting = false, relaunch = false, onboardingVisible = false;
  RunningBundle bundleClass = RunningBundle::installed;
  std::string notice;
  std::vector<controller::Event> events;
  int aboutTooltips = 0;
};

}  // namespace ostrel::menu::testing
