// An alert shown outside any window, for a program that has none: a desktop
// notification (org.freedesktop.Notifications on the session bus) with a
// header, a message and one button, closed after a time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::desktop {

struct AlertContent {
  std::string header;
  std::string message;
  std::string button;
  std::chrono::milliseconds timeout{60000};
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert and blocks until the button is pressed, the alert is
  // closed, or the time-out passed (the alert is then withdrawn). False when
  // it could not be shown (no session bus, no notification service).
  virtual bool show(const AlertContent& alert) = 0;
};

// The session bus's notification service; appName names the sender.
std::shared_ptr<AlertPresenter> makeNotificationAlertPresenter(std::string appName);

// Records every alert; answers what tests set.
class FakeAlertPresenter final : public AlertPresenter {
 public:
  std::vector<AlertContent> shown;
  bool answer = true;

  bool show(const AlertContent& alert) override {
    shown.push_back(alert);
    return answer;
  }
};

}  // namespace ostrel::desktop
