// The system-wide shortcuts of the status menu: registration of ⌃⌥⌘V/M/B/N,
// the output-pair digits and the target letters, their references, masks and
// generations, the keyboard-layout observation and the registration notices.
// Owned by StatusMenu. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "menu/Generation.h"
#include "menu/Shell.h"
#include "menu/Snapshot.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/hotkeys/HotKeys.h"

namespace ostrel::menu {

// One row of the primary shortcuts (V, M, B, N).
using HotKeyReference = std::optional<hotkeys::HotKeyID>;
struct PrimaryHotKeyRegistration {
  std::uint32_t keyCode = 0;  // virtual key code
  std::uint32_t identifier = 0;
  HotKeyReference* reference = nullptr;
  const char* label = "";
};

// The two signatures of the hot-key ids.
inline constexpr std::uint32_t kHotKeySignature = 0x4f535254;        // 'OSRT'
inline constexpr std::uint32_t kTargetHotKeySignature = 0x4f535249;  // 'OSRI'
inline constexpr std::uint32_t kMaximumHotKeyGeneration = 0x0fffffff;

// The registered target shortcuts.
struct TargetHotKeyRegistration {
  explicit TargetHotKeyRegistration(std::uint32_t lastGeneration) : generation(lastGeneration) {}
  BoundedGeneration generation;
  std::uint16_t registeredMask = 0;  // bit n-1 for slot n
  std::array<std::string, 10> uids;
};

// The registration state, for tests.
struct HotKeyState {
  std::uint16_t outputPairMask = 0;
  std::uint32_t outputPairSlotCount = 0;
  std::uint32_t outputPairGeneration = 0;
  std::string outputPairTargetUID;
  std::uint16_t targetMask = 0;
  std::uint32_t targetGeneration = 0;
  bool handlerInstalled = false;
  bool layoutObserved = false;
  std::array<bool, 4> primaryRegistered{};
};

class GlobalShortcuts {
 public:
  // What the piece asks of the menu; each may stay empty.
  struct Hooks {
    // The main menu is open: its own key sources serve, registration waits.
    std::function<bool()> menuOpen;
    // A press of one of the registered keys.
    std::function<void(hotkeys::HotKeyID)> pressed;
    // The keyboard layout changed and was read again.
    std::function<void()> keyboardLayoutChanged;
  };
  // `lastGeneration`: the largest generation the ids have room for.
  GlobalShortcuts(TerminationRole& termination, Hooks hooks,
                  std::uint32_t lastGeneration = kMaximumHotKeyGeneration);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // The hot-key service (none: the shortcuts are unavailable) and how the
  // keyboard layout is read again after it changed; set before configure.
  void setService(std::shared_ptr<hotkeys::HotKeys> service) { service_ = std::move(service); }
  const std::shared_ptr<hotkeys::HotKeys>& service() const { return service_; }
  void setLayoutReader(std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> reader) {
    layoutReader_ = std::move(reader);
  }

  // Installs the press handler, registers the primary and target groups and
  // observes the layout; once.
  void configure();
  bool handlerInstalled() const { return handlerInstalled_; }

  // Each registration round keeps what is registered and names what failed in its notice.
  void registerPrimary();
  hotkeys::Status registerPrimary(const PrimaryHotKeyRegistration& row);
  void registerOutputPairs();
  void registerTargets();
  // Moves a group to fresh ids (a queued press of the old ones is stale); false when exhausted.
  bool advanceOutputPairGeneration();
  bool advanceTargetGeneration();
  void unregisterPrimary();
  void unregisterAll();

  // Follows the snapshot's active target and device list; true when the group
  // was registered again.
  bool refreshOutputPairs(const MenuSnapshot& snapshot);
  bool refreshTargets(const MenuSnapshot& snapshot);

  // The pair slot of a press is registered under `generation`.
  bool outputPairSlotLive(std::uint64_t slot, std::uint32_t generation) const;
  const TargetHotKeyRegistration& targetRegistration() const { return target_; }

  // Unregisters everything, stales queued presses and stops observing; harmless twice.
  void retire();

  // The notices, shown after the title in this order.
  const std::string& primaryNotice() const { return primaryNotice_; }
  const std::string& outputPairNotice() const { return outputPairNotice_; }
  const std::string& targetNotice() const { return targetNotice_; }
  bool unavailable() const;
  HotKeyState state() const;

 private:
  bool menuOpen() const { return hooks_.menuOpen && hooks_.menuOpen(); }
  void unregisterHotKeys(std::array<HotKeyReference, 10>& references);

  TerminationRole& termination_;
  Hooks hooks_;
  std::shared_ptr<hotkeys::HotKeys> service_;
  std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> layoutReader_;
  bool handlerInstalled_ = false;
  bool layoutObserved_ = false;
  std::array<HotKeyReference, 4> primary_{};  // V, M, B, N
  std::array<HotKeyReference, 10> outputPairs_{};
  std::uint16_t outputPairMask_ = 0;
  std::uint32_t outputPairSlotCount_ = 0;
  BoundedGeneration outputPairGeneration_;
  std::string outputPairTargetUID_;
  std::array<HotKeyReference, 10> targets_{};
  TargetHotKeyRegistration target_;
  std::string primaryNotice_, outputPairNotice_, targetNotice_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the handlers hold it weakly
  dispatch::SequenceChecker mainThread_;
};

}  // namespace ostrel::menu
