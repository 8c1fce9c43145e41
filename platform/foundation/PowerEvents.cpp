/*
 * Posts sleep and wake notices synchronously on a centre of their own, created at first use and
 * never destroyed.
 */
#include "platform/foundation/PowerEvents.h"

namespace ostrel::foundation {

NotificationCenter& PowerEvents::center() {
  static NotificationCenter* center = new NotificationCenter();  // lives to process exit
  return *center;
}

void PowerEvents::postWillSleep() {
  center().post(kWillSleepNotification);
}
void PowerEvents::postDidWake() {
  center().post(kDidWakeNotification);
}

}  // namespace ostrel::foundation
