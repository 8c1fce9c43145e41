// The desktop session's message bus, as far as the window layer meets it:
// Qt asks it for a tray host and an accessibility bus, and waits on it without
// end when it accepts a connection but never answers (a stopped or hung
// daemon). Internal to the layer.
#pragma once

#include <chrono>
#include <string>

#include "platform/dispatch/Clock.h"

namespace ostrel::ui {

inline constexpr std::chrono::milliseconds kSessionBusAnswerBound{1000};

// True when a client of the bus at `address` (D-Bus address syntax, as in
// DBUS_SESSION_BUS_ADDRESS) would be left waiting: the first of its unix
// sockets (path= or abstract=) that takes the connection does not answer the
// opening of the handshake within `bound` on `clock`. False when it answers,
// when none takes the connection (a client fails at once), and when an address
// of another kind comes first.
bool sessionBusHangs(const std::string& address, std::chrono::milliseconds bound, const dispatch::Clock& clock);

// Before Qt first reaches for the session bus: when the one in the
// environment hangs, says so once and makes Qt's session connection fail at
// once (for the whole process), then puts the environment back for the
// programs this one starts. When it answers, nothing changes.
void avoidHungSessionBus(const dispatch::Clock& clock);

}  // namespace ostrel::ui
