/*
 * Checks hot key registration, presses, key state and layout lookup, first on a fake and on a
 * display with no server, then against a real X server. The X11 cases share a fixture whose
 * private Xvfb sets DISPLAY, so the client under test, the xdotool runs and the probe process meet
 * on the same server without being passed its name. Key presses come from xdotool, and rival
 * clients are the probe or a second xcb connection. Presses and layout changes arrive through the
 * main run loop, so a test has to turn it before it looks at what its handler recorded.
 */
#include "platform/hotkeys/HotKeys.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/hotkeys/tests/PrivateDisplay.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"

namespace ostrel::hotkeys {
namespace {

using namespace std::chrono_literals;

TEST(FakeHotKeysTest, RegistersPressesAndFailsOnDemand) {
  FakeHotKeys keys;
  std::vector<std::uint32_t> presses;
  (void)keys.installPressHandler([&](HotKeyID id) { presses.push_back(id.identifier); });
  EXPECT_EQ(keys.registerHotKey({0, 1}, 55, kControl | kOption | kCommand), Status::Success);
  // A combination is a key with its modifiers: the same pair is refused even under a new id, while
  // key 55 with Control alone is still free.
  EXPECT_EQ(keys.registerHotKey({0, 2}, 55, kControl | kOption | kCommand), Status::AlreadyTaken);
  EXPECT_EQ(keys.registerHotKey({0, 3}, 55, kControl), Status::Success);
  EXPECT_EQ(keys.registerHotKey({0, 4}, 3, 0), Status::Invalid);
  // No earlier step registered key 56, so only the modifier bit can cause this refusal.
  EXPECT_EQ(keys.registerHotKey({0, 4}, 56, 1u << 12), Status::Invalid);
  EXPECT_TRUE(keys.press(55, kControl | kOption | kCommand));
  EXPECT_FALSE(keys.press(55, kShift));
  // Id 2 was refused and id 3 needs Control alone, so the one matching press reports id 1 only.
  EXPECT_EQ(presses, (std::vector<std::uint32_t>{1}));

  struct Case {
    std::uint32_t failingKey;
    Status status;
  };
  // A failing key of 0 makes the registration of key 56 fail too: 0 stands for whatever key is
  // asked for, not for a key code.
  for (const Case c : {Case{56, Status::AlreadyTaken}, Case{0, Status::Invalid}, Case{0, Status::Unavailable}}) {
    keys.clearFailures();
    keys.failRegistrations(c.failingKey, c.status);
    EXPECT_EQ(keys.registerHotKey({0, 9}, 56, 0), c.status);
    // A failed registration leaves nothing behind, which lets each pass use id 9 again.
    EXPECT_FALSE(keys.isRegistered({0, 9}));
  }
  keys.clearFailures();
  keys.unregisterHotKey({0, 1});
  EXPECT_FALSE(keys.press(55, kControl | kOption | kCommand));

  int layouts = 0;
  keys.setLayoutChangedHandler([&] { ++layouts; });
  keys.setKey(55, "v");
  keys.changeLayout();
  // The remapping and the layout change together make one call, not two.
  EXPECT_EQ(layouts, 1);
  EXPECT_EQ(keys.keyCodeForCharacter("v"), 55u);
  EXPECT_EQ(keys.characterForKeyCode(55), "v");
}

TEST(X11HotKeysTest, WithoutADisplayEveryRegistrationIsUnavailable) {
  auto keys = createX11HotKeys(nullptr, ":4711");
  EXPECT_FALSE(keys->available());
  EXPECT_EQ(keys->registerHotKey({0, 1}, 123, 0), Status::Unavailable);
  EXPECT_EQ(keys->keyCodeForKeysym(kVolumeUpKeysym), 0u);
  EXPECT_EQ(keys->installPressHandler([](HotKeyID) {}), Status::HandlerUnavailable);
  EXPECT_EQ(keys->keyState().modifiers, 0u);
  // Unregistering an id that was never registered must be harmless.
  keys->unregisterHotKey({0, 1});
}

TEST(X11HotKeysTest, WithoutADisplayThereIsNoLayout) { EXPECT_FALSE(KeyboardLayout::fromDisplay(":4711")); }

// Returns what the command printed on standard output, without trailing newlines and spaces. The
// exit status is dropped and standard error is not captured, so a probe that ends with its usage
// message gives an empty string, which equals no expected number.
std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Each test on an X server of its own: grabs and key presses of programs
// tested beside it on a shared display would take its keys.
class X11Test : public ::testing::Test {
 protected:
  // The display member is built before this runs and has already set DISPLAY, so the client made
  // here without a display name connects to the private server.
  void SetUp() override {
    ASSERT_TRUE(display_.started()) << "Xvfb did not start";
    keys = createX11HotKeys();
    ASSERT_TRUE(keys->available());
  }
  // The client closes its connection while the server still runs; the display member's destructor
  // stops the server afterwards.
  void TearDown() override { keys.reset(); }
  testing::PrivateDisplay display_;
  std::unique_ptr<HotKeys> keys;
};

TEST_F(X11Test, VolumeKeysHaveKeyCodes) {
  for (const char* name : {kVolumeUpKeysym, kVolumeDownKeysym, kMuteKeysym}) {
    EXPECT_NE(keys->keyCodeForKeysym(name), 0u) << name;
  }
  // 0 can mean that no key has the symbol because X11 key codes start at 8.
  EXPECT_EQ(keys->keyCodeForKeysym("NoSuchKeysym"), 0u);
}

TEST_F(X11Test, AGrabbedVolumeKeyDeliversItsPressAndIsTakenForOthers) {
  const std::uint32_t up = keys->keyCodeForKeysym(kVolumeUpKeysym);
  ASSERT_NE(up, 0u);
  std::vector<std::uint32_t> presses;
  ASSERT_EQ(keys->installPressHandler([&](HotKeyID id) { presses.push_back(id.identifier); }), Status::Success);
  ASSERT_EQ(keys->registerHotKey({0, 7}, up, 0), Status::Success);
  EXPECT_EQ(keys->registerHotKey({0, 8}, up, 0), Status::AlreadyTaken);

  // Another client cannot have it while we hold it.
  EXPECT_EQ(run(std::string(HOTKEYS_PROBE) + " " + kVolumeUpKeysym), "-9878");

  ASSERT_EQ(std::system("xdotool key XF86AudioRaiseVolume"), 0);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !presses.empty(); }, 10s));
  EXPECT_EQ(presses, (std::vector<std::uint32_t>{7}));

  // Released, it is free for others again.
  keys->unregisterHotKey({0, 7});
  // Without --hold the probe registers, prints 0 and exits, and the server drops its grab with its
  // connection.
  EXPECT_EQ(run(std::string(HOTKEYS_PROBE) + " " + kVolumeUpKeysym), "0");
}

TEST_F(X11Test, ModifiedShortcutsMatchOnlyTheirModifiers) {
  const std::uint32_t v = keys->keyCodeForCharacter("v");
  ASSERT_NE(v, 0u);
  std::vector<std::uint32_t> presses;
  ASSERT_EQ(keys->installPressHandler([&](HotKeyID id) { presses.push_back(id.identifier); }), Status::Success);
  ASSERT_EQ(keys->registerHotKey({0, 1}, v, kControl | kOption), Status::Success);
  // Only the second chord has both modifiers. The plain ctrl+v goes first, so a wrong match would
  // be recorded as well and make the list longer than one.
  ASSERT_EQ(std::system("xdotool key ctrl+v ctrl+alt+v"), 0);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !presses.empty(); }, 10s));
  // The condition is never true, so the loop turns for the full 200 ms and a surplus press has
  // time to show up.
  dispatch::RunLoop::main().runUntil([] { return false; }, 200ms);
  EXPECT_EQ(presses, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(keys->modifierState(), 0u);
  EXPECT_FALSE(keys->isKeyDown(v));
}

TEST_F(X11Test, TheIdComesBackUnchangedAlsoUnderCapsLock) {
  const std::uint32_t m = keys->keyCodeForCharacter("m");
  ASSERT_NE(m, 0u);
  std::vector<HotKeyID> presses;
  ASSERT_EQ(keys->installPressHandler([&](HotKeyID id) { presses.push_back(id); }), Status::Success);
  // Both numbers need more than 16 bits and the second has its top bit set, so an id cut short or
  // clamped on its way would not compare equal.
  const HotKeyID id{0x4f535254, 0xfffffff1};
  ASSERT_EQ(keys->registerHotKey(id, m, kControl | kOption | kCommand), Status::Success);
  // The first Caps_Lock turns the lock on, the second turns it off again. In between, the chord
  // carries the lock bit in its modifier state, and an X grab matches that state exactly, so a
  // grab for the three modifiers alone would miss it.
  ASSERT_EQ(std::system("xdotool key Caps_Lock ctrl+alt+super+m Caps_Lock"), 0);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !presses.empty(); }, 10s));
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0], id);
  keys->unregisterHotKey(id);
}

TEST_F(X11Test, AHeldChordPressesOnce) {
  const std::uint32_t v = keys->keyCodeForCharacter("v");
  ASSERT_NE(v, 0u);
  std::vector<std::uint32_t> presses;
  ASSERT_EQ(keys->installPressHandler([&](HotKeyID id) { presses.push_back(id.identifier); }), Status::Success);
  ASSERT_EQ(keys->registerHotKey({0, 5}, v, kControl | kOption | kCommand), Status::Success);
  // Held long enough for the keyboard's auto-repeat, then pressed once more.
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+super+v sleep 1.2 keyup v keydown v keyup ctrl+alt+super+v"), 0);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return presses.size() >= 2; }, 10s));
  dispatch::RunLoop::main().runUntil([] { return false; }, 300ms);
  // One 5 is for the 1.2 second hold, however often the key repeated, and one for the second press
  // of v, made while the modifiers stayed down.
  EXPECT_EQ(presses, (std::vector<std::uint32_t>{5, 5}));
  keys->unregisterHotKey({0, 5});
}

TEST_F(X11Test, KeyStateHoldsTheModifiersAndTheKeysDown) {
  const std::uint32_t v = keys->keyCodeForCharacter("v");
  ASSERT_NE(v, 0u);
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+super+v"), 0);
  // The keys stay down on the server after xdotool exits. The state is copied now and checked
  // after the release, so a failed check leaves no key held.
  const KeyState held = keys->keyState();
  ASSERT_EQ(std::system("xdotool keyup ctrl+alt+super+v"), 0);
  EXPECT_EQ(held.modifiers, kControl | kOption | kCommand);
  EXPECT_TRUE(held.isDown(v));
  const KeyState after = keys->keyState();
  EXPECT_EQ(after.modifiers, 0u);
  EXPECT_FALSE(after.isDown(v));
  // X11 key codes end at 255; a larger one must read as not down.
  EXPECT_FALSE(after.isDown(300));
}

TEST_F(X11Test, BadKeysAreInvalid) {
  EXPECT_EQ(keys->registerHotKey({0, 1}, 3, 0), Status::Invalid);
  EXPECT_EQ(keys->registerHotKey({0, 1}, 300, 0), Status::Invalid);
  // The key itself is valid here, so the refusal comes from the modifier bit.
  EXPECT_EQ(keys->registerHotKey({0, 1}, keys->keyCodeForCharacter("m"), 1u << 9), Status::Invalid);
}

TEST_F(X11Test, TheKeyCodeTableAgreesWithTheServer) {
  // The X server's keymap is evdev-based: the table's codes type the ANSI letters.
  for (auto [virtualKey, character] : {std::pair<std::uint16_t, const char*>{9, "v"}, {12, "q"}, {46, "m"}, {0, "a"}, {18, "1"}}) {
    EXPECT_EQ(x11KeyCodeForVirtualKey(virtualKey), keys->keyCodeForCharacter(character)) << character;
  }
  auto layout = keys->keyboardLayout();
  ASSERT_TRUE(layout);
  // The layout is asked by virtual key, not by X11 key code: virtual key 9 is X11 key code 55.
  EXPECT_EQ(layout->asciiCharacter(9), 'v');
  EXPECT_EQ(layout->asciiCharacter(12), 'q');
}

TEST_F(X11Test, TheDisplaysLayoutReadOnceMatchesTheLiveOne) {
  auto live = keys->keyboardLayout();
  auto once = KeyboardLayout::fromDisplay();
  ASSERT_TRUE(live);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->group(), live->group());
  // Covers the whole virtual key range, including keys that type nothing, where both must answer
  // alike.
  for (std::uint16_t key = 0; key < 128; ++key) EXPECT_EQ(once->asciiCharacter(key), live->asciiCharacter(key)) << key;
}

TEST_F(X11Test, TheLayoutTranslatesKeysAndReportsChanges) {
  const std::uint32_t v = keys->keyCodeForCharacter("v");
  ASSERT_NE(v, 0u);
  EXPECT_EQ(keys->characterForKeyCode(v), "v");
  EXPECT_EQ(keys->keyCodeForKeysym("v"), v);
  // Return has a key code but no printable character, so an empty answer does not prove that a key
  // code is unused. The search below therefore also reads the raw keymap.
  EXPECT_EQ(keys->characterForKeyCode(keys->keyCodeForKeysym("Return")), "");

  // A key code without a symbol: remapping it disturbs no other test.
  std::uint32_t spare = 0;
  for (std::uint32_t k = 255; k > 8 && !spare; --k) {
    if (keys->characterForKeyCode(k).empty() && keys->keyCodeForKeysym("q") != k) {
      xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
      auto cookie = xcb_get_keyboard_mapping(probe, static_cast<xcb_keycode_t>(k), 1);
      auto* reply = xcb_get_keyboard_mapping_reply(probe, cookie, nullptr);
      bool empty = reply != nullptr;
      if (reply) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        // One key code has several symbols, for shift levels and groups; it counts as spare only
        // when all of them are 0, meaning no symbol.
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply); ++i) empty &= syms[i] == 0;
        // xcb hands over the reply as malloc memory that the caller frees.
        std::free(reply);
      }
      xcb_disconnect(probe);
      if (empty) spare = k;
    }
  }
  ASSERT_NE(spare, 0u);

  int changes = 0;
  keys->setLayoutChangedHandler([&] { ++changes; });
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  // Keysyms of Latin-1 characters equal their character codes.
  const xcb_keysym_t q = 'q';
  const xcb_keysym_t none = 0;
  xcb_change_keyboard_mapping(other, 1, static_cast<xcb_keycode_t>(spare), 1, &q);
  // No reply is awaited for this request, so nothing else would push it out of the buffer before
  // the wait.
  xcb_flush(other);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return changes > 0; }, 10s));
  // Waited for separately, so the test does not demand that the new character is readable at the
  // moment the handler runs.
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return keys->characterForKeyCode(spare) == "q"; }, 5s));
  const xcb_keysym_t w = 'w';
  xcb_change_keyboard_mapping(other, 1, static_cast<xcb_keycode_t>(spare), 1, &w);
  xcb_flush(other);
  // The change count is already above 0, so this waits for the character itself; an answer kept
  // from the first remapping would stay at q and fail.
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return keys->characterForKeyCode(spare) == "w"; }, 5s));
  xcb_change_keyboard_mapping(other, 1, static_cast<xcb_keycode_t>(spare), 1, &none);
  xcb_disconnect(other);
}

}  // namespace
}  // namespace ostrel::hotkeys
