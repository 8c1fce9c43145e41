// The key sources of the open status menu and their debounce.
#include "menu/MenuKeys.h"

#include <chrono>

#include "platform/hotkeys/KeyCodes.h"

namespace ostrel::menu {

namespace {

constexpr auto kChordPollInterval = std::chrono::milliseconds(20);
// Seconds between the Unix epoch and the reference date (2001-01-01).
constexpr double kReferenceDateOffset = 978307200.0;

}  // namespace

// The modifiers are a ui mask, unlike the hotkeys mask that poll reads.
std::optional<LocalKeyEvent> keyEventOf(std::uint32_t x11KeyCode, std::uint32_t modifiers) {
  const std::uint16_t key = hotkeys::virtualKeyForX11KeyCode(x11KeyCode);
  if (key == hotkeys::kNoVirtualKey) return std::nullopt;
  return localKeyEvent(key, modifiers & ui::kModifierControl, modifiers & ui::kModifierOption,
                       modifiers & ui::kModifierCommand, modifiers & ui::kModifierShift);
}

MenuKeys::MenuKeys(ControlRole& control, TerminationRole& termination, Hooks hooks)
    : control_(control), termination_(termination), hooks_(std::move(hooks)) {}

MenuKeys::~MenuKeys() = default;

void MenuKeys::installMonitor(ui::Menu* menu) {
  mainThread_.check("MenuKeys::installMonitor");
  if (monitorInstalled_ || !menu) return;
  // The destructor leaves the monitor on the menu, so the handler may run after this object is
  // gone. It tests the weak token before it touches any member.
  std::weak_ptr<bool> alive = alive_;
  menu->setKeyMonitor([this, alive](const ui::KeyEvent& key) {
    if (!alive.lock() || !menuOpen()) return ui::KeyDisposition::Pass;
    const auto event = keyEventOf(key.keyCode, key.modifiers);
    // A key is swallowed when the hook takes it; an unmapped key, an empty hook or a refusal
    // passes it on to the menu.
    if (event && hooks_.monitored && hooks_.monitored(*event, key.isRepeat)) return ui::KeyDisposition::Swallow;
    return ui::KeyDisposition::Pass;
  });
  monitorInstalled_ = true;
}

// Clears the flag even for a null menu, so a later installMonitor can set the handler again.
void MenuKeys::removeMonitor(ui::Menu* menu) {
  if (menu) menu->setKeyMonitor(nullptr);
  monitorInstalled_ = false;
}

void MenuKeys::installRawKeyHandler() {
  mainThread_.check("MenuKeys::installRawKeyHandler");
  // A handler already in place, a closed menu or a shutdown under way makes this a no-op, so
  // repeated calls do not stack handlers.
  if (rawKeyHandler_ || !menuOpen() || termination_.shuttingDown()) return;
  std::weak_ptr<bool> alive = alive_;
  // Zero when the window system gives no raw presses: the other sources serve.
  rawKeyHandler_ = ui::addRawKeyDownHandler([this, alive](std::uint32_t keyCode, std::uint32_t mods) {
    if (!alive.lock()) return false;
    const std::uint16_t key = hotkeys::virtualKeyForX11KeyCode(keyCode);
    return key != hotkeys::kNoVirtualKey && hooks_.rawKey && hooks_.rawKey(key, mods);
  });
}

void MenuKeys::removeRawKeyHandler() {
  if (rawKeyHandler_) ui::removeRawKeyDownHandler(rawKeyHandler_);
  rawKeyHandler_ = 0;
}

void MenuKeys::installChordPoll() {
  mainThread_.check("MenuKeys::installChordPoll");
  if (pollTimer_ || !menuOpen() || termination_.shuttingDown()) return;
  // A new poll starts with no chord counted as down.
  downMask_ = 0;
  std::weak_ptr<bool> alive = alive_;
  // Common modes: it runs inside the menu's tracking.
  pollTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, kChordPollInterval, kChordPollInterval,
      [this, alive] {
        if (alive.lock() && hooks_.poll) hooks_.poll();
      },
      control_.clock());
}

void MenuKeys::removeChordPoll() {
  // Invalidated before it is released; the mask goes too, so no state carries over to the next
  // poll.
  if (pollTimer_) pollTimer_->invalidate();
  pollTimer_.reset();
  downMask_ = 0;
}

// Takes one snapshot of the keyboard and compares it with downMask_, the chords seen down last
// time. Virtual key codes are turned into X11 codes for the lookup, since the snapshot is indexed
// by those.
void MenuKeys::poll(hotkeys::HotKeys* keys) {
  if (!menuOpen() || termination_.shuttingDown() || !keys) return;
  const hotkeys::KeyState state = keys->keyState();
  const std::uint32_t held = state.modifiers;
  const ChordPoll chords = evaluateChordPoll(
      held & hotkeys::kControl, held & hotkeys::kOption, held & hotkeys::kCommand, held & hotkeys::kShift,
      [&state](std::uint16_t key) { return state.isDown(hotkeys::x11KeyCodeForVirtualKey(key)); }, downMask_);
  downMask_ = chords.mask;
  // Fired after the mask is stored: an action may close the menu or quit.
  for (const Command& command : chords.fire) {
    // Asked again before each chord: once an action has closed the menu, the remaining chords are
    // dropped.
    if (!menuOpen()) break;
    if (hooks_.chord) hooks_.chord(command);
  }
}

// All callers share debounce_, which is how a press reported by two sources is recognised as one.
// A clock set for testing is used as it is, without the offset below.
bool MenuKeys::acceptFire(const Command& command) {
  double now;
  if (wallClock_) {
    now = wallClock_();
  } else {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Unix time 978307260 becomes 60, a minute after the reference date.
    now = std::chrono::duration<double>(since).count() - kReferenceDateOffset;
  }
  return menu::acceptFire(debounce_, command, now);
}

}  // namespace ostrel::menu
