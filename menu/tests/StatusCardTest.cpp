/*
 * Checks the decision behind the status card as a table: present() receives an Input with the
 * controller status and a few flags and returns a Card. The helpers build an Input from a status
 * code and then set one flag or more, so a row shows just what is special about it. One
 * parameterised test compares the card fields listed in Case for every row. A separate test covers
 * the recognition of known sentences in a detail text.
 */
#include <gtest/gtest.h>

#include "menu/StatusCard.h"

namespace ostrel::menu {
namespace {

// The expected card next to its input. The name becomes part of the GoogleTest test name, so it
// has to be unique and made of letters, digits and underscores.
struct Case {
  const char* name;
  Input input;
  std::string title;
  Tone tone;
  Alert alert;
  Toggle toggle;
  Details details;
  bool reconnectAllowed, active, controlsEnabled;
};

// status, enabled, audible, controls, openApps, fallback, choice, noSignal, muted
// `s` is the controller's code as it is stored and spoken, unknown ones included.
Input in(int s, bool audible = true, bool controls = true, bool openApps = false) {
  // Filled by position, so a new field in Input shifts the values unless it is added at the end.
  // By default volume control is on and the last four flags are off.
  return Input{static_cast<controller::Status>(s), true, audible, controls, openApps, false, false, false, false};
}

class PresentTable : public ::testing::TestWithParam<Case> {};

TEST_P(PresentTable, DecidesTheCard) {
  const Case& c = GetParam();
  const Card card = present(c.input);
  EXPECT_EQ(card.title, c.title);
  EXPECT_EQ(card.tone, c.tone);
  EXPECT_EQ(card.alert, c.alert);
  EXPECT_EQ(card.toggleState, c.toggle);
  EXPECT_EQ(card.details, c.details);
  EXPECT_EQ(card.reconnectAllowed, c.reconnectAllowed);
  EXPECT_EQ(card.active, c.active);
  EXPECT_EQ(card.controlsEnabled, c.controlsEnabled);
}

// Codes as the table titles show them: 4 is active, 11 a disconnected interface, 10 the Mac
// speakers and 12 a needed driver update.
Input muted() { Input i = in(4); i.muted = true; return i; }
Input noSignal() { Input i = in(4); i.noSignal = true; return i; }
Input mutedNoSignal() { Input i = in(4); i.muted = true; i.noSignal = true; return i; }
Input fallback() { Input i = in(11); i.macSpeakersFallback = true; return i; }
Input choice() { Input i = in(10); i.needsTargetChoice = true; return i; }
Input off(int s) { Input i = in(s); i.volumeEnabled = false; return i; }
// Same input as the openApps12 row except that volume control is off, to show that the request to
// open the installed copy then gives way to the driver update card.
Input openAppsButOff() { Input i = in(12, true, true, true); i.volumeEnabled = false; return i; }

// Rows worth knowing before changing present(): muted wins over no signal. When the installed copy
// should be opened but the controls are gone, the title stays and the alert becomes a restart.
// Codes without a meaning of their own, 16, 99 and 255, read "Reconnect needed" like 14, but
// without its held-route alert and with the toggle on instead of mixed. Stopping shows the toggle
// off although volume control is still enabled in the input.
INSTANTIATE_TEST_SUITE_P(
    Statuses, PresentTable,
    ::testing::Values(
        Case{"restart15", in(15), "Restart Corvale", Tone::offOrFault, Alert::restart, Toggle::mixed, Details::quitAndReopen, true, true, false},
        Case{"openApps12", in(12, true, true, true), "Open Corvale from Applications", Tone::offOrFault, Alert::openFromApplications, Toggle::mixed,
             Details::reopenFromApplications, false, true, true},
        Case{"openAppsWithoutControls", in(12, true, false, true), "Open Corvale from Applications",
             Tone::offOrFault, Alert::restart, Toggle::mixed, Details::quitAndReopen, true, true, false},
        Case{"openAppsWhileOff", openAppsButOff(), "Driver update needed", Tone::offOrFault, Alert::driverUpdate, Toggle::off,
             Details::driverUpdate, false, false, true},
        Case{"activeMuted", muted(), "Active · Muted", Tone::good, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             true, true},
        Case{"mutedWinsOverNoSignal", mutedNoSignal(), "Active · Muted", Tone::good, Alert::none, Toggle::on,
             Details::technicalOrShortcut, true, true, true},
        Case{"noSignal", noSignal(), "Active · No signal", Tone::good, Alert::none, Toggle::on, Details::technicalOrShortcut,
             true, true, true},
        Case{"activeNotAudible", in(4, false), "Active", Tone::pending, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             true, true},
        Case{"sleeping17", in(17), "Reconnecting …", Tone::pending, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             true, true},
        Case{"unknown16", in(16), "Reconnect needed", Tone::offOrFault, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             true, true},
        Case{"unknown99", in(99), "Reconnect needed", Tone::offOrFault, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             true, true},
        Case{"unknown255", in(255), "Reconnect needed", Tone::offOrFault, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             true, true},
        Case{"rateNotMatched6", in(6), "Sample rate not matched", Tone::offOrFault, Alert::routeHeld, Toggle::mixed,
             Details::reconnectRequired, true, true, true},
        Case{"mutedForSafety7", in(7), "Output muted for safety", Tone::offOrFault, Alert::routeHeld, Toggle::mixed,
             Details::reconnectRequired, true, true, true},
        Case{"reconnectNeeded14", in(14), "Reconnect needed", Tone::offOrFault, Alert::routeHeld, Toggle::mixed, Details::reconnectRequired,
             true, true, true},
        Case{"disconnectedFallback", fallback(), "Interface disconnected", Tone::offOrFault, Alert::none, Toggle::on,
             Details::savedInterfaceDisconnected, true, false, true},
        Case{"speakersChoose", choice(), "Mac speakers active", Tone::good, Alert::none, Toggle::on,
             Details::chooseTargetDevice, true, false, true},
        Case{"driverNotResponding13", in(13), "Audio driver not responding", Tone::offOrFault, Alert::none, Toggle::mixed,
             Details::restartMac, true, true, true},
        Case{"stopping1", in(1), "Stopping …", Tone::pending, Alert::none, Toggle::off, Details::technicalOrShortcut, false, false,
             true},
        Case{"off0", off(0), "Volume control off", Tone::offOrFault, Alert::none, Toggle::off, Details::technicalOrShortcut, true, false,
             true},
        Case{"nativeBypass9", in(9), "Native / Bypass", Tone::good, Alert::none, Toggle::on, Details::technicalOrShortcut, true,
             false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The two sentences are matched differently. The contract sentence must open the text, and what
// follows it is ignored, so a leading "x " is enough to lose the match.
TEST(CustomerDetailKind, PrefixOrSentenceAnywhere) {
  using menu::customerDetailKind;
  using menu::CustomerDetail;
  EXPECT_EQ(customerDetailKind("Target sample rate is outside the virtual driver's safe contract (96 kHz)"),
            CustomerDetail::rateOutsideContract);
  EXPECT_EQ(customerDetailKind("x Target sample rate is outside the virtual driver's safe contract"),
            CustomerDetail::none);
  // Here the known sentence stands in the middle, with text before and after it, and is still
  // found.
  EXPECT_EQ(customerDetailKind("Rate refused. Output is held silent. Please choose another rate or Reconnect. (3)"),
            CustomerDetail::rateRefused);
  EXPECT_EQ(customerDetailKind(""), CustomerDetail::none);
  // Format marks are ordinary text here and match nothing.
  EXPECT_EQ(customerDetailKind("%@ %n"), CustomerDetail::none);
}

}  // namespace
}  // namespace ostrel::menu
