// Whether assistive technology is listening to the application.
#pragma once

#include <optional>

namespace ostrel::ui {

// True while a screen reader is connected to the application.
bool screenReaderActive();

namespace testing {
// Test double: screenReaderActive() answers this until reset with nothing.
void setScreenReaderActive(std::optional<bool> active);
}  // namespace testing

}  // namespace ostrel::ui
