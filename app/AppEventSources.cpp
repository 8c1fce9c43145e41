/*
 * Connects process-wide notices to callbacks the delegate supplies and owns the registrations
 * behind them. Each source is started by its own call. retire() ends the sources that could start
 * new work during a quit, while the sleep feed and the language observer last until destruction.
 */
#include "app/AppEventSources.h"

#include <csignal>
#include <string>

#include "app/AppDelegate.h"
#include "common/Localization.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/foundation/PowerEvents.h"
#include "platform/ui/Graphics.h"

namespace ostrel::app {

AppEventSources::AppEventSources() = default;

// retire() may already have run at quit; its zeroed tokens and emptied pointers make a second pass
// harmless. The language observer is removed here because retire() leaves it in place.
AppEventSources::~AppEventSources() {
  retire();
  if (fontLanguageToken_) foundation::NotificationCenter::defaultCenter().removeObserver(fontLanguageToken_);
}

void AppEventSources::observePower(std::function<void()> willSleep, std::function<void()> didWake) {
  sleepToken_ = foundation::PowerEvents::center().addObserver(
      std::string(foundation::PowerEvents::kWillSleepNotification),
      [willSleep = std::move(willSleep)](const auto&) { willSleep(); });
  wakeToken_ = foundation::PowerEvents::center().addObserver(
      std::string(foundation::PowerEvents::kDidWakeNotification),
      [didWake = std::move(didWake)](const auto&) { didWake(); });
}

void AppEventSources::startTerminationSignal(std::function<void()> request) {
  terminationQueue_ = dispatch::Queue::create(std::string(kTerminationQueueLabel));
  if (!terminationQueue_) return;
  terminationSource_ = dispatch::SignalSource::create(SIGTERM, terminationQueue_, [request = std::move(request)] {
    if (request) request();
  });
  // Returning here leaves the handling of SIGTERM as it was. The signal is set to be ignored only
  // after the source is running, so a failed start does not leave the process deaf to it.
  if (!terminationSource_) return;
  terminationSource_->resume();
  (void)dispatch::ignoreSignal(SIGTERM);
}

void AppEventSources::followInterfaceLanguage() {
  ui::setInterfaceLanguage(CRActiveLanguageCode());
  fontLanguageToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification),
      [](const auto&) { ui::setInterfaceLanguage(CRActiveLanguageCode()); });
}

void AppEventSources::startActivationListener(std::function<void()> reopen) {
  auto listener = desktop::ActivationListener::start(std::move(reopen));
  if (listener) activationListener_ = std::move(*listener);
}

void AppEventSources::retire() {
  if (sleepToken_ != 0) foundation::PowerEvents::center().removeObserver(sleepToken_);
  if (wakeToken_ != 0) foundation::PowerEvents::center().removeObserver(wakeToken_);
  sleepToken_ = wakeToken_ = 0;
  if (terminationSource_) {
    terminationSource_->cancel();
    terminationSource_.reset();
  }
  activationListener_.reset();
}

}  // namespace ostrel::app
