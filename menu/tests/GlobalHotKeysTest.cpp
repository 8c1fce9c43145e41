// The global shortcuts on the hot-key test double: registration rounds,
// generations, notices, presses, layout changes and the quit tear-down.
#include <gtest/gtest.h>

#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "menu/tests/MenuTestSupport.h"
#include "menu/tests/TestShell.h"
#include "menu/tests/TrackingTestSupport.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/ui/Application.h"

namespace ostrel::menu {
namespace {

using hotkeys::HotKeyID;

// The modifiers expected on the registered shortcuts, and the ones the polling tests hold down.
constexpr std::uint32_t kChord = hotkeys::kControl | hotkeys::kOption | hotkeys::kCommand;

// The hot-key double knows keys by X11 key code, while the tests and the key tables use virtual
// key codes. Expected keys and scripted failures both have to pass through this conversion to
// match.
std::uint32_t x11(std::uint16_t virtualKey) { return hotkeys::x11KeyCodeForVirtualKey(virtualKey); }

audio::Device device(const std::string& uid, std::uint32_t channels) {
  return testing::target(uid, uid, channels).device;
}

// Each UID doubles as the device's name here, so `active` names the active target both ways. The
// pair defaults to channels 1 and 2.
MenuSnapshot snapshot(std::vector<audio::Device> devices, const std::string& active, std::uint32_t left = 1,
                      std::uint32_t right = 2) {
  MenuSnapshot s = testing::activeSnapshot(std::move(devices), active, left, right);
  s.activeTargetName = active;
  return s;
}

// The US layout with two keys' characters swapped.
std::shared_ptr<const hotkeys::KeyboardLayout> usSwapping(std::uint16_t a, std::uint16_t b) {
  auto us = hotkeys::KeyboardLayout::fromNames("us");
  std::array<char, 128> table{};
  // If the US layout cannot be loaded the table stays all zeros and the swap changes nothing.
  // Otherwise usSwapping(13, 9) makes position 13 type "v" and position 9 type "w".
  for (std::uint16_t k = 0; k < 128; ++k) table[k] = us ? us->asciiCharacter(k) : 0;
  std::swap(table[a], table[b]);
  return std::make_shared<hotkeys::KeyboardLayout>(table);
}

// Logs the shell calls made during the quit tear-down and on a layout change, so their order can
// be compared. atClose runs inside the closing of the onboarding window, which lets a test look at
// the menu halfway through the tear-down.
class LoggingShell : public testing::TestShell {
 public:
  void retireDeviceOnboardingRetryTimer() override { log.push_back("onboarding retry timer"); }
  void retireUpdatesForQuit() override { log.push_back("updates"); }
  void closeOnboardingForQuit() override {
    log.push_back("onboarding window");
    if (atClose) atClose();
  }
  void onboardingKeyboardLayoutDidChange() override { log.push_back("onboarding layout"); }
  std::vector<std::string> log;
  std::function<void()> atClose;
};

// Drives a StatusMenu with scripted windows, a manual clock and the hot-key double. menu_ is
// declared after the shell, the clock, the keys and the window log it works with, so it is
// destroyed before them. SetUp() stops short of configureHotKeys(): tests script failures or a
// layout first and then start the shortcuts themselves.
class GlobalHotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    useLayout(nullptr);
    menu_ = std::make_unique<StatusMenu>(shell_, foundation::UserDefaults::standard(), 4242);
    shell_.menu = menu_.get();
    auto windows = std::make_unique<testing::ScriptedWindows>(windowLog_);
    // The raw pointer has to be taken before the move below empties the unique_ptr. It points to
    // an object handed to the menu, so it is of use only while menu_ lives.
    windows_ = windows.get();
    menu_->setTrackingWindowSystemForTesting(std::move(windows), clock_);
    menu_->configureApplicationMenus(true, false);
    menu_->setDeviceMenusRefresher([this](const MenuSnapshot&) { ++rebuilds_; });
    menu_->setHotKeyService(keys_);
  }
  void TearDown() override {
    // shell_ outlives menu_, so its pointer is cleared before the menu is destroyed.
    shell_.menu = nullptr;
    // The layout source is shared by the whole process; left in place, it would carry this test's
    // layout into the next one.
    useLayout(nullptr);
  }
  static void useLayout(std::shared_ptr<const hotkeys::KeyboardLayout> layout) {
    // The source is replaced first and the cached letters are dropped second. Without the second
    // step letters already looked up on the old layout would stay in use.
    menu::setKeyboardLayoutSource([layout] { return layout; });
    menu::invalidateShortcutLetterKeys();
  }
  // Runs `inside` while the menu is open (the pop-up returns when it ends).
  void whileOpen(const std::function<void()>& inside) {
    // The script holds its own copy of `inside` and sends the open and close notifications itself,
    // around the body. The body therefore sees the menu in its open state, and the code after
    // whileOpen() sees what the close left behind.
    windows_->script = [this, inside](ui::Menu& menu, double, double) {
      menu_->menuWillOpen(menu);
      inside();
      menu_->menuDidClose(menu);
    };
    menu_->showStatusMenu();
  }
  std::string runtimeDetail() const {
    // A missing entry reads as empty text, so searches in it simply find nothing.
    return foundation::UserDefaults::standard()->stringFor(kRuntimeDetailKey).value_or("");
  }
  std::vector<std::string> osdEvents() const { return shell_.eventTexts("osd"); }

  testing::LocalizedBundle bundle_;
  LoggingShell shell_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<hotkeys::FakeHotKeys> keys_ = std::make_shared<hotkeys::FakeHotKeys>();
  std::vector<std::string> windowLog_;
  testing::ScriptedWindows* windows_ = nullptr;
  std::unique_ptr<StatusMenu> menu_;
  int rebuilds_ = 0;
};

TEST_F(GlobalHotKeysTest, StartRegistersThePrimaryAndTargetGroups) {
  menu_->configureHotKeys();
  const auto state = menu_->hotKeyState();
  EXPECT_TRUE(state.handlerInstalled);
  EXPECT_TRUE(state.layoutObserved);
  EXPECT_EQ(state.primaryRegistered, (std::array<bool, 4>{true, true, true, true}));
  EXPECT_EQ(state.targetGeneration, 1u) << "the target group advances even without devices";
  EXPECT_EQ(state.outputPairGeneration, 0u) << "the pair group waits for a snapshot";
  // Primary ids are the plain numbers 1 to 4, without a generation. With no layout supplied the
  // letters fall back to their US positions, such as 9 for V and 46 for M.
  const std::pair<std::uint32_t, std::uint16_t> primaries[] = {{1, 9}, {2, 46}, {3, 11}, {4, 45}};
  for (auto [id, key] : primaries) {
    const auto reg = keys_->registration({kHotKeySignature, id});
    ASSERT_TRUE(reg) << id;
    EXPECT_EQ(reg->first, x11(key));
    EXPECT_EQ(reg->second, kChord);
  }
  EXPECT_TRUE(menu_->hotKeyNotice().empty());
  EXPECT_FALSE(menu_->globalShortcutsUnavailable());
}

TEST_F(GlobalHotKeysTest, WithoutAHandlerNothingIsRegistered) {
  keys_->failHandlerInstall(true);
  menu_->configureHotKeys();
  EXPECT_EQ(menu_->hotKeyNotice(), "Global shortcuts unavailable (-9868)");
  EXPECT_TRUE(keys_->registrations().empty());
  // This snapshot would normally fill four pair slots and one target slot. Without a handler
  // nobody would receive their presses, so the later rounds must stay empty too, not just the
  // first.
  menu_->applySnapshot(snapshot({device("studio", 8)}, "studio"));
  EXPECT_TRUE(keys_->registrations().empty());
  EXPECT_TRUE(menu_->hotKeyState().layoutObserved);
}

TEST_F(GlobalHotKeysTest, PairSlotsFollowTheActiveTarget) {
  menu_->configureHotKeys();
  struct Case {
    const char* name;
    std::vector<audio::Device> devices;
    std::uint16_t mask;
  };
  // Bit n - 1 of the mask stands for slot n, and a slot takes two channels. 7 channels give three
  // whole pairs, 0b111; 24 give twelve, of which ten have a key, 0x3ff. A UID that occurs twice
  // does not identify one target, so it gets no slots.
  const Case cases[] = {
      {"7 channels", {device("a", 7)}, 0b111},
      {"24 channels", {device("b", 24)}, 0x3ff},
      {"1 channel", {device("c", 1)}, 0},
      {"the active UID twice", {device("d", 8), device("d", 8)}, 0},
  };
  for (const Case& c : cases) {
    menu_->applySnapshot(snapshot(c.devices, c.devices.front().uid));
    EXPECT_EQ(menu_->hotKeyState().outputPairMask, c.mask) << c.name;
  }
}

TEST_F(GlobalHotKeysTest, FirstIdentifiersAre17AndUpOnTheDigitKeys) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 6)}, "studio"));
  ASSERT_EQ(menu_->hotKeyState().outputPairGeneration, 1u);
  // An id is generation * 16 + slot. In generation 1 the three pairs of a 6-channel device get 17,
  // 18 and 19, and 20 would be a fourth pair that does not exist.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const auto reg = keys_->registration({kHotKeySignature, 16 + n});
    ASSERT_TRUE(reg) << n;
    EXPECT_EQ(reg->first, x11(kOutputPairDigitKeyCodes[n - 1]));
  }
  EXPECT_FALSE(keys_->registration({kHotKeySignature, 20}));
  // The target slots: studio is slot 2 (slot 1 is the built-in speakers').
  const std::uint32_t g = menu_->hotKeyState().targetGeneration;
  EXPECT_EQ(g, 2u) << "start, then the first plan";
  // With generation 2 and slot 2 the id is 2 * 16 + 2 = 34.
  EXPECT_TRUE(keys_->registration({kTargetHotKeySignature, g * 16 + 2}));
}

TEST_F(GlobalHotKeysTest, PressesActOnTheCurrentGenerationOnly) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 24)}, "studio", 19, 20));
  const std::uint32_t g = menu_->hotKeyState().outputPairGeneration;
  // Slot n covers channels 2n - 1 and 2n, so slot 10 is 19-20. In generation 1 its id is 26.
  EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, g * 16 + 10}), kNoErr);
  EXPECT_EQ(osdEvents().back(), "Output Pair Outputs 19-20 (user)") << "⌃⌥⌘0 chooses channels 19-20";

  // A device change re-registers the group; the old generation's press does nothing.
  menu_->applySnapshot(snapshot({device("studio", 24), device("alpha", 8)}, "alpha", 1, 2));
  menu_->applySnapshot(snapshot({device("studio", 24), device("alpha", 8)}, "studio", 19, 20));
  // The active target went to alpha and came back, so the plan looks the same as at the start.
  // Just the generation inside the id can tell the old press from a new one.
  ASSERT_GT(menu_->hotKeyState().outputPairGeneration, g);
  const std::size_t before = osdEvents().size();
  const int requests = shell_.controlRequests;
  // A stale press still counts as handled. It shows no display and asks the controller for
  // nothing.
  EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, g * 16 + 10}), kNoErr);
  EXPECT_EQ(osdEvents().size(), before);
  EXPECT_EQ(shell_.controlRequests, requests);
}

TEST_F(GlobalHotKeysTest, IdsThatAreNotOursAreNotHandled) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 8)}, "studio"));
  const int requests = shell_.controlRequests;
  // Ids 5 to 15 lie between the primaries, 1 to 4, and the first slotted id, 17. They name no
  // shortcut, so the event is passed back as not handled.
  for (std::uint32_t id = 5; id <= 15; ++id)
    EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, id}), kEventNotHandledErr) << id;
  // The target group has no plain ids: 1 is a primary under the other signature but means nothing
  // under this one.
  for (std::uint32_t id : {0u, 1u, 10u, 15u})
    EXPECT_EQ(menu_->globalHotKeyHandler({kTargetHotKeySignature, id}), kEventNotHandledErr) << id;
  EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, 0}), kEventNotHandledErr);
  // The low four bits are 15, which is outside the slots 1 to 10, so the id is refused for its
  // form before its generation matters.
  EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, 0xffffffff}), kEventNotHandledErr);
  EXPECT_EQ(menu_->globalHotKeyHandler({0x41424344, 1}), kEventNotHandledErr) << "another signature";
  EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, 16 * 5 + 3}), kNoErr) << "slotted, stale: dropped";
  EXPECT_EQ(shell_.controlRequests, requests);
  EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, 1}), kNoErr);
  EXPECT_EQ(shell_.controlRequests, requests + 1) << "⌃⌥⌘V asks the controller";
}

TEST_F(GlobalHotKeysTest, PressesWhileTheMenuIsOpenAreSwallowed) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 8)}, "studio"));
  const int requests = shell_.controlRequests;
  whileOpen([&] {
    EXPECT_TRUE(keys_->registrations().empty()) << "the open menu holds the keys";
    // A press may already be on its way when the keys are released. It is reported as handled and
    // dropped, so it cannot act a second time beside the open menu's own shortcuts.
    for (std::uint32_t id : {1u, 2u, 17u})
      EXPECT_EQ(menu_->globalHotKeyHandler({kHotKeySignature, id}), kNoErr);
  });
  EXPECT_LE(shell_.controlRequests, requests + 1) << "at most the opening's fresh view";
  // 4 primaries, 4 pairs of the 8-channel device and 1 target.
  EXPECT_EQ(keys_->registrations().size(), 4u + 4u + 1u) << "all three rounds ran at close";
}

TEST_F(GlobalHotKeysTest, ATakenKeyIsNamedAndRetriedAlone) {
  // The failure has to be scripted before configureHotKeys(), which makes the first registration
  // attempt.
  keys_->failRegistrations(x11(9), hotkeys::Status::AlreadyTaken);
  menu_->configureHotKeys();
  EXPECT_EQ(menu_->hotKeyNotice(), "Global shortcuts unavailable: ⌃⌥⌘V (-9878)");
  EXPECT_TRUE(menu_->globalShortcutsUnavailable());
  menu_->applySnapshot(snapshot({device("studio", 8)}, "studio"));
  // The notice reaches the stored runtime detail through applySnapshot().
  EXPECT_NE(runtimeDetail().find("Global shortcuts unavailable: ⌃⌥⌘V (-9878)"), std::string::npos);
  keys_->calls.clear();
  keys_->clearFailures();
  menu_->registerPrimaryGlobalHotKeys();
  // The call log was emptied just before the retry, so this exact match proves that the three
  // primaries already held were not registered again.
  EXPECT_EQ(keys_->calls, std::vector<std::string>{"register 'OSRT' 1 key " + std::to_string(x11(9))});
  EXPECT_TRUE(menu_->hotKeyNotice().empty());
}

TEST_F(GlobalHotKeysTest, FailedSlotsAreListed) {
  keys_->failRegistrations(x11(kOutputPairDigitKeyCodes[1]), hotkeys::Status::AlreadyTaken);
  // Index 2 is the third top-row key, E, and belongs to target slot 3. Slot 1 is kept for the
  // built-in speakers, so a sits in slot 2 and b in slot 3, and it is b that loses its key.
  keys_->failRegistrations(x11(menu::kPhysicalKeyCodes[2]), hotkeys::Status::Invalid);
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("a", 8), device("b", 8)}, "a"));
  EXPECT_EQ(menu_->outputPairHotKeyNotice(), "Output shortcuts unavailable: ⌃⌥⌘2");
  // Index 1 in the digit table is slot 2, so bit 1 is missing from 0b1101. One failed slot does
  // not take slots 1, 3 and 4 with it.
  EXPECT_EQ(menu_->hotKeyState().outputPairMask, 0b1101);
  EXPECT_EQ(menu_->targetHotKeyNotice(), "Interface shortcuts unavailable: ⌃⌥⌘E");
}

// The notices speak the active language; the Arabic ones keep the key list left to right.
TEST_F(GlobalHotKeysTest, NoticesSpeakTheActiveLanguage) {
  struct Case {
    const char* language;
    bool handlerFails;
    std::string primary, outputPair, target;
  };
  // U+2066 opens a left-to-right isolate and U+2069 ends it. Both are part of the expected Arabic
  // text and are written as escapes because they have no visible shape.
  const Case cases[] = {
      {"de", false, "Systemweite Tastenkürzel nicht verfügbar: ⌃⌥⌘V (-9878)",
       "Tastenkürzel für Ausgänge nicht verfügbar: ⌃⌥⌘2", "Tastenkürzel für Interfaces nicht verfügbar: ⌃⌥⌘E"},
      {"ar", false, "اختصارات لوحة المفاتيح العامة غير متاحة: \u2066⌃⌥⌘V (-9878)\u2069",
       "اختصارات المخارج غير متاحة: \u2066⌃⌥⌘2\u2069", "اختصارات الواجهات غير متاحة: \u2066⌃⌥⌘E\u2069"},
      {"fr", true, "Raccourcis clavier globaux indisponibles (-9868)", "", ""},
  };
  for (const Case& c : cases) {
    bundle_.setLanguage(c.language);
    auto keys = std::make_shared<hotkeys::FakeHotKeys>();
    // In the French row the handler fails before any key is tried. The failures scripted below
    // then have no effect, and the pair and target notices stay empty.
    keys->failHandlerInstall(c.handlerFails);
    keys->failRegistrations(x11(9), hotkeys::Status::AlreadyTaken);
    keys->failRegistrations(x11(kOutputPairDigitKeyCodes[1]), hotkeys::Status::AlreadyTaken);
    keys->failRegistrations(x11(menu::kPhysicalKeyCodes[2]), hotkeys::Status::Invalid);
    GlobalShortcuts shortcuts(shell_, {});
    shortcuts.setService(keys);
    const MenuSnapshot s = snapshot({device("a", 8), device("b", 8)}, "a");
    // The targets are made known before the start, so configure() registers them in its own target
    // round. The pairs are planned after it, once the handler is there.
    shortcuts.refreshTargets(s);
    shortcuts.configure();
    shortcuts.refreshOutputPairs(s);
    EXPECT_EQ(shortcuts.primaryNotice(), c.primary) << c.language;
    EXPECT_EQ(shortcuts.outputPairNotice(), c.outputPair) << c.language;
    EXPECT_EQ(shortcuts.targetNotice(), c.target) << c.language;
    shortcuts.retire();
  }
}

TEST_F(GlobalHotKeysTest, AnUnchangedPlanMakesNoCalls) {
  menu_->configureHotKeys();
  const MenuSnapshot s = snapshot({device("studio", 8), device("alpha", 4)}, "studio");
  menu_->applySnapshot(s);
  // The first snapshot's registrations are cleared from the log. After that a repeated snapshot
  // must neither release nor register a key, so presses of the current generation stay valid.
  keys_->calls.clear();
  menu_->applySnapshot(s);
  menu_->applySnapshot(s);
  EXPECT_TRUE(keys_->calls.empty());
}

TEST_F(GlobalHotKeysTest, ATopRowKeyTypingAPrimaryLetterGetsNoHotKey) {
  // The W position types "v" (and the V position "w").
  useLayout(usSwapping(13, 9));
  // The swapped layout is in place before the start, so the primary letters are looked up on it
  // from the first round.
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("a", 2), device("b", 2), device("c", 2)}, "a"));
  EXPECT_EQ(keys_->registration({kHotKeySignature, 1})->first, x11(13)) << "⌃⌥⌘V follows the layout";
  const std::uint32_t g = menu_->hotKeyState().targetGeneration;
  // V now sits on position 13, the key that slot 2 would use with the same modifiers. The primary
  // shortcut wins and the slot is left out.
  EXPECT_FALSE(keys_->registration({kTargetHotKeySignature, g * 16 + 2})) << "slot 2 sits on the W position";
  EXPECT_TRUE(keys_->registration({kTargetHotKeySignature, g * 16 + 3}));
  EXPECT_TRUE(keys_->registration({kTargetHotKeySignature, g * 16 + 4}));
  // A slot left out because of the layout is not a failed registration, so no notice appears.
  EXPECT_TRUE(menu_->targetHotKeyNotice().empty());
}

// The piece with room for one generation per group: the round after the
// first finds the id space exhausted.
TEST_F(GlobalHotKeysTest, ExhaustedGenerationsRegisterNothing) {
  // The last argument is the largest generation a group may use.
  GlobalShortcuts shortcuts(shell_, {}, 1);
  shortcuts.setService(keys_);
  const MenuSnapshot first = snapshot({device("studio", 8), device("alpha", 4)}, "studio");
  // Known before the start, so the start's own target round registers them.
  ASSERT_TRUE(shortcuts.refreshTargets(first));
  shortcuts.configure();
  ASSERT_TRUE(shortcuts.refreshOutputPairs(first));
  ASSERT_EQ(shortcuts.state().outputPairMask, 0b1111) << "the first round has its generation";
  ASSERT_NE(shortcuts.state().targetMask, 0);
  ASSERT_TRUE(shortcuts.outputPairNotice().empty());

  // Another active target, another order and a third device: both the pairs and the targets have
  // to change, and each group would need generation 2.
  const MenuSnapshot other = snapshot({device("alpha", 4), device("studio", 8), device("third", 2)}, "alpha");
  ASSERT_TRUE(shortcuts.refreshOutputPairs(other));
  ASSERT_TRUE(shortcuts.refreshTargets(other));
  EXPECT_EQ(shortcuts.outputPairNotice(), "Output shortcuts disabled · registration ID space exhausted");
  EXPECT_EQ(shortcuts.targetNotice(), "Interface shortcuts disabled · registration ID space exhausted");
  // The old keys are released even though new ones cannot be registered. Keeping them would let a
  // key act on a plan that no longer applies.
  EXPECT_EQ(shortcuts.state().outputPairMask, 0);
  EXPECT_EQ(shortcuts.state().targetMask, 0);
  EXPECT_EQ(shortcuts.state().outputPairGeneration, 1u) << "no id is used twice";
  EXPECT_EQ(shortcuts.state().targetGeneration, 1u);
  EXPECT_EQ(keys_->registrations().size(), 4u) << "only the primary letters";
  // The generation is still 1, so the number alone would match this press. With the mask at 0 the
  // slot itself has to be reported as dead.
  EXPECT_FALSE(shortcuts.outputPairSlotLive(1, 1)) << "a press from the last round is stale";
  shortcuts.retire();
}

TEST_F(GlobalHotKeysTest, LayoutChangeWhileClosedRegistersEverythingAgain) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 8), device("alpha", 4)}, "studio"));
  const std::string detail = runtimeDetail();
  keys_->calls.clear();
  const int rebuilds = rebuilds_;
  // Another layout: M now on the N key.
  menu_->setKeyboardLayoutReader([] { return usSwapping(45, 46); });
  keys_->changeLayout();
  // Runs whatever the change has posted to the main run loop before the results are read.
  dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
  // After the swap position 45 types "m", so primary 2 moves there from 46.
  EXPECT_EQ(keys_->registration({kHotKeySignature, 2})->first, x11(45));
  int registers = 0;
  // The word must stand at the very start of the entry, so releases are not counted as
  // registrations.
  for (const auto& c : keys_->calls) registers += c.rfind("register", 0) == 0;
  EXPECT_EQ(registers, 4 + 4 + 2) << "primary, pairs, targets";
  EXPECT_EQ(rebuilds_, rebuilds + 1) << "the rows' texts follow the layout";
  EXPECT_EQ(shell_.log, std::vector<std::string>{"onboarding layout"});
  EXPECT_EQ(runtimeDetail(), detail) << "no snapshot applied: availability did not change";

  // A layout on which ⌃⌥⌘V is taken: the availability flips and the menu learns it.
  keys_->failRegistrations(x11(9), hotkeys::Status::AlreadyTaken);
  menu_->setKeyboardLayoutReader([] { return std::shared_ptr<const hotkeys::KeyboardLayout>(); });
  keys_->changeLayout();
  dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
  EXPECT_NE(runtimeDetail().find("⌃⌥⌘V (-9878)"), std::string::npos);
}

TEST_F(GlobalHotKeysTest, LayoutChangeWhileOpenRefreshesOnlyTheTargetRows) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 8), device("alpha", 4)}, "studio"));
  whileOpen([&] {
    // Opening the menu has already released the keys. The log is cleared here so that it shows
    // what the layout change alone does.
    keys_->calls.clear();
    menu_->keyboardLayoutDidChange();
    EXPECT_TRUE(keys_->calls.empty()) << "registration waits for the close";
  });
  // Closing the menu runs the postponed registration.
  EXPECT_FALSE(keys_->calls.empty());
}

TEST_F(GlobalHotKeysTest, QuitTearsDownInOrderAndTwiceIsHarmless) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 8), device("alpha", 4)}, "studio"));
  menu_->applySnapshot(snapshot({device("studio", 8), device("alpha", 4)}, "studio"));
  // Leaves a display pending, so the tear-down has something to cancel.
  menu_->scheduleSoundDrivenVolumeOSD(false);
  const auto before = menu_->hotKeyState();
  // Runs in the middle of retireMenuEventSources(), after the retry timer and the updates and
  // before the shortcuts. An order that released the keys earlier would fail here.
  shell_.atClose = [&] {
    // Up to the onboarding window nothing of ours is touched yet.
    EXPECT_TRUE(menu_->soundDrivenOSDPending());
    EXPECT_FALSE(keys_->registrations().empty());
  };
  menu_->retireMenuEventSources();
  EXPECT_EQ(shell_.log, (std::vector<std::string>{"onboarding retry timer", "updates", "onboarding window"}));
  EXPECT_FALSE(menu_->soundDrivenOSDPending());
  EXPECT_TRUE(keys_->registrations().empty());
  const auto after = menu_->hotKeyState();
  EXPECT_EQ(after.outputPairMask, 0);
  EXPECT_EQ(after.targetMask, 0);
  EXPECT_EQ(after.outputPairSlotCount, 0u);
  EXPECT_EQ(after.outputPairTargetUID, "");
  // Both groups move on by one generation although nothing is registered in it. A press already
  // queued with the old number then matches no current round.
  EXPECT_EQ(after.outputPairGeneration, before.outputPairGeneration + 1) << "a queued press is stale";
  EXPECT_EQ(after.targetGeneration, before.targetGeneration + 1);
  EXPECT_FALSE(after.handlerInstalled);
  EXPECT_FALSE(after.layoutObserved);
  EXPECT_FALSE(keys_->hasPressHandler());
  EXPECT_FALSE(menu_->menuTrackingKeyMonitorInstalled());

  // These checks expect live keys and a pending display, which are gone now, and would fail if the
  // second pass closed the window again.
  shell_.atClose = nullptr;
  menu_->retireMenuEventSources();
  EXPECT_TRUE(keys_->registrations().empty());
  // With the press handler removed there is nobody to take the event.
  EXPECT_FALSE(keys_->deliver({kHotKeySignature, 1}));
}

}  // namespace
}  // namespace ostrel::menu

namespace ostrel::menu {
namespace {

using menu::localKeyEvent;

// The shortcuts of the open menu: the sources, the debounce and the actions.
class MenuShortcutsTest : public GlobalHotKeysTest {
 protected:
  void SetUp() override {
    GlobalHotKeysTest::SetUp();
    // The debounce reads the time through this function on demand, so a change to wall_ counts
    // from the next key press. It is separate from the manual clock given to the window system.
    menu_->setShortcutWallClockForTesting([this] { return wall_; });
    menu_->configureHotKeys();
    menu_->applySnapshot(snapshot({device("studio", 6), device("alpha", 4)}, "studio"));
  }
  // Holds the keys on the fake keyboard and polls once.
  void poll(std::uint32_t modifiers, std::initializer_list<std::uint16_t> virtualKeys) {
    keys_->setModifierState(modifiers);
    // All keys are released first, so a call describes the whole keyboard: poll(0, {}) means that
    // nothing is held.
    for (std::uint32_t k = 0; k < 256; ++k) keys_->setKeyDown(k, false);
    for (std::uint16_t k : virtualKeys) keys_->setKeyDown(x11(k), true);
    menu_->pollMenuTrackingHidChords();
  }
  // The controller stops: the card says so and Reconnect is disabled.
  void stopController() {
    MenuSnapshot s = snapshot({device("studio", 6), device("alpha", 4)}, "studio");
    s.view.status = controller::Status::stopping;
    menu_->applySnapshot(s);
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_FALSE(menu_->reconnectItem()->isEnabled());
  }
  double wall_ = 800000000.0;
};

TEST_F(MenuShortcutsTest, OnePressThroughThreeSourcesTogglesOnce) {
  whileOpen([&] {
    const int before = shell_.controlRequests;
    // The flags stand for Control, Option, Command and Shift, in that order. wall_ does not move
    // during the next three calls, so the key event, the raw handler and the poll all report one
    // press, and just the first may toggle.
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(9, true, true, true, false)));
    EXPECT_TRUE(menu_->menuTrackingRawKeyHandler(9, ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand));
    poll(kChord, {9});
    EXPECT_EQ(shell_.controlRequests, before + 1) << "one toggle";
    wall_ += 0.3;
    // The poll fires when a chord goes down, so the key must be seen released before it can fire
    // again.
    poll(0, {});
    poll(kChord, {9});
    EXPECT_EQ(shell_.controlRequests, before + 2) << "0.3 s later it toggles again";
    // The last accepted press was 0.2 s ago, which still falls within the debounce; 0.3 s above
    // did not.
    wall_ += 0.2;
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(9, true, true, true, false)))
        << "0.2 s later: taken";
    EXPECT_EQ(shell_.controlRequests, before + 2) << "and ignored";
    // The elapsed time is now negative. If that counted as too soon, shortcuts would stay dead
    // until the clock had caught up.
    wall_ -= 10;
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(9, true, true, true, false)));
    EXPECT_EQ(shell_.controlRequests, before + 3) << "a clock gone back accepts";
  });
}

TEST_F(MenuShortcutsTest, ThePollFiresOnTheTransitionToDown) {
  whileOpen([&] {
    const int before = shell_.controlRequests;
    poll(kChord, {9});
    EXPECT_EQ(menu_->menuTrackingHidChordDownMask(), 1u);
    // A full second passes, so the debounce cannot be what holds back the second toggle; the
    // chord's bit in the mask does.
    wall_ += 1;
    poll(kChord, {9});
    EXPECT_EQ(shell_.controlRequests, before + 1) << "held: once";
    poll(kChord, {});
    EXPECT_EQ(menu_->menuTrackingHidChordDownMask(), 0u);
    wall_ += 1;
    poll(kChord, {9});
    EXPECT_EQ(shell_.controlRequests, before + 2) << "released and pressed: again";
    // V stays down, but the added Shift makes it another chord. The bit is cleared without an
    // action, and so it is when Option is missing below.
    poll(kChord | hotkeys::kShift, {9});
    EXPECT_EQ(menu_->menuTrackingHidChordDownMask(), 0u) << "other modifiers clear the mask";
    poll(hotkeys::kControl | hotkeys::kCommand, {9});
    EXPECT_EQ(menu_->menuTrackingHidChordDownMask(), 0u);
    EXPECT_EQ(shell_.controlRequests, before + 2);
    // ⌘ alone: the utility letters only; R is both a letter and the top-row
    // R position, looked at once.
    stopController();
    poll(hotkeys::kCommand, {15});
    // Bit 16 alone is expected. If R were also looked at as a top-row position, a second bit would
    // be set.
    EXPECT_EQ(menu_->menuTrackingHidChordDownMask(), 1u << 16);
  });
}

TEST_F(MenuShortcutsTest, UtilityLettersWorkOnlyWhileOpen) {
  // With the menu closed ⌘X is not taken and does not quit.
  EXPECT_FALSE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(7, false, false, true, false)));
  EXPECT_EQ(shell_.terminations, 0);
  whileOpen([&] {
    stopController();
    const int before = shell_.controlRequests;
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(15, false, false, true, false)))
        << "⌘R with Reconnect disabled is taken";
    EXPECT_EQ(shell_.controlRequests, before) << "and does nothing";
    EXPECT_FALSE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(37, false, false, true, true))) << "⌘⇧L";
    // The extra argument marks an auto-repeat. Holding ⌘X down must not quit, but the event is
    // still kept from going further.
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(7, false, false, true, false), true))
        << "an auto-repeat is taken";
    EXPECT_EQ(shell_.terminations, 0) << "and does nothing";
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(7, false, false, true, false)));
    EXPECT_EQ(shell_.terminations, 1) << "⌘X quits";
  });
}

TEST_F(MenuShortcutsTest, PairShortcutChoosesOnTheActiveTarget) {
  menu_->applySnapshot(snapshot({device("studio", 6), device("alpha", 4)}, "studio", 5, 6));
  whileOpen([&] {
    // Key 20 is the digit 3. Slot 3 covers channels 5 and 6, which studio has and the snapshot
    // already shows as active.
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(20, true, true, true, false)));
  });
  EXPECT_EQ(osdEvents().back(), "Output Pair Outputs 5-6 (user)");

  menu_->applySnapshot(snapshot({device("studio", 6), device("alpha", 4)}, "alpha"));
  const std::size_t before = osdEvents().size();
  const int requests = shell_.controlRequests;
  whileOpen([&] {
    // The press is taken although alpha has just two pairs, so it does not travel on to another
    // receiver.
    EXPECT_TRUE(menu_->corvalePerformTrackingKeyEquivalent(localKeyEvent(20, true, true, true, false)));
  });
  EXPECT_EQ(osdEvents().size(), before) << "a 4-channel target has no third pair";
  EXPECT_LE(shell_.controlRequests, requests + 1) << "at most the opening's fresh view";

  // An armed pair row carries its slot; the row's own UID is not used.
  menu_->applySnapshot(snapshot({device("studio", 6), device("alpha", 4)}, "studio", 3, 4));
  whileOpen([&] {
    ui::MenuItem row("3/4");
    row.setRepresentedObject(makeOutputPairIntent("alpha", 3, 4));
    menu_->performOutputPairMenuShortcut(row);
  });
  EXPECT_EQ(osdEvents().back(), "Output Pair Outputs 3-4 (user)");
}

TEST_F(MenuShortcutsTest, OpeningAndClosingHandTheKeysOver) {
  whileOpen([&] {
    EXPECT_TRUE(keys_->registrations().empty());
    EXPECT_TRUE(menu_->menuTrackingKeyMonitorInstalled());
    EXPECT_TRUE(menu_->menuTrackingHidChordPollRunning());
    EXPECT_EQ(menu_->volumeToggleItem()->keyEquivalent(), "v");
    EXPECT_EQ(menu_->monoItem()->keyEquivalent(), "m");
    // Sets a bit in the mask, so that finding 0 after the close proves a reset and not an
    // untouched value.
    poll(kChord, {46});
    EXPECT_NE(menu_->menuTrackingHidChordDownMask(), 0u);
    // Cleared as the last step inside, so the log below holds just what the close does.
    keys_->calls.clear();
  });
  EXPECT_FALSE(menu_->menuTrackingKeyMonitorInstalled());
  EXPECT_FALSE(menu_->menuTrackingRawKeyHandlerInstalled());
  EXPECT_FALSE(menu_->menuTrackingHidChordPollRunning());
  EXPECT_EQ(menu_->menuTrackingHidChordDownMask(), 0u);
  // The letters are shown in the menu's rows while it is open and removed when the global keys
  // take over again.
  EXPECT_EQ(menu_->volumeToggleItem()->keyEquivalent(), "");
  EXPECT_EQ(menu_->monoItem()->keyEquivalent(), "");
  std::vector<std::string> rounds;
  for (const auto& c : keys_->calls)
    if (c.rfind("register", 0) == 0) rounds.push_back(c.substr(9, 6));
  // "register " is nine characters long, so substr(9, 6) cuts out the quoted signature. Primaries
  // and pairs share one: 4 letters and 3 pairs of the 6-channel device.
  EXPECT_EQ(std::count(rounds.begin(), rounds.end(), "'OSRT'"), 4 + 3) << "primary and pairs";
  EXPECT_EQ(std::count(rounds.begin(), rounds.end(), "'OSRI'"), 2) << "targets";
}

}  // namespace
}  // namespace ostrel::menu

namespace ostrel::menu {
namespace {

TEST_F(GlobalHotKeysTest, ATargetPressSelectsItsSlotsDevice) {
  menu_->configureHotKeys();
  audio::Device speakers = device("BuiltInSpeakerDevice", 2);
  // The built-in transport puts the speakers in slot 1. Studio follows in slot 2 and display in
  // slot 3, which gives the mask 0b111.
  speakers.transportType = simaudio::transport::kBuiltIn;
  menu_->applySnapshot(snapshot({speakers, device("studio", 8), device("display", 2)}, "studio"));
  const std::uint32_t g = menu_->hotKeyState().targetGeneration;
  EXPECT_EQ(menu_->hotKeyState().targetMask, 0b111);
  const int requests = shell_.controlRequests;
  // With g = 2 the id is 35: generation 2, slot 3.
  EXPECT_EQ(menu_->globalHotKeyHandler({kTargetHotKeySignature, g * 16 + 3}), kNoErr);
  EXPECT_EQ(shell_.controlRequests, requests + 1) << "⌃⌥⌘E asks for the third device";
  // Slot 2 is studio, already the active target, so the press is handled without another request.
  EXPECT_EQ(menu_->globalHotKeyHandler({kTargetHotKeySignature, g * 16 + 2}), kNoErr);
  EXPECT_EQ(shell_.controlRequests, requests + 1) << "⌃⌥⌘W: the active target already";
}

}  // namespace
}  // namespace ostrel::menu

namespace ostrel::menu {
namespace {

TEST_F(GlobalHotKeysTest, ALayoutChangeDuringQuitDoesNothing) {
  menu_->configureHotKeys();
  menu_->applySnapshot(snapshot({device("studio", 8)}, "studio"));
  // From here on the shell reports that it is shutting down. A layout change may still drop the
  // cached letters but must not register keys that the tear-down is about to release.
  shell_.shutting = true;
  keys_->calls.clear();
  menu_->keyboardLayoutDidChange();
  EXPECT_TRUE(keys_->calls.empty());
  EXPECT_FALSE(menu::shortcutLetterKeysValid()) << "the letters are read again on next use";
  menu_->retireMenuEventSources();
  // The shortcuts are retired at this point, so a further change must not bring a registration
  // back.
  keys_->changeLayout();  // the observer is gone
  dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
  EXPECT_TRUE(keys_->registrations().empty());
  // The tear-down writes its own entries to the log, so the check looks at the last one: a layout
  // entry there would mean that the change was still passed on.
  EXPECT_TRUE(shell_.log.empty() || shell_.log.back() != "onboarding layout");
}

}  // namespace
}  // namespace ostrel::menu
