/*
 * Answers from Qt's accessibility state unless a test has set a value, which the setter and the
 * query share through one static.
 */
#include "platform/ui/Accessibility.h"

#include <QAccessible>

namespace ostrel::ui {

namespace {
std::optional<bool>& screenReaderDouble() {
  static std::optional<bool> active;
  return active;
}
}  // namespace

bool screenReaderActive() {
  // A forced false counts as an answer too.
  if (const auto& forced = screenReaderDouble()) return *forced;
  return QAccessible::isActive();
}

void testing::setScreenReaderActive(std::optional<bool> active) { screenReaderDouble() = active; }

}  // namespace ostrel::ui
