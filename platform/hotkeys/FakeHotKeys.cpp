/*
 * Keeps hot key registrations and a pretend keyboard in memory, so shortcut code can run without a
 * display. Registering fills registered_, which press searches for the id to hand to the installed
 * handler, while deliver hands over an id without that search. Handlers run inside the call that
 * triggers them.
 */
#include "platform/hotkeys/HotKeys.h"

namespace ostrel::hotkeys {

namespace {

// Reads the signature from its top byte down: 0x4F535254 with identifier 1 gives "'OSRT' 1".
// Unprintable bytes become '?'.
std::string describe(HotKeyID id) {
  std::string sig;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((id.signature >> shift) & 0xff);
    sig += (c >= 32 && c < 127) ? c : '?';
  }
  return "'" + sig + "' " + std::to_string(id.identifier);
}

}  // namespace

Status FakeHotKeys::registerHotKey(HotKeyID id, std::uint32_t keyCode, std::uint32_t modifiers) {
  // Released before any check, so a failed call leaves the id without a key, and repeating a
  // combination does not collide with itself.
  registered_.erase(id);
  calls.push_back("register " + describe(id) + " key " + std::to_string(keyCode));
  // A failure set for this key wins over the one set for 0.
  for (std::uint32_t key : {keyCode, 0u}) {
    if (auto it = failures_.find(key); it != failures_.end()) return it->second;
  }
  if (keyCode < 8 || keyCode > 255 || (modifiers & ~kAllModifiers) != 0) return Status::Invalid;
  for (const auto& [other, combo] : registered_) {
    if (combo == std::make_pair(keyCode, modifiers)) return Status::AlreadyTaken;
  }
  registered_[id] = {keyCode, modifiers};
  return Status::Success;
}

void FakeHotKeys::unregisterHotKey(HotKeyID id) {
  if (registered_.erase(id)) calls.push_back("unregister " + describe(id));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> FakeHotKeys::registration(HotKeyID id) const {
  auto it = registered_.find(id);
  if (it == registered_.end()) return std::nullopt;
  return it->second;
}

bool FakeHotKeys::deliver(HotKeyID id) {
  if (!press_) return false;
  // The copy keeps the handler alive if it removes or replaces itself while running.
  auto keep = press_;
  keep(id);
  return true;
}

KeyState FakeHotKeys::keyState() {
  KeyState state;
  state.modifiers = modifiers_;
  // Key 55 sets bit 7 of byte 6.
  for (std::uint32_t key : down_)
    if (key < 256) state.keys[key / 8] |= static_cast<std::uint8_t>(1u << (key % 8));
  return state;
}

std::uint32_t FakeHotKeys::keyCodeForKeysym(const std::string& name) {
  // A key without a symbol name matches by its character. The lowest key code wins.
  for (const auto& [key, entry] : keys_) {
    if (entry.second == name || (entry.second.empty() && entry.first == name)) return key;
  }
  return 0;
}

std::string FakeHotKeys::characterForKeyCode(std::uint32_t keyCode) {
  auto it = keys_.find(keyCode);
  return it == keys_.end() ? std::string() : it->second.first;
}

std::uint32_t FakeHotKeys::keyCodeForCharacter(const std::string& character) {
  for (const auto& [key, entry] : keys_) {
    if (entry.first == character) return key;
  }
  return 0;
}

void FakeHotKeys::setKey(std::uint32_t keyCode, const std::string& character, const std::string& keysym) {
  keys_[keyCode] = {character, keysym};
}

bool FakeHotKeys::press(std::uint32_t keyCode, std::uint32_t modifiers) {
  for (const auto& [id, combo] : registered_) {
    if (combo == std::make_pair(keyCode, modifiers)) {
      if (press_) press_(id);
      return true;
    }
  }
  return false;
}

void FakeHotKeys::changeLayout() {
  if (layout_) layout_();
}

void FakeHotKeys::setKeyDown(std::uint32_t keyCode, bool down) {
  if (down) {
    down_.insert(keyCode);
  } else {
    down_.erase(keyCode);
  }
}

}  // namespace ostrel::hotkeys
