// System sleep and wake as notifications the application observes on their own
// centre, as it would the workspace's. On this platform no system source feeds
// them yet (nothing listens to logind's PrepareForSleep), so they are never fired
// by the machine; tests and tools post them by hand.
#pragma once

#include <string_view>

#include "platform/foundation/NotificationCenter.h"

namespace ostrel::foundation {

class PowerEvents {
 public:
  static constexpr std::string_view kWillSleepNotification = "ostrel.power.willSleep";
  static constexpr std::string_view kDidWakeNotification = "ostrel.power.didWake";

  // The centre the two notifications are posted on.
  static NotificationCenter& center();

  // Post on the calling thread; observers of a coming sleep finish before it returns.
  static void postWillSleep();
  static void postDidWake();
};

}  // namespace ostrel::foundation
