/*
 * Checks the wording of the status menu (rate and output line, notices, status card, reconnect
 * row) as whole strings, then what the runtime status publisher writes to user defaults. The text
 * tests build a snapshot or context, change a field or two between calls and compare again, so
 * each difference can be traced to the fields that changed. Expected strings are English until a
 * test calls setLanguage. The publisher tests use no fixture, and their order of calls matters,
 * because the publisher compares each publish with what it wrote before.
 */
#include <gtest/gtest.h>

#include "common/Localization.h"
#include "menu/RuntimeStatus.h"
#include "menu/StatusTexts.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::menu {
namespace {

// gtest builds a new fixture object for each test, so bundle_ is constructed before the body and
// destroyed after it. The bodies expect English without choosing a language first.
class StatusTextsTest : public ::testing::Test {
 protected:
  testing::LocalizedBundle bundle_;
};

// Sets the rate alone. The tests rely on the defaults of the other fields: outputs 1-2, a route
// that is not the engine's, and an inactive engine.
MenuSnapshot snapshotAt(double rate) {
  MenuSnapshot s;
  s.targetSampleRate = rate;
  return s;
}

TEST_F(StatusTextsTest, RatesAndPair) {
  // 47995 is 5 Hz from a whole kHz and prints as "48 kHz"; 47980 is 20 Hz off, counts as
  // fractional and prints with one decimal, "48.0 kHz". Zero, negative and NaN rates all give a
  // dash.
  struct { double hz; const char* text; } cases[] = {
      {48000, "48 kHz"}, {44100, "44.1 kHz"}, {47995, "48 kHz"}, {0, "- kHz"},
      {-5, "- kHz"}, {std::nan(""), "- kHz"}, {88200, "88.2 kHz"}, {192000, "192 kHz"},
      {47980, "48.0 kHz"}};
  // The rate goes into the failure message, since the loop would not otherwise say which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(sampleRateText(c.hz), c.text) << c.hz;
  EXPECT_EQ(technicalOrShortcutLine(snapshotAt(48000), false), "Target 48 kHz\nOutputs 1-2");
  EXPECT_EQ(technicalOrShortcutLine(snapshotAt(0), false), "Target - kHz\nOutputs 1-2");
}

TEST_F(StatusTextsTest, EngineStatisticsRateWinsOnlyOnTheEngineRoute) {
  MenuSnapshot s = snapshotAt(48000);
  // The route is not the engine's yet, so the 96000 set here must not show, even with version 17.
  s.stats.version = 17;
  s.stats.targetSampleRate = 96000;
  EXPECT_EQ(technicalOrShortcutLine(s, false), "Target 48 kHz\nOutputs 1-2");
  // Nothing but the route flag changes, so the step from 48 to 96 kHz is due to it alone.
  s.routeIsEngine = true;
  EXPECT_EQ(technicalOrShortcutLine(s, false), "Target 96 kHz\nOutputs 1-2");
  // The route and the 96000 stay as they were; version 16 is enough to fall back to the snapshot's
  // own 48000.
  s.stats.version = 16;
  EXPECT_EQ(technicalOrShortcutLine(s, false), "Target 48 kHz\nOutputs 1-2");
}

TEST_F(StatusTextsTest, SuffixesOnlyWhileTheEngineIsActive) {
  MenuSnapshot s = snapshotAt(44100);
  s.outputLeft = 3;
  s.outputRight = 4;
  // Mono and bass are chosen while the engine is still inactive, so the line has to end after the
  // output pair.
  s.mono = true;
  s.bassMode = BassMode::focus;
  EXPECT_EQ(technicalOrShortcutLine(s, false), "Target 44.1 kHz\nOutputs 3-4");
  s.engineActive = true;
  EXPECT_EQ(technicalOrShortcutLine(s, false), "Target 44.1 kHz\nOutputs 3-4 · Mono · Bass Focus");
  // Without mono the bass suffix follows the pair directly, with no doubled separator.
  s.mono = false;
  s.bassMode = BassMode::night;
  EXPECT_EQ(technicalOrShortcutLine(s, false), "Target 44.1 kHz\nOutputs 3-4 · Bass Night");
  // The shortcut hint replaces both lines, even with an active engine and a suffix to show.
  EXPECT_EQ(technicalOrShortcutLine(s, true),
            "Some keyboard shortcuts are used by another app. They work while this menu is open.");
}

// A printf-style call would read these % sequences as conversions and look for arguments that do
// not exist. Equality proves that they pass through as plain data.
TEST_F(StatusTextsTest, NoticesAreTextNeverFormats) {
  // The part after the prefix is looked up by itself, hence the capital U; a tail without a
  // translation stays as it is.
  EXPECT_EQ(localizedNotice("Launch at Login: unknown error"), "Launch at Login: Unknown error");
  EXPECT_EQ(localizedNotice("Launch at Login: %s %@"), "Launch at Login: %s %@");
  EXPECT_EQ(localizedNotice("Launch at Login: "), "Launch at Login: ");
  EXPECT_EQ(localizedNotice("%n %@ \x01\x7f"), "%n %@ \x01\x7f");
  // Long enough to expose a cut at a small fixed buffer.
  const std::string long1000(1000, 'n');
  EXPECT_EQ(localizedNotice(long1000), long1000);

  bundle_.setLanguage("de");
  const std::string unknown = localizedNotice("Launch at Login: unknown error");
  EXPECT_EQ(unknown, CRLFormat("Launch at Login: %@", CRL("Unknown error")));
  // The equality above would also hold if both sides fell back to English, so this rules that out.
  EXPECT_NE(unknown, "Launch at Login: Unknown error");  // the German table has both
  EXPECT_EQ(localizedNotice("Launch at Login: %s %@"), CRLFormat("Launch at Login: %@", "%s %@"));
  EXPECT_NE(localizedNotice("Launch at Login: %s %@").find("%s %@"), std::string::npos);
}

TEST_F(StatusTextsTest, DetailsByKind) {
  using menu::Details;
  MenuSnapshot s = snapshotAt(48000);
  // With an empty notice the Details kind decides the text.
  EXPECT_EQ(statusCardDetails(s, "", Details::quitAndReopen, false),
            "Audio is held safely. Quit and reopen Corvale.");
  EXPECT_EQ(statusCardDetails(s, "", Details::reopenFromApplications, false),
            "Corvale needs to reopen from Applications to finish startup.");
  EXPECT_EQ(statusCardDetails(s, "", Details::driverUpdate, false),
            "Corvale needs an audio component update. Install the latest version.");
  EXPECT_EQ(statusCardDetails(s, "", Details::restartMac, false),
            "Audio is held safely. Restart the Mac to restore audio.");
  EXPECT_EQ(statusCardDetails(s, "", Details::chooseTargetDevice, false),
            "Several audio interfaces are connected. Choose one under Target Device.");
  EXPECT_EQ(statusCardDetails(s, "", Details::savedInterfaceDisconnected, false),
            "Mac speakers are active. Corvale reconnects automatically when the saved interface "
            "returns.");
  EXPECT_EQ(statusCardDetails(s, "", Details::technicalOrShortcut, false),
            "Target 48 kHz\nOutputs 1-2");
  // A notice replaces only the three informational lines.
  for (Details d : {Details::technicalOrShortcut, Details::savedInterfaceDisconnected,
                    Details::chooseTargetDevice})
    EXPECT_EQ(statusCardDetails(s, "Saving failed", d, false), "Saving failed");
  // The instruction wins over the notice, which would otherwise hide the step that restores audio.
  EXPECT_EQ(statusCardDetails(s, "Saving failed", Details::restartMac, false),
            "Audio is held safely. Restart the Mac to restore audio.");
}

// The status text itself picks the explanation; a text that is not recognised gets the general
// sentence.
TEST_F(StatusTextsTest, ReconnectRequiredDetailsByStatusText) {
  EXPECT_EQ(reconnectRequiredDetails("Target sample rate is outside the virtual driver's safe contract"),
            "The selected sample rate is not supported. Choose another rate.. Choose Reconnect "
            "Required below.");
  EXPECT_EQ(reconnectRequiredDetails("x. Output is held silent. Please choose another rate or Reconnect."),
            "Your Target Device doesn’t accept this sample rate, so output is muted. Choose another "
            "rate or Reconnect.. Choose Reconnect Required below.");
  // The unknown text is neither echoed nor used as a format.
  EXPECT_EQ(reconnectRequiredDetails("%@"),
            "Audio is paused while Corvale checks the connection. Choose Reconnect Required below.");
}

TEST_F(StatusTextsTest, ReconnectRow) {
  // reconnectAllowed stays true, so the disabled results below come from the other flags.
  ReconnectMenuContext restart{.restartNeeded = true, .reconnectAllowed = true};
  auto p = reconnectMenuPresentation(restart);
  EXPECT_EQ(p.title, "Corvale Restart Required");
  EXPECT_TRUE(p.enabled);
  restart.relaunchScheduled = true;
  EXPECT_FALSE(reconnectMenuPresentation(restart).enabled);
  // Cleared so that shuttingDown has to disable the row by itself.
  restart.relaunchScheduled = false;
  restart.shuttingDown = true;
  EXPECT_FALSE(reconnectMenuPresentation(restart).enabled);

  // The title names what is needed, but the row stays disabled even though reconnecting is
  // allowed. The driver update case below behaves the same way.
  p = reconnectMenuPresentation({.openFromApplications = true, .reconnectAllowed = true});
  EXPECT_EQ(p.title, "Open Corvale");
  EXPECT_FALSE(p.enabled);
  p = reconnectMenuPresentation({.driverUpdate = true, .reconnectAllowed = true});
  EXPECT_EQ(p.title, "Driver Update Needed");
  EXPECT_FALSE(p.enabled);

  p = reconnectMenuPresentation({.routeHeld = true, .reconnectAllowed = true, .reconnectInFlight = true});
  EXPECT_EQ(p.title, "Reconnect Required");
  EXPECT_EQ(p.help, "Restart and verify audio before sound resumes.");
  EXPECT_FALSE(p.enabled);
  // The baseline: with no other flag set, the row offers an ordinary, enabled reconnect.
  p = reconnectMenuPresentation({.reconnectAllowed = true});
  EXPECT_EQ(p.title, "Reconnect");
  EXPECT_EQ(p.help, "Rebuild the Corvale audio route.");
  EXPECT_TRUE(p.enabled);
}


// Keyed texts come from the active language's table by their key; English and a
// language without the key give the English default.
TEST_F(StatusTextsTest, KeyedTextsFollowTheLanguage) {
  using menu::Details;
  const MenuSnapshot s = snapshotAt(48000);
  const std::string english = "Corvale needs to reopen from Applications to finish startup.";
  EXPECT_EQ(statusCardDetails(s, "", Details::reopenFromApplications, false), english);
  for (const std::string& code : CRSupportedLanguageCodes()) {
    // English is skipped because its text equals the default it would be compared with.
    if (code == "en") continue;
    bundle_.setLanguage(code);
    const std::string details = statusCardDetails(s, "", Details::reopenFromApplications, false);
    // A language that lacks the key falls back to English and fails here, so each supported
    // language needs its own entry.
    EXPECT_NE(details, english) << code;
    // A lookup that returned a key name instead of a text would pass the check above.
    EXPECT_NE(details, "StaleLoginDetails") << code;
    EXPECT_NE(reconnectMenuPresentation({.openFromApplications = true}).title, "Open Corvale") << code;
  }
  // The loop leaves the last language active, so German is chosen explicitly.
  bundle_.setLanguage("de");
  EXPECT_EQ(restartPromptString("NoSuchKeyAnywhere", "The default"), "The default");
  EXPECT_EQ(statusCardDetails(s, "", Details::reopenFromApplications, false),
            "Corvale muss aus „Programme“ neu geöffnet werden, um den Start abzuschließen.");
  bundle_.setLanguage("en");
  EXPECT_EQ(statusCardDetails(s, "", Details::reopenFromApplications, false), english);
}

TEST(RuntimeStatus, WritesOnlyWhatChanged) {
  foundation::UserDefaults defaults("");
  RuntimeStatusPublisher publisher;
  // Counts the stored keys. Once they have been removed, a key that is present again must have
  // been written by a later publish.
  auto keys = [&] { return defaults.persistentDomain().size(); };
  publisher.publish(&defaults, "Active", "Studio 8", "detail", 4242);
  EXPECT_EQ(keys(), 3u);
  EXPECT_EQ(defaults.stringFor(kRuntimeStatusKey), "Active · Studio 8");
  EXPECT_EQ(defaults.integerFor(kRuntimePIDKey), 4242);
  EXPECT_EQ(defaults.stringFor(kRuntimeDetailKey), "detail");

  // The same again writes nothing: a key removed behind its back stays removed.
  defaults.remove(kRuntimeStatusKey);
  defaults.remove(kRuntimePIDKey);
  defaults.remove(kRuntimeDetailKey);
  publisher.publish(&defaults, "Active", "Studio 8", "detail", 4242);
  EXPECT_EQ(keys(), 0u);

  // The status and PID are unchanged and stay absent, so the new detail is the one key.
  publisher.publish(&defaults, "Active", "Studio 8", "new detail", 4242);
  EXPECT_EQ(keys(), 1u);
  EXPECT_EQ(defaults.stringFor(kRuntimeDetailKey), "new detail");

  // The count goes from 1 to 3 because the changed status brings the PID with it, although the PID
  // is still 4242. The empty device name reads "none".
  publisher.publish(&defaults, "Interface disconnected", "", "new detail", 4242);
  EXPECT_EQ(defaults.stringFor(kRuntimeStatusKey), "Interface disconnected · none");
  EXPECT_EQ(keys(), 3u);
  // Without defaults nothing is published, so the remembered status must not move to the new text.
  publisher.publish(nullptr, "x", "y", "z", 1);
  EXPECT_EQ(publisher.publishedStatus(), "Interface disconnected · none");
}

TEST(RuntimeStatus, FirstEmptyDetailIsWritten) {
  foundation::UserDefaults defaults("");
  defaults.setString(kRuntimeDetailKey, "stale");
  RuntimeStatusPublisher publisher;
  // The new publisher has written nothing yet, so an empty detail must still count as a change;
  // otherwise "stale" would survive.
  publisher.publish(&defaults, "Starting …", "", "", 1);
  EXPECT_EQ(defaults.stringFor(kRuntimeDetailKey), "");
}

}  // namespace
}  // namespace ostrel::menu
