#include "platform/hotkeys/HotKeys.h"

namespace ostrel::hotkeys {

Status FakeHotKeys::registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) {
  unregisterHotKey(id);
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

void FakeHotKeys::unregisterHotKey(std::uint32_t id) { registered_.erase(id); }

std::uint32_t FakeHotKeys::keyCodeForKeysym(const std::string& name) {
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
