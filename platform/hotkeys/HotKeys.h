// Global shortcuts and the keyboard: keys registered here reach the program
// whichever window has the keyboard. On X11 through key grabs (xcb), with the
// keyboard layout read through xkbcommon.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/KeyboardLayout.h"

namespace ostrel::hotkeys {

// The answer to a registration, with the status codes the shortcut code logs.
enum class Status : int {
  Success = 0,
  AlreadyTaken = -9878,         // another program (or another id here) holds the key
  Invalid = -9879,              // no such key code or modifier
  HandlerUnavailable = -9868,   // no X11 display: no press handler can be installed
  Unavailable = -1,             // no X11 display: global shortcuts cannot work
};

// Who registered a key: a four-character signature and a number, handed back
// unchanged with each press.
struct HotKeyID {
  std::uint32_t signature = 0;
  std::uint32_t identifier = 0;
  auto operator<=>(const HotKeyID&) const = default;
};

// The keyboard at one moment: the modifiers held and every key down (bit k
// of byte k / 8 for X11 key code k).
struct KeyState {
  std::uint32_t modifiers = 0;
  std::array<std::uint8_t, 32> keys{};
  bool isDown(std::uint32_t keyCode) const { return keyCode < 256 && ((keys[keyCode / 8] >> (keyCode % 8)) & 1); }
};

// Modifier keys, as a mask.
enum Modifier : std::uint32_t {
  kShift = 1u << 0,
  kControl = 1u << 1,
  kOption = 1u << 2,   // Alt (Mod1)
  kCommand = 1u << 3,  // Super (Mod4)
};
inline constexpr std::uint32_t kAllModifiers = kShift | kControl | kOption | kCommand;

class HotKeys {
 public:
  virtual ~HotKeys() = default;

  // True when global shortcuts can work here.
  virtual bool available() const = 0;
  // Registers the key (X11 key code) with exactly `modifiers` under `id` (an
  // id registered before is released first). The grab holds also under Caps
  // Lock and Num Lock.
  virtual Status registerHotKey(HotKeyID id, std::uint32_t keyCode, std::uint32_t modifiers) = 0;
  // Releases `id`; nothing when it is not registered.
  virtual void unregisterHotKey(HotKeyID id) = 0;
  // Called with the id of each press, on the delivery queue. HandlerUnavailable
  // without a display.
  virtual Status installPressHandler(std::function<void(HotKeyID id)> handler) = 0;
  virtual void removePressHandler() = 0;
  // Called on the delivery queue when the keyboard layout or mapping changed.
  virtual void setLayoutChangedHandler(std::function<void()> handler) = 0;
  // Called once on the delivery queue when the display connection is lost
  // (the display server ended); at once when it is lost already. After it no
  // key arrives. Nothing where there is no connection to lose.
  virtual void setConnectionLostHandler(std::function<void()> /*handler*/) {}

  // The key code of a key symbol by name ("XF86AudioRaiseVolume", "v"); 0 when no key has it.
  virtual std::uint32_t keyCodeForKeysym(const std::string& name) = 0;
  // What the key types in the current layout without modifiers (UTF-8); empty when nothing.
  virtual std::string characterForKeyCode(std::uint32_t keyCode) = 0;
  // The key that types `character` unmodified in the current layout; 0 when none.
  virtual std::uint32_t keyCodeForCharacter(const std::string& character) = 0;
  // The modifier keys held now.
  virtual std::uint32_t modifierState() = 0;
  // True while the key is held.
  virtual bool isKeyDown(std::uint32_t keyCode) = 0;
  // The modifiers and the keys held now, read together (one keymap query).
  virtual KeyState keyState() = 0;
  // The current layout's ASCII translation (see KeyboardLayout::fromKeymap);
  // null when no group types ASCII letters or the layout is unknown.
  virtual std::shared_ptr<const KeyboardLayout> keyboardLayout() { return nullptr; }
};

// Names of the volume key symbols.
inline constexpr const char* kVolumeUpKeysym = "XF86AudioRaiseVolume";
inline constexpr const char* kVolumeDownKeysym = "XF86AudioLowerVolume";
inline constexpr const char* kMuteKeysym = "XF86AudioMute";

// Global shortcuts on the X11 display `display` (the DISPLAY variable when
// empty); presses and layout notices are posted to `delivery` (the main queue
// when null). Without a display it says so once in the log and every
// registration answers Unavailable.
std::unique_ptr<HotKeys> createX11HotKeys(std::shared_ptr<dispatch::Queue> delivery = nullptr,
                                          const std::string& display = {});

// A test double: keeps registrations in memory, answers any of them with a
// chosen failure, and delivers presses on demand (synchronously).
class FakeHotKeys final : public HotKeys {
 public:
  bool available() const override { return true; }
  Status registerHotKey(HotKeyID id, std::uint32_t keyCode, std::uint32_t modifiers) override;
  void unregisterHotKey(HotKeyID id) override;
  Status installPressHandler(std::function<void(HotKeyID)> handler) override {
    if (failHandler_) return Status::HandlerUnavailable;
    press_ = std::move(handler);
    return Status::Success;
  }
  void removePressHandler() override { press_ = nullptr; }
  void setLayoutChangedHandler(std::function<void()> handler) override { layout_ = std::move(handler); }
  std::uint32_t keyCodeForKeysym(const std::string& name) override;
  std::string characterForKeyCode(std::uint32_t keyCode) override;
  std::uint32_t keyCodeForCharacter(const std::string& character) override;
  std::uint32_t modifierState() override { return modifiers_; }
  bool isKeyDown(std::uint32_t keyCode) override { return down_.count(keyCode) > 0; }
  KeyState keyState() override;
  std::shared_ptr<const KeyboardLayout> keyboardLayout() override { return layoutTable_; }

  // Every registration of `keyCode` (0: of any key) answers `status`.
  void failRegistrations(std::uint32_t keyCode, Status status) { failures_[keyCode] = status; }
  void clearFailures() { failures_.clear(); }
  // Sets what a key types (and its symbol name) in the pretend layout.
  void setKey(std::uint32_t keyCode, const std::string& character, const std::string& keysym = {});
  // Presses the registered key; false when nothing is registered for it.
  bool press(std::uint32_t keyCode, std::uint32_t modifiers);
  void changeLayout();
  // The layout keyboardLayout() answers (null by default).
  void setKeyboardLayout(std::shared_ptr<const KeyboardLayout> layout) { layoutTable_ = std::move(layout); }
  void setModifierState(std::uint32_t modifiers) { modifiers_ = modifiers; }
  void setKeyDown(std::uint32_t keyCode, bool down);
  bool isRegistered(HotKeyID id) const { return registered_.count(id) > 0; }
  // The key and modifiers of a registration; nullopt when none.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> registration(HotKeyID id) const;
  const std::map<HotKeyID, std::pair<std::uint32_t, std::uint32_t>>& registrations() const { return registered_; }
  // Every call, in order: "register 'OSRT' 1 key 55", "unregister ...".
  std::vector<std::string> calls;
  bool hasPressHandler() const { return static_cast<bool>(press_); }
  // installPressHandler answers HandlerUnavailable.
  void failHandlerInstall(bool fail) { failHandler_ = fail; }
  // Hands `id` to the press handler as a press would; false without one.
  bool deliver(HotKeyID id);

 private:
  bool failHandler_ = false;
  std::function<void(HotKeyID)> press_;
  std::function<void()> layout_;
  std::map<std::uint32_t, Status> failures_;
  std::map<HotKeyID, std::pair<std::uint32_t, std::uint32_t>> registered_;  // id -> key, modifiers
  std::map<std::uint32_t, std::pair<std::string, std::string>> keys_;          // key -> character, keysym
  std::set<std::uint32_t> down_;
  std::uint32_t modifiers_ = 0;
  std::shared_ptr<const KeyboardLayout> layoutTable_;
};

}  // namespace ostrel::hotkeys
