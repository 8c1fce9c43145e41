// The eight facts with which a pop-up of the application's own (the
// introduction, the update and compatibility notices) decides to show now,
// retry in a second or wait. Header only: the status menu fills the middle five.
#pragma once

namespace ostrel::menu {

struct DeviceOnboardingFacts {
  bool due = false;                // the caller's pop-up is due (caller)
  bool presenting = false;         // the caller's own pop-up is on screen (caller)
  bool leaving = false;            // termination started or shutting down
  bool statusButtonReady = false;  // the status item exists with its button
  bool cardSettled = false;        // a last snapshot whose card is settled
  bool slotBusy = false;           // another display or notice holds the screen
  bool dialogOpen = false;         // a presentation dialog is open
  bool userContext = false;        // the caller's own flag (caller)
};

}  // namespace ostrel::menu
