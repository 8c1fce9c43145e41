// Free functions of the Output Pair submenu's renaming.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Window.h"

namespace ostrel::menu {

// Save (the first button) gives the text, Use Default (the second) an empty
// string, anything else nothing (no change).
std::optional<std::string> CorvaleRequestedOutputPairName(int response, const std::string& fieldText);

// The name to store: the request without U+2066/U+2069; empty (use the
// default) when, trimmed, it equals either default title.
std::string CorvaleStoredOutputPairName(const std::string& requested, const std::string& localizedDefault,
                                        const std::string& englishDefault);

// Gives the alert's field the keyboard with its text selected, on the main
// thread; true when the selection covers the text.
bool CorvaleFocusAndSelectRenameField(ui::Alert* alert);
// Does that from the main run loop in its common modes, while `alertAlive` lives.
void CorvaleScheduleRenameFieldFocus(ui::Alert* alert, std::shared_ptr<bool> alertAlive);

}  // namespace ostrel::menu
