/*
 * Holds global shortcuts on an X11 display by grabbing keys on the root window, and reports
 * presses through a dispatch queue. Callers send grabs and queries over one connection, while a
 * serving thread reads its events until the destructor wakes it or the connection fails. A mutex
 * covers the registrations, handlers and keyboard tables that both sides use. Handlers are posted,
 * not called in place, and each posted block keeps its handler alive, so one already queued may
 * still run after the handler is removed. Without a display, an object that refuses registrations
 * is returned instead.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB protocol header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkeys/HotKeys.h"

namespace ostrel::hotkeys {

namespace {

void logLine(const std::string& text) { std::fprintf(stderr, "hotkeys: %s\n", text.c_str()); }

// Lock keys must not change whether a shortcut matches: each key is grabbed
// with every combination of Caps Lock and Num Lock (Mod2) as well.
constexpr std::uint16_t kLockCombos[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                         XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The X11 error code BadAccess, which a key grab gets when another client already holds the same
// key and modifiers.
constexpr std::uint8_t kBadAccess = 10;

// Option maps to Mod1 and Command to Mod4. Bits outside these four are dropped silently, which is
// why registerHotKey rejects unknown modifiers before calling this.
std::uint16_t toX11(std::uint32_t m) {
  std::uint16_t out = 0;
  if (m & kShift) out |= XCB_MOD_MASK_SHIFT;
  if (m & kControl) out |= XCB_MOD_MASK_CONTROL;
  if (m & kOption) out |= XCB_MOD_MASK_1;
  if (m & kCommand) out |= XCB_MOD_MASK_4;
  return out;
}

// The reverse of toX11. Lock keys and pointer buttons share the X11 mask and are left out: 0x14,
// Control with Num Lock, gives kControl alone.
std::uint32_t fromX11(std::uint16_t m) {
  std::uint32_t out = 0;
  if (m & XCB_MOD_MASK_SHIFT) out |= kShift;
  if (m & XCB_MOD_MASK_CONTROL) out |= kControl;
  if (m & XCB_MOD_MASK_1) out |= kOption;
  if (m & XCB_MOD_MASK_4) out |= kCommand;
  return out;
}

// Without a display: says so once, and every registration answers Unavailable.
class NoDisplayHotKeys final : public HotKeys {
 public:
  bool available() const override { return false; }
  Status registerHotKey(HotKeyID, std::uint32_t, std::uint32_t) override { return Status::Unavailable; }
  void unregisterHotKey(HotKeyID) override {}
  // Not Success, so a caller that checks the result learns that no press will arrive.
  Status installPressHandler(std::function<void(HotKeyID)>) override { return Status::HandlerUnavailable; }
  void removePressHandler() override {}
  void setLayoutChangedHandler(std::function<void()>) override {}
  std::uint32_t keyCodeForKeysym(const std::string&) override { return 0; }
  std::string characterForKeyCode(std::uint32_t) override { return {}; }
  std::uint32_t keyCodeForCharacter(const std::string&) override { return 0; }
  std::uint32_t modifierState() override { return 0; }
  bool isKeyDown(std::uint32_t) override { return false; }
  KeyState keyState() override { return {}; }
};

// Owns the connection and the serving thread. The public methods may wait for replies from the X
// server, so they can block for a round trip.
class X11HotKeys final : public HotKeys {
 public:
  // Takes over the connection, which the destructor closes. A null delivery queue means the main
  // queue.
  X11HotKeys(xcb_connection_t* connection, int screenNumber, std::shared_ptr<dispatch::Queue> delivery)
      : connection_(connection), delivery_(std::move(delivery)) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKey_ = setup->min_keycode;
    maxKey_ = setup->max_keycode;
    auto it = xcb_setup_roots_iterator(setup);
    // xcb_connect gave the screen as an index, but the setup data offers only an iterator, so the
    // roots are walked up to it.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    symbols_ = xcb_key_symbols_alloc(connection_);
    // Runs before the thread exists, so it can fill the keyboard fields without the mutex.
    setUpKeyboard();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because serve() uses the connection, the wake descriptor and the keyboard
    // tables at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~X11HotKeys() override {
    const std::uint64_t one = 1;
    // Makes the wake descriptor readable, which ends the poll in serve(). The thread must be
    // joined before anything below is freed, since its event handling uses the symbols, keymap and
    // state.
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    if (symbols_) xcb_key_symbols_free(symbols_);
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    // The server drops this client's remaining grabs when the connection closes, so they are not
    // released one by one.
    xcb_disconnect(connection_);
  }

  bool available() const override { return true; }

  Status registerHotKey(HotKeyID id, std::uint32_t keyCode, std::uint32_t modifiers) override {
    // The id's earlier combination goes first, so a registration that then fails leaves the id
    // with none.
    unregisterHotKey(id);
    if (keyCode < minKey_ || keyCode > maxKey_ || (modifiers & ~kAllModifiers) != 0) return Status::Invalid;
    const std::uint16_t mods = toX11(modifiers);
    {
      std::lock_guard lock(mutex_);
      // The server lets a client repeat its own grab without an error, so a combination already
      // held under another id has to be found here. Otherwise both ids would share one grab, and
      // unregistering either would release it for both.
      for (const auto& [other, combo] : registered_) {
        if (combo.first == keyCode && combo.second == mods) return Status::AlreadyTaken;
      }
    }
    std::vector<xcb_void_cookie_t> cookies;
    // For Command (Mod4, 0x40) the four grabs use 0x40, 0x42, 0x50 and 0x52. All are sent before
    // the first answer is awaited.
    for (std::uint16_t extra : kLockCombos) {
      cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, mods | extra,
                                             static_cast<xcb_keycode_t>(keyCode),
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    Status status = Status::Success;
    // Every cookie is checked, even after a failure, so that no error is left unclaimed in the
    // connection.
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        status = error->error_code == kBadAccess ? Status::AlreadyTaken : Status::Invalid;
        std::free(error);
      }
    }
    if (status != Status::Success) {
      // Release the combinations that did succeed; the key is not ours.
      ungrab(keyCode, mods);
      return status;
    }
    std::lock_guard lock(mutex_);
    registered_[id] = {keyCode, mods};
    return Status::Success;
  }

  void unregisterHotKey(HotKeyID id) override {
    std::pair<std::uint32_t, std::uint16_t> combo;
    {
      std::lock_guard lock(mutex_);
      auto it = registered_.find(id);
      if (it == registered_.end()) return;
      combo = it->second;
      // Removed from the table before the grab is released, so a press handled in between no
      // longer matches this id.
      registered_.erase(it);
    }
    ungrab(combo.first, combo.second);
  }

  Status installPressHandler(std::function<void(HotKeyID)> handler) override {
    std::lock_guard lock(mutex_);
    // An empty handler clears the stored one, so handle() need only test the pointer.
    press_ = handler ? std::make_shared<std::function<void(HotKeyID)>>(std::move(handler)) : nullptr;
    return Status::Success;
  }

  void removePressHandler() override {
    std::lock_guard lock(mutex_);
    press_.reset();
  }

  void setLayoutChangedHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    layout_ = std::make_shared<std::function<void()>>(std::move(handler));
  }

  void setConnectionLostHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    lostHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
    // If the connection failed before this call, the serving thread has already ended and will not
    // report it, so the new handler is posted from here.
    if (lost_ && lostHandler_) post([handler = lostHandler_] { (*handler)(); });
  }

  std::uint32_t keyCodeForKeysym(const std::string& name) override {
    const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) return 0;
    // The serving thread frees and replaces symbols_ when the keyboard changes, so the lookup
    // needs the mutex.
    std::lock_guard lock(mutex_);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, sym);
    if (!codes) return 0;
    // The list is allocated for the caller and ends with XCB_NO_SYMBOL. When several keys carry
    // the keysym, the first one listed is used.
    const std::uint32_t code = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
    std::free(codes);
    return code;
  }

  std::string characterForKeyCode(std::uint32_t keyCode) override {
    std::lock_guard lock(mutex_);
    if (!keymap_ || keyCode < minKey_ || keyCode > maxKey_) return {};
    return unmodifiedCharacter(keyCode);
  }

  std::uint32_t keyCodeForCharacter(const std::string& character) override {
    std::lock_guard lock(mutex_);
    if (!keymap_) return 0;
    // The counter is wider than a key code: with maxKey_ at 255, an 8-bit one would wrap to 0 and
    // the loop would not end. The lowest matching key wins.
    for (std::uint32_t key = minKey_; key <= maxKey_; ++key) {
      if (unmodifiedCharacter(key) == character) return key;
    }
    return 0;
  }

  std::shared_ptr<const KeyboardLayout> keyboardLayout() override {
    std::lock_guard lock(mutex_);
    // Before any keymap has loaded this passes null and gets null back. Otherwise the caller gets
    // a snapshot that later layout changes do not alter.
    return KeyboardLayout::fromKeymap(keymap_, group_);
  }

  std::uint32_t modifierState() override {
    // No mutex is needed: connection_ and root_ do not change after construction, and xcb allows
    // requests from several threads.
    auto cookie = xcb_query_pointer(connection_, root_);
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection_, cookie, nullptr);
    if (!reply) return 0;
    const std::uint32_t out = fromX11(reply->mask);
    std::free(reply);
    return out;
  }

  KeyState keyState() override {
    // Both requests go out before either answer is awaited: one round trip.
    auto pointer = xcb_query_pointer(connection_, root_);
    auto keymap = xcb_query_keymap(connection_);
    // If either query fails, its part of the state keeps its initial value while the other is
    // still filled in.
    KeyState state;
    if (xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection_, pointer, nullptr)) {
      state.modifiers = fromX11(reply->mask);
      std::free(reply);
    }
    if (xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(connection_, keymap, nullptr)) {
      std::copy(std::begin(reply->keys), std::end(reply->keys), state.keys.begin());
      std::free(reply);
    }
    return state;
  }

  bool isKeyDown(std::uint32_t keyCode) override {
    if (keyCode > 255) return false;
    auto cookie = xcb_query_keymap(connection_);
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(connection_, cookie, nullptr);
    if (!reply) return false;
    // The reply is a bitmap of 32 bytes, one bit per key code: key 38 is bit 6 of byte 4. The
    // range check above keeps the index within it.
    const bool down = (reply->keys[keyCode / 8] >> (keyCode % 8)) & 1;
    std::free(reply);
    return down;
  }

 private:
  // What a key types in the current layout group at the base level; mutex held.
  std::string unmodifiedCharacter(std::uint32_t key) {
    // A fresh state has no modifiers down or locked, so Shift or Caps Lock in use at the moment
    // does not affect the result. Only the group is set, as the locked layout.
    xkb_state* plain = xkb_state_new(keymap_);
    if (!plain) return {};
    xkb_state_update_mask(plain, 0, 0, 0, 0, 0, group_);
    char buffer[16] = {};
    xkb_state_key_get_utf8(plain, key, buffer, sizeof buffer);
    xkb_state_unref(plain);
    // Control characters (Return, Escape, Tab) are not characters here.
    if (static_cast<unsigned char>(buffer[0]) < 0x20 || buffer[0] == 0x7f) return {};
    return buffer;
  }

  void ungrab(std::uint32_t keyCode, std::uint16_t mods) {
    // Mirrors the grabs in registerHotKey. Releasing a combination that was not grabbed does
    // nothing, so this also serves after a partly failed registration.
    for (std::uint16_t extra : kLockCombos) {
      xcb_ungrab_key(connection_, static_cast<xcb_keycode_t>(keyCode), root_, mods | extra);
    }
    // No reply is awaited, so without the flush the requests could sit in the output buffer and
    // the key stay grabbed.
    xcb_flush(connection_);
  }

  void setUpKeyboard() {
    std::uint16_t major = 0, minor = 0;
    // Without the extension grabs still work; only the characters, the layout and its change
    // events are lost. On success xkbEvent_ receives the event number that handle() compares
    // against.
    if (!xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                     &major, &minor, &xkbEvent_, nullptr)) {
      logLine("the X server has no keyboard extension; key characters are unknown");
      return;
    }
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    device_ = xkb_x11_get_core_keyboard_device_id(connection_);
    loadKeymap();
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t maps = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                               XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events(connection_, static_cast<xcb_xkb_device_spec_t>(device_), events, 0, events,
                          maps, maps, nullptr);
    // Auto-repeat then sends presses only, so a held chord is seen as held.
    const std::uint32_t repeat = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    // The reply itself is not used, only freed; a null reply is harmless to free.
    std::free(xcb_xkb_per_client_flags_reply(
        connection_,
        xcb_xkb_per_client_flags(connection_, static_cast<xcb_xkb_device_spec_t>(device_), repeat, repeat, 0, 0, 0),
        nullptr));
    xcb_flush(connection_);
  }

  // Reads the keyboard's current keymap and group; mutex held or not yet shared.
  void loadKeymap() {
    if (!context_ || device_ < 0) return;
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_state* state = keymap ? xkb_x11_state_new_from_device(keymap, connection_, device_) : nullptr;
    // The new keymap and state replace the old ones only when both were read, so a failed reload
    // leaves the previous layout in use.
    if (!keymap || !state) {
      if (keymap) xkb_keymap_unref(keymap);
      logLine("could not read the keyboard layout");
      return;
    }
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    // Later group switches reach group_ through state events in handle(), without reading the
    // keymap again.
    group_ = xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE);
  }

  void post(std::function<void()> block) {
    // Chosen at each post, so the main queue is asked for only when no delivery queue was given.
    auto queue = delivery_ ? delivery_ : dispatch::Queue::main();
    queue->async(std::move(block));
  }

  // Runs on the serving thread; serve() frees the event afterwards.
  void handle(xcb_generic_event_t* event) {
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_RELEASE) {
      held_.erase(reinterpret_cast<xcb_key_release_event_t*>(event)->detail);
      return;
    }
    if (type == XCB_KEY_PRESS) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
      // With detectable auto-repeat a held key sends presses without
      // releases: only the first one counts.
      if (!held_.insert(key->detail).second) return;
      // Drops the lock bits that the extra grabs let through: Command with Caps Lock arrives as
      // 0x42 and is compared as 0x40. The four modifiers must then match exactly, so an added
      // Shift is a different shortcut.
      const std::uint16_t mods = key->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL |
                                               XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
      std::lock_guard lock(mutex_);
      for (const auto& [id, combo] : registered_) {
        if (combo.first == key->detail && combo.second == mods && press_) {
          // Posting copies the shared pointer, so the handler runs without the mutex and may
          // itself call back into this object.
          post([handler = press_, id = id] { (*handler)(id); });
        }
      }
      return;
    }
    if (type == XCB_MAPPING_NOTIFY) {
      auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
      std::lock_guard lock(mutex_);
      xcb_refresh_keyboard_mapping(symbols_, mapping);
      return;
    }
    // Type 0 is an X error, so an xkbEvent_ of 0 must not be compared, or errors would be read as
    // keyboard events.
    if (xkbEvent_ && type == xkbEvent_) {
      // Every XKB event starts with its own type after the common header.
      const std::uint8_t xkbType = reinterpret_cast<xcb_xkb_map_notify_event_t*>(event)->xkbType;
      bool changed = false;
      std::lock_guard lock(mutex_);
      if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
        loadKeymap();
        // The core mapping follows the keyboard's.
        xcb_key_symbols_free(symbols_);
        // The table caches the server's key mapping, so it is rebuilt along with the keymap for
        // keyCodeForKeysym to find keys at their new places.
        symbols_ = xcb_key_symbols_alloc(connection_);
        changed = true;
      } else if (xkbType == XCB_XKB_STATE_NOTIFY) {
        auto* s = reinterpret_cast<xcb_xkb_state_notify_event_t*>(event);
        if (state_) {
          xkb_state_update_mask(state_, s->baseMods, s->latchedMods, s->lockedMods, s->baseGroup,
                                s->latchedGroup, s->lockedGroup);
        }
        // State events also arrive for modifier changes; only a different group changes what keys
        // type, so only that reaches the layout handler.
        if (static_cast<std::uint32_t>(s->group) != group_) {
          group_ = s->group;
          changed = true;
        }
      }
      if (changed && layout_) post([handler = layout_] { (*handler)(); });
    }
  }

  void serve() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      // Queued events are taken before polling: another thread waiting for a reply may already
      // have read them off the socket, and poll does not report those.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        handle(event);
        std::free(event);
      }
      // xcb_poll_for_event returns null both for an empty queue and for a broken connection; this
      // tells them apart.
      if (xcb_connection_has_error(connection_)) {
        logLine("the X11 connection was lost; global shortcuts stop");
        std::lock_guard lock(mutex_);
        // Set under the same mutex that setConnectionLostHandler takes, so a handler installed
        // before or after the loss is told of it.
        lost_ = true;
        if (lostHandler_) post([handler = lostHandler_] { (*handler)(); });
        return;
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Only the destructor writes to this descriptor, so it is not read back: readable means
      // stop.
      if (fds[1].revents & POLLIN) return;
    }
  }

  xcb_connection_t* connection_;
  std::shared_ptr<dispatch::Queue> delivery_;
  xcb_window_t root_ = 0;
  std::uint32_t minKey_ = 8, maxKey_ = 255;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::uint8_t xkbEvent_ = 0;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::int32_t device_ = -1;
  // The effective layout group, used for characters and as the starting group in keyboardLayout().
  std::uint32_t group_ = 0;
  // Once the thread runs, guards the key symbols, keymap, state, group, registrations, handlers
  // and lost_.
  std::mutex mutex_;
  std::map<HotKeyID, std::pair<std::uint32_t, std::uint16_t>> registered_;  // id -> key, X11 mods
  std::shared_ptr<std::function<void(HotKeyID)>> press_;
  std::shared_ptr<std::function<void()>> layout_;
  std::shared_ptr<std::function<void()>> lostHandler_;
  bool lost_ = false;  // mutex_
  // Key codes now down, so that auto-repeat does not fire a shortcut again before its key is
  // released.
  std::set<std::uint8_t> held_;  // serving thread only
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HotKeys> createX11HotKeys(std::shared_ptr<dispatch::Queue> delivery,
                                          const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  // An unset or empty DISPLAY skips the connection attempt and leads to the unavailable object
  // below.
  if (name && *name) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(name, &screen);
    if (connection && !xcb_connection_has_error(connection)) {
      try {
        return std::make_unique<X11HotKeys>(connection, screen, std::move(delivery));
      } catch (const std::exception&) {
        // No thread could be started: fall through to the unavailable layer.
        return std::make_unique<NoDisplayHotKeys>();
      }
    }
    // A failed attempt still returns a connection object that has to be released.
    if (connection) xcb_disconnect(connection);
  }
  // Shared by the whole process, so repeated calls without a display log the message once.
  static std::once_flag once;
  std::call_once(once, [] { logLine("no X11 display; global shortcuts are unavailable"); });
  return std::make_unique<NoDisplayHotKeys>();
}

}  // namespace ostrel::hotkeys
