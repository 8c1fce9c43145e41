/*
 * Reduces an xkb keymap to two tables, indexed by virtual key code, of what each key types without
 * modifiers. Both loaders, the one by layout name and the one from a live display, build a keymap,
 * pass it to fromKeymap and then release it. fromKeymap fills the tables for one group at a time
 * until a group types all of a-z. The resulting object holds copies, so it needs neither keymap
 * nor display afterwards.
 */
#include "platform/hotkeys/KeyboardLayout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/cf/Text.h"
#include "platform/hotkeys/KeyCodes.h"

namespace ostrel::hotkeys {

namespace {

// What the key types at the first level of `group`, when one character; 0 otherwise.
char32_t codePointAt(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t group) {
  // The keysym array belongs to the keymap and is not freed here. A dead key has one keysym but no
  // code point, so it too ends as 0.
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_keymap_key_get_syms_by_level(keymap, key, group, 0, &syms);
  if (count != 1) return 0;
  return xkb_keysym_to_utf32(syms[0]);
}

struct Tables {
  // Both start zeroed, so a virtual key without an X11 key code reads as typing nothing.
  std::array<char, 128> ascii{};
  std::array<char32_t, 128> codePoints{};
};

Tables tableFor(xkb_keymap* keymap, xkb_layout_index_t group) {
  Tables tables;
  for (std::uint16_t v = 0; v < tables.ascii.size(); ++v) {
    const std::uint32_t key = x11KeyCodeForVirtualKey(v);
    if (!key) continue;
    // Virtual key 12 is X11 key 24; in a French group it types "a", so both tables hold 97 at
    // index 12. A Turkish "ı" is U+0131, above 127, so only codePoints keeps it.
    const char32_t cp = codePointAt(keymap, key, group);
    tables.codePoints[v] = cp;
    tables.ascii[v] = cp >= 1 && cp <= 127 ? static_cast<char>(cp) : 0;
  }
  return tables;
}

// Printable: not a control, space or surrogate, and a Unicode scalar value.
bool printable(char32_t cp) {
  // Zero, the mark of a key that types nothing, is refused here as well.
  if (cp <= 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp <= 0x10FFFF;
}

bool typesAsciiLetters(const std::array<char, 128>& table) {
  std::uint32_t seen = 0;
  for (char c : table) {
    // One bit per letter, a at bit 0 and z at bit 25, so a letter found on two keys counts once.
    if (c >= 'a' && c <= 'z') seen |= 1u << (c - 'a');
  }
  return seen == (1u << 26) - 1;
}

}  // namespace

std::shared_ptr<const KeyboardLayout> KeyboardLayout::fromKeymap(void* opaque, std::uint32_t activeGroup) {
  auto* keymap = static_cast<xkb_keymap*>(opaque);
  if (!keymap) return nullptr;
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap);
  // An active group past the last one is no error: the search below then tries every group.
  if (activeGroup < groups) {
    const Tables tables = tableFor(keymap, activeGroup);
    if (typesAsciiLetters(tables.ascii))
      return std::make_shared<KeyboardLayout>(tables.ascii, tables.codePoints, activeGroup);
  }
  // With "us,ru" and group 1 active, the Russian group lacks a-z, so group 0 is returned and
  // group() reports 0, not the active 1.
  for (xkb_layout_index_t g = 0; g < groups; ++g) {
    if (g == activeGroup) continue;
    const Tables tables = tableFor(keymap, g);
    if (typesAsciiLetters(tables.ascii)) return std::make_shared<KeyboardLayout>(tables.ascii, tables.codePoints, g);
  }
  return nullptr;
}

std::shared_ptr<const KeyboardLayout> KeyboardLayout::fromNames(const std::string& layout,
                                                                const std::string& variant,
                                                                std::uint32_t activeGroup) {
  // The XKB_DEFAULT_* environment variables are ignored, so they cannot fill in for the names
  // given here.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return nullptr;
  xkb_rule_names names{};
  names.rules = "evdev";
  names.model = "pc105";
  names.layout = layout.c_str();
  names.variant = variant.empty() ? nullptr : variant.c_str();
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::shared_ptr<const KeyboardLayout> out = keymap ? fromKeymap(keymap, activeGroup) : nullptr;
  if (keymap) xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return out;
}

std::shared_ptr<const KeyboardLayout> KeyboardLayout::fromDisplay(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (!connection) return nullptr;
  std::shared_ptr<const KeyboardLayout> out;
  // xcb_connect reports failure through a connection in an error state, which must still be
  // disconnected; control therefore runs on to the end instead of returning here.
  if (!xcb_connection_has_error(connection) &&
      xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    if (xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
      const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
      xkb_keymap* keymap =
          device >= 0 ? xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS)
                      : nullptr;
      xkb_state* state = keymap ? xkb_x11_state_new_from_device(keymap, connection, device) : nullptr;
      // The keymap lists the groups but not which one is in use; that comes from the device's
      // state.
      if (state) out = fromKeymap(keymap, xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
      if (state) xkb_state_unref(state);
      if (keymap) xkb_keymap_unref(keymap);
      xkb_context_unref(context);
    }
  }
  xcb_disconnect(connection);
  return out;
}

KeyboardLayout::KeyboardLayout(const std::array<char, 128>& characters, std::uint32_t group)
    : characters_(characters), group_(group) {
  // Going through unsigned char keeps a byte such as 0xE9 at 0xE9; where char is signed, a direct
  // cast would give 0xFFFFFFE9.
  for (std::size_t i = 0; i < characters.size(); ++i)
    codePoints_[i] = static_cast<char32_t>(static_cast<unsigned char>(characters[i]));
}

std::string KeyboardLayout::character(std::uint16_t virtualKeyCode) const {
  if (virtualKeyCode >= codePoints_.size()) return {};
  const char32_t cp = codePoints_[virtualKeyCode];
  return printable(cp) ? cf::text::fromCodePoint(cp) : std::string();
}

// Unlike character(), this also returns space and control characters: a Space key gives 32 here
// and an empty string there.
char KeyboardLayout::asciiCharacter(std::uint16_t virtualKeyCode) const {
  return virtualKeyCode < characters_.size() ? characters_[virtualKeyCode] : 0;
}

}  // namespace ostrel::hotkeys
