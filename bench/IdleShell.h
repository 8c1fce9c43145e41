// The application around the status menu in its benchmarks: nothing is
// leaving, and a request is refused at once without running.
#pragma once

#include <functional>
#include <string>

#include "menu/Shell.h"

namespace ostrel::bench {

// Queries give fixed answers and commands do nothing, so the menu can be driven without any
// application work in the measured time. The notice is the only state kept.
class IdleShell final : public menu::ControlRole,
                        public menu::TerminationRole,
                        public menu::NoticeRole,
                        public menu::LoginItemRole,
                        public menu::AboutRole,
                        public menu::OnboardingRole,
                        public menu::UpdatesRole {
 public:
  // The requested function is dropped without being called. `done` gets false before this returns,
  // so a caller must be ready for its callback to run inside the call; an empty `done` is
  // accepted.
  void performControl(std::function<bool(controller::Controller&)>, std::function<void(bool)> done) override {
    if (done) done(false);
  }
  bool terminationStarted() const override { return false; }
  bool terminationReplied() const override { return false; }
  bool shuttingDown() const override { return false; }
  bool relaunchScheduled() const override { return false; }
  // Refers to the member itself, so the text seen through it changes with the next setUiNotice().
  const std::string& uiNotice() const override { return notice_; }
  void setUiNotice(std::string n) override { notice_ = std::move(n); }
  void recordDiagnostic(const controller::Event&) override {}
  menu::RunningBundle runningBundleClass() const override { return menu::RunningBundle::installed; }
  bool staleLoginItemDiagnostic() const override { return false; }
  void terminate() override {}
  void showAboutAndSupport() override {}
  void exportSupportReport() override {}

 private:
  std::string notice_;
};

}  // namespace ostrel::bench
