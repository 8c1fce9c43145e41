// The process-wide sources the delegate listens to: sleep and wake, SIGTERM,
// a second start's reopen and the interface language of the fonts. Main thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/NotificationCenter.h"

namespace ostrel::dispatch {
class Queue;
class SignalSource;
}
namespace ostrel::desktop {
class ActivationListener;
}

namespace ostrel::app {

class AppEventSources {
 public:
  AppEventSources();
  ~AppEventSources();
  AppEventSources(const AppEventSources&) = delete;
  AppEventSources& operator=(const AppEventSources&) = delete;

  void observePower(std::function<void()> willSleep, std::function<void()> didWake);
  // The system's feed of those notices; kept until the delegate goes.
  void keepSleepFeed(std::shared_ptr<void> feed) { sleepFeed_ = std::move(feed); }
  // SIGTERM asks for the quit through `request`, on a queue of its own.
  void startTerminationSignal(std::function<void()> request);
  // The fonts follow the interface language, now and after each change.
  void followInterfaceLanguage();
  void startActivationListener(std::function<void()> reopen);
  // Sleep, wake, SIGTERM and reopen stop; the feed and the language stay.
  void retire();

 private:
  foundation::NotificationCenter::Token sleepToken_ = 0;
  foundation::NotificationCenter::Token wakeToken_ = 0;
  foundation::NotificationCenter::Token fontLanguageToken_ = 0;
  std::shared_ptr<dispatch::Queue> terminationQueue_;
  std::unique_ptr<dispatch::SignalSource> terminationSource_;
  std::unique_ptr<desktop::ActivationListener> activationListener_;
  std::shared_ptr<void> sleepFeed_;
};

}  // namespace ostrel::app
