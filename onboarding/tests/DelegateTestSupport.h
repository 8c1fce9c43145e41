// An application around the introduction's delegate side for tests: records
// what it is asked, holds control requests until the test runs them (against
// a controller when one is given), and a window that records its calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/DelegateOnboarding.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace ostrel::onboarding::testing {

// Stands in for both neighbours of DelegateOnboarding, the application services below it and the
// window above it, so a test can drive it and read back what it did. DelegateFixture owns one
// FakeServices and builds the delegate side over it, with a factory that makes a FakeWindow on
// request. Answers come from plain public fields the test sets beforehand, and calls land in
// counters and vectors it reads afterwards. Control work does not run when it is handed over: it
// waits in a queue until the test runs the oldest entry. Time moves by the manual clock, and main
// run loop work runs when the fixture drains it.
class FakeWindow : public OnboardingWindow {
 public:
  void present() override {
    ++presented;
    shown = true;
  }
  void bringForward() override { ++broughtForward; }
  // Hides before it reports, so a handler that asks visible() already gets false. With exitOnClose
  // off the window closes without reporting, and the test can deliver the exit later through
  // exit().
  void closeForQuit() override {
    ++closedForQuit;
    shown = false;
    if (exitOnClose && exitHandler) exitHandler(kOnboardingExitQuitting);
  }
  void keyboardLayoutDidChange() override { ++layoutChanges; }
  void noteMenuState(std::shared_ptr<const CorvaleOnboardingState> state) override {
    states.push_back(std::move(state));
  }
  bool visible() const override { return shown; }
  void setExitHandler(std::function<void(int)> handler) override { exitHandler = std::move(handler); }
  // Held weakly, so the window does not keep the actions alive; a test has to lock the pointer
  // before using it.
  void setActions(std::weak_ptr<CorvaleOnboardingActions> a) override { actions = std::move(a); }

  // The window ends as its controller would.
  void exit(int code) {
    shown = false;
    // Calls a copy, because the handler may install another handler or drop the last reference to
    // this window while it runs. No member is touched after the call for the same reason.
    auto handler = exitHandler;
    if (handler) handler(code);
  }

  int presented = 0, broughtForward = 0, closedForQuit = 0, layoutChanges = 0;
  bool shown = false;
  bool exitOnClose = true;
  // Holds pointers, not copies: an entry shows its state object as it stands when the test reads
  // it.
  std::vector<std::shared_ptr<const CorvaleOnboardingState>> states;
  std::function<void(int)> exitHandler;
  std::weak_ptr<CorvaleOnboardingActions> actions;
};

class FakeServices : public AppServices {
 public:
  FakeServices() {
    for (auto& m : menus) m = std::make_shared<ui::Menu>();
  }

  bool shuttingDown() const override { return shutting; }
  bool terminationStarted() const override { return terminating; }
  bool uninstallInProgress() const override { return uninstalling; }
  std::shared_ptr<dispatch::Clock> clock() const override { return manualClock; }

  // Sets five fields and leaves the rest of `facts` as the caller filled them.
  void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) override {
    ++slotReads;
    facts.leaving = slot.leaving;
    facts.statusButtonReady = slot.statusButtonReady;
    facts.cardSettled = slot.cardSettled;
    // Busy by flag or by time. With busyUntilMs at 100500 the slot is busy while the clock reads
    // 100499 and free once it reads 100500; the default of 0 leaves the decision to the flag.
    facts.slotBusy = slot.slotBusy || (manualClock && manualClock->nowMs() < busyUntilMs);
    facts.dialogOpen = slot.dialogOpen;
  }
  // A refused OSD leaves no entry, so osdEvents lists just those that were allowed.
  bool mayPresentOSD(const std::string& title, const std::string& reason) override {
    if (!mayPresent) return false;
    osdEvents.push_back("osd: " + title + " (" + reason + ")");
    return true;
  }

  std::shared_ptr<const menu::MenuSnapshot> lastSnapshot() const override { return snapshot; }
  StatusCardText onboardingStatus() const override { return status; }
  bool managedSubmenuSideResolved() const override { return sideResolved; }
  bool managedSubmenusOpenLeft() const override { return openLeft; }
  bool statusItemPrefersSubmenuOpenLeft() const override { return prefersLeft; }
  bool mainMenuIsTracking() const override { return tracking; }
  bool showTooltips() const override { return tooltips; }
  bool audioActionsAllowed() const override { return actionsAllowed && !shutting; }

  void refreshDeferredMenuModels() override { ++deferredRefreshes; }
  // Valid indexes are 0 to 2. Any other index gives null, and so does an entry the test has
  // cleared.
  ui::Menu* menu(int index) override {
    return index >= 0 && index < 3 && menus[static_cast<std::size_t>(index)] ? menus[static_cast<std::size_t>(index)].get()
                                                                              : nullptr;
  }
  std::shared_ptr<ui::MenuItem> menuItem(int index) override {
    auto it = items.find(index);
    return it == items.end() ? nullptr : it->second;
  }
  // Menus 1 and 2 count as managed submenus; menu 0 and null do not.
  bool isManagedSubmenu(const ui::Menu* m) const override {
    return m && (m == menus[1].get() || m == menus[2].get());
  }
  // Arms "v" on the items given, as the status menu arms its primary rows.
  void setPrimaryShortcutKeyEquivalentsArmed(bool armed) override {
    armCalls.push_back(armed);
    // Disarming empties the key but passes the item's present modifiers back, so these stay as
    // they were. The key itself is kept in primaryKeys, which lets a later arming restore it.
    for (const auto& [item, key] : primaryKeys)
      item->setKeyEquivalent(armed ? key : std::string(), armed ? kMask : item->keyEquivalentModifiers());
  }
  std::shared_ptr<ui::View> outputPairRowForTarget(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                                   bool selected, const settings::Snapshot&) override {
    // For uid "dac", channels 1 and 2, selected, the entry reads "dac 1-2 on".
    pairRows.push_back(uid + " " + std::to_string(left) + "-" + std::to_string(right) + (selected ? " on" : " off"));
    return std::make_shared<ui::View>();
  }
  settings::Snapshot loadSettings() override {
    ++settingsLoads;
    return {};
  }
  std::string targetKeyCharacter(std::uint32_t slot) override {
    auto it = keys.find(slot);
    return it == keys.end() ? std::string() : it->second;
  }

  void hideMenuHelp() override { ++helpHides; }
  struct Help {
    std::string text;
    ui::Rect item, submenu, parent;
    std::optional<bool> openLeft;
  };
  void presentHelpText(const std::string& text, const ui::Rect& item, const ui::Rect& submenu, const ui::Rect& parent,
                       std::optional<bool> left) override {
    helps.push_back({text, item, submenu, parent, left});
  }

  struct Request {
    std::function<bool(controller::Controller&)> request;
    std::function<void(bool)> completion;
  };
  // Stores both callbacks without calling either, so a test can look at the state between asking
  // and answering.
  void performControl(std::function<bool(controller::Controller&)> request,
                      std::function<void(bool)> completion) override {
    requests.push_back({std::move(request), std::move(completion)});
  }
  // Runs the oldest request (against `controller`, else answering `result`), then its completion.
  bool runNextRequest(bool result = true) {
    if (requests.empty()) return false;
    // Taken out of the queue before it runs: the request or its completion may call performControl
    // again, which grows the vector and would invalidate a reference into it.
    Request r = std::move(requests.front());
    requests.erase(requests.begin());
    const bool ok = controller ? r.request(*controller) : result;
    if (r.completion) r.completion(ok);
    return true;
  }
  // Without a control queue the block is dropped and the caller is told so by false.
  bool postToControlQueue(std::function<void(controller::Controller*)> block) override {
    if (!controlQueue) return false;
    controlBlocks.push_back(std::move(block));
    return true;
  }
  bool hasControlQueue() const override { return controlQueue; }
  // Runs the oldest control-queue block with `c`.
  void runControlBlock(controller::Controller* c) {
    auto block = std::move(controlBlocks.front());
    controlBlocks.erase(controlBlocks.begin());
    block(c);
  }
  void applyControllerView(const controller::View& view) override { appliedViews.push_back(view); }
  void toggleVolumeControl() override { actions.push_back("toggleVolumeControl"); }
  void performVolumeControlToggleShowingOSD(bool osd) override {
    actions.push_back(osd ? "toggleShowingOSD" : "toggleWithoutOSD");
  }
  void toggleBass() override { actions.push_back("toggleBass"); }
  void toggleBassNight() override { actions.push_back("toggleBassNight"); }
  void toggleMono() override { actions.push_back("toggleMono"); }

  ui::Size lendAboutContentTo(const std::shared_ptr<ui::View>& host, bool force) override {
    lentTo = host;
    lentForced = force;
    return lendSize;
  }
  void returnAboutContent() override { ++aboutReturns; }
  std::shared_ptr<ui::View> lentAboutUpdateCheckBox() override { return checkBox; }

  void saveDeviceOnboardingShown() override { ++shownSaves; }
  void checkSoon() override { ++checksSoon; }
  void returnFreedMemory() override {
    // Counted before the hook runs, so the hook sees a total that includes this call.
    ++memoryReturns;
    if (onMemoryReturn) onMemoryReturn();
  }

  static constexpr std::uint32_t kMask = ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;

  bool shutting = false, terminating = false, uninstalling = false;
  std::shared_ptr<dispatch::ManualClock> manualClock = std::make_shared<dispatch::ManualClock>(100000);
  // The values are positional and must follow the field order of DeviceOnboardingFacts. Only the
  // fields copied by fillPresentationSlotFacts have an effect.
  menu::DeviceOnboardingFacts slot{false, false, false, true, true, false, false, false};
  std::uint64_t busyUntilMs = 0;
  int slotReads = 0;
  bool mayPresent = true;
  std::vector<std::string> osdEvents;
  std::shared_ptr<const menu::MenuSnapshot> snapshot;
  StatusCardText status;
  bool sideResolved = false, openLeft = false, prefersLeft = false, tracking = false, tooltips = true,
       actionsAllowed = true;
  int deferredRefreshes = 0;
  std::array<std::shared_ptr<ui::Menu>, 3> menus;
  std::map<int, std::shared_ptr<ui::MenuItem>> items;
  std::vector<std::pair<std::shared_ptr<ui::MenuItem>, std::string>> primaryKeys;
  std::vector<bool> armCalls;
  std::vector<std::string> pairRows;
  int settingsLoads = 0;
  std::map<std::uint32_t, std::string> keys;
  int helpHides = 0;
  std::vector<Help> helps;
  std::vector<Request> requests;
  // Not owned: the controller has to outlive each runNextRequest call made while it is set.
  controller::Controller* controller = nullptr;
  bool controlQueue = true;
  std::vector<std::function<void(controller::Controller*)>> controlBlocks;
  std::vector<controller::View> appliedViews;
  std::vector<std::string> actions;
  // Keeps the last host alive and is not cleared by returnAboutContent; compare aboutReturns to
  // learn whether the content came back.
  std::shared_ptr<ui::View> lentTo;
  bool lentForced = false;
  ui::Size lendSize{420, 300};
  int aboutReturns = 0;
  std::shared_ptr<ui::View> checkBox;
  int shownSaves = 0, checksSoon = 0;
  int memoryReturns = 0;
  std::function<void()> onMemoryReturn;
};

// The fake services, a delegate side over them and a factory of fake windows.
class DelegateFixture : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  // Drops the delegate side first, then runs what it left queued while the services and window
  // still exist. A test that keeps its own pointer from make() prolongs its life past this point.
  void TearDown() override {
    onboarding.reset();
    drain();
  }

  std::shared_ptr<DelegateOnboarding> make(bool withFactory = true) {
    OnboardingWindowFactory factory;
    if (withFactory) {
      factory = [this](const std::optional<std::string>& name, Motion motion) -> std::shared_ptr<OnboardingWindow> {
        // Noted before the refusal, so `made` also counts attempts that got no window. After a
        // refusal `window` still points to the earlier one, if there was one.
        made.push_back({name, motion});
        if (refuseWindow) return nullptr;
        window = std::make_shared<FakeWindow>();
        return window;
      };
    }
    // Without a factory an empty function is passed. reduceMotion is read at each call, so a test
    // may change it after make().
    onboarding = std::make_shared<DelegateOnboarding>(services, std::move(factory), [this] { return reduceMotion; });
    return onboarding;
  }
  // Pending and the user present: only the slot decides.
  std::shared_ptr<DelegateOnboarding> due() {
    make()->applyLaunchFlags({true, true, 0});
    return onboarding;
  }
  // Runs what waits in the main run loop (main queue, fired timers) in `mode`.
  static void drain(dispatch::RunLoopMode mode = dispatch::RunLoopMode::Common) {
    // Several passes, so that work posted during one pass gets its turn in a later one.
    for (int i = 0; i < 3; ++i) dispatch::RunLoop::main().drain(mode);
  }
  void advance(std::chrono::milliseconds step, dispatch::RunLoopMode mode = dispatch::RunLoopMode::Common) {
    // The clock moves by the whole step before anything runs, so drained work reads the end time
    // and none in between.
    services.manualClock->advance(step);
    drain(mode);
  }

  struct Made {
    std::optional<std::string> name;
    Motion motion;
  };
  // Declared before `onboarding`, and therefore destroyed after it.
  FakeServices services;
  std::shared_ptr<DelegateOnboarding> onboarding;
  // The latest window made. This reference keeps its records readable after the delegate side lets
  // go of it.
  std::shared_ptr<FakeWindow> window;
  std::vector<Made> made;
  bool refuseWindow = false;
  bool reduceMotion = false;
};

}  // namespace ostrel::onboarding::testing
