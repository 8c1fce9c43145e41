#include "platform/ui/Application.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMenu>
#include <QPalette>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QTimer>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <map>
#include <cstdlib>
#include <optional>

#include "platform/dispatch/Timer.h"
#include <xcb/xcb.h>
#include "platform/ui/Internal.h"
#include "platform/ui/SessionBus.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {

namespace {

// Runs the main run loop's work from Qt's event loop: woken through an event
// descriptor from any thread, it drains the work that may run in the current
// mode. Work of another mode (a default-mode timer while a menu is open) waits
// until the mode may have changed: a window hides (a menu or a modal panel
// closing) or a nested run ends (the run loop wakes its host then); a slow
// look again stands in for any change neither tells of. A descriptor rather
// than a posted event: Qt hands a posted event over under a lock the thread
// checker cannot see, so every filter reading the event would be reported.
std::atomic<std::uint64_t> gMainLoopDrains{0};

class MainLoopHost final : public QObject, public dispatch::RunLoopHost {
 public:
  MainLoopHost() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), woken_(wakeFd_, QSocketNotifier::Read) {
    QObject::connect(&woken_, &QSocketNotifier::activated, this, [this] {
      std::uint64_t count = 0;
      while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      posted_.store(false);
      drain();
    });
    retry_.setSingleShot(true);
    retry_.setInterval(250);
    QObject::connect(&retry_, &QTimer::timeout, this, [this] { drain(); });
    waitEnd_.setSingleShot(true);
  }

  ~MainLoopHost() override {
    woken_.setEnabled(false);
    ::close(wakeFd_);
  }

  void wake() override {
    if (posted_.exchange(true)) return;
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void processEvents(std::chrono::milliseconds timeout) override {
    waitEnd_.start(static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    waitEnd_.stop();
  }

  static dispatch::RunLoopMode mode() {
    if (QApplication::activePopupWidget()) return dispatch::RunLoopMode::EventTracking;
    if (QApplication::activeModalWidget()) return dispatch::RunLoopMode::ModalPanel;
    return dispatch::RunLoop::main().runMode();
  }

  // Installed on the application: sees every window that hides.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (waiting_ && e->type() == QEvent::Hide && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow())
      wake();
    return QObject::eventFilter(watched, e);
  }

 private:
  void drain() {
    gMainLoopDrains.fetch_add(1, std::memory_order_relaxed);
    waiting_ = dispatch::RunLoop::main().drain(mode());
    if (waiting_) {
      if (!retry_.isActive()) retry_.start();
    } else {
      retry_.stop();
    }
  }

  int wakeFd_;
  QSocketNotifier woken_;
  std::atomic<bool> posted_{false};
  bool waiting_ = false;  // work of another mode is queued
  QTimer retry_;
  QTimer waitEnd_;
};

// Qt keeps pointers to these for the application's life.
int gArgc = 1;
char gArgv0[] = "corvale";
char* gArgv[] = {gArgv0, nullptr};

Application* gApplication = nullptr;

CurrentEvent gCurrentEvent;
std::optional<CurrentEvent> gCurrentEventForTesting;

// Keeps the last input event the application takes; sees it before any
// receiver (a menu's key equivalent included) and lets it pass.
class CurrentEventRecorder final : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    switch (e->type()) {
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(e);
        CurrentEvent now;
        now.kind = e->type() == QEvent::KeyRelease ? CurrentEvent::Kind::KeyUp : CurrentEvent::Kind::KeyDown;
        now.modifiers = fromQtModifiers(k->modifiers());
        now.characters = k->text().toStdString();
        now.keyCode = k->nativeScanCode();
        now.isRepeat = k->isAutoRepeat();
        const int key = k->key();
        if (key >= 0x20 && key <= 0x7e) {
          now.charactersIgnoringModifiers = QString(QChar(key)).toLower().toStdString();
        } else {
          now.charactersIgnoringModifiers = k->text().toLower().toStdString();
        }
        gCurrentEvent = std::move(now);
        break;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease: {
        CurrentEvent now;
        now.kind = CurrentEvent::Kind::Mouse;
        now.modifiers = fromQtModifiers(static_cast<QMouseEvent*>(e)->modifiers());
        gCurrentEvent = std::move(now);
        break;
      }
      default:
        break;
    }
    return QObject::eventFilter(watched, e);
  }
};

// Things not reached by widget palette events (the tray icon).
std::vector<std::pair<QPointer<QObject>, std::function<void()>>>& appearanceObservers() {
  static auto* observers = new std::vector<std::pair<QPointer<QObject>, std::function<void()>>>();
  return *observers;
}

}  // namespace

namespace testing {
std::uint64_t mainLoopDrains() {
  return gMainLoopDrains.load(std::memory_order_relaxed);
}
}  // namespace testing

struct Application::Impl {
  std::unique_ptr<QApplication> app;
  std::unique_ptr<MainLoopHost> host;
  ApplicationDelegate* delegate = nullptr;
  bool terminationPending = false;
  bool terminated = false;
  std::optional<Appearance> forcedAppearance;
  std::unique_ptr<CurrentEventRecorder> recorder;
};

Application::Application(const std::string& name) : impl_(std::make_unique<Impl>()) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool chosen = platform && *platform;
  if (!chosen) {
    // Qt tries these in order; a display that does not answer ends in
    // offscreen drawing instead of an abort.
    ::setenv("QT_QPA_PLATFORM", std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  }
  impl_->app = std::make_unique<QApplication>(gArgc, gArgv);
  // Before the first window or tray look-up reaches for the session bus.
  avoidHungSessionBus(*dispatch::defaultClock());
  if (!chosen && QGuiApplication::platformName() == "offscreen") {
    logLine("no display; windows are drawn offscreen");
  }
  QApplication::setApplicationName(toQString(name));
  // A status-area program lives on with no window open.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->host = std::make_unique<MainLoopHost>();
  impl_->recorder = std::make_unique<CurrentEventRecorder>();
  impl_->app->installEventFilter(impl_->recorder.get());
  impl_->app->installEventFilter(impl_->host.get());
  dispatch::RunLoop::main().setHost(impl_->host.get());
}

Application& Application::shared(const std::string& name) {
  // Lives for the whole process: Qt objects may be reached during exit.
  if (!gApplication) gApplication = new Application(name);
  return *gApplication;
}

Application* Application::existing() { return gApplication; }

void ensureApplication() {
  if (!gApplication && !QApplication::instance()) Application::shared();
}

void Application::setDelegate(ApplicationDelegate* delegate) { impl_->delegate = delegate; }

void Application::run() {
  if (impl_->terminated) return;
  dispatch::RunLoop::main().run(dispatch::RunLoopMode::Default);
}

void Application::terminate() {
  if (impl_->terminated || impl_->terminationPending) return;
  const TerminateReply reply =
      impl_->delegate ? impl_->delegate->applicationShouldTerminate() : TerminateReply::Now;
  if (reply == TerminateReply::Later) {
    impl_->terminationPending = true;
    return;
  }
  if (reply == TerminateReply::Now) replyToTerminate(true);
}

void Application::replyToTerminate(bool shouldTerminate) {
  impl_->terminationPending = false;
  if (!shouldTerminate || impl_->terminated) return;
  impl_->terminated = true;
  if (impl_->delegate) impl_->delegate->applicationWillTerminate();
  dispatch::RunLoop::main().stop();
}

bool Application::isTerminationPending() const { return impl_->terminationPending; }

bool Application::reopen() {
  return impl_->delegate ? impl_->delegate->applicationShouldHandleReopen() : false;
}

bool Application::isModalWindowUp() const { return QApplication::activeModalWidget() != nullptr; }

std::chrono::milliseconds doubleClickInterval() {
  ensureApplication();
  return std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

bool Application::isMenuTracking() const {
  return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr;
}

dispatch::RunLoopMode Application::currentMode() const { return MainLoopHost::mode(); }

Appearance Application::appearance() const {
  if (impl_->forcedAppearance) return *impl_->forcedAppearance;
  return QApplication::palette().color(QPalette::Window).lightnessF() < 0.5 ? Appearance::Dark
                                                                            : Appearance::Light;
}

void Application::setAppearance(Appearance appearance) {
  impl_->forcedAppearance = appearance;
  for (QWidget* w : QApplication::allWidgets()) {
    QEvent change(QEvent::PaletteChange);
    QCoreApplication::sendEvent(w, &change);
  }
  auto& observers = appearanceObservers();
  std::erase_if(observers, [](const auto& o) { return o.first.isNull(); });
  for (auto observer : observers) observer.second();
  if (impl_->delegate) impl_->delegate->appearanceDidChange(appearance);
}

void observeAppearance(QObject* context, std::function<void()> changed) {
  appearanceObservers().emplace_back(context, std::move(changed));
}

void Application::processEvents() { QCoreApplication::processEvents(); }

CurrentEvent currentEvent() {
  if (gCurrentEventForTesting) return *gCurrentEventForTesting;
  return gCurrentEvent;
}

namespace {

// X11 key presses as the connection delivers them, before Qt makes key events.
class RawKeyFilter final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || handlers.empty()) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* key = static_cast<xcb_key_press_event_t*>(message);
    std::uint32_t modifiers = 0;
    if (key->state & XCB_MOD_MASK_SHIFT) modifiers |= kModifierShift;
    if (key->state & XCB_MOD_MASK_CONTROL) modifiers |= kModifierControl;
    if (key->state & XCB_MOD_MASK_1) modifiers |= kModifierOption;
    if (key->state & XCB_MOD_MASK_4) modifiers |= kModifierCommand;
    // A handler may remove itself (or others) while it runs.
    auto now = handlers;
    for (auto& [token, handler] : now) {
      if (handlers.count(token) && handler(key->detail, modifiers)) return true;
    }
    return false;
  }
  std::map<std::uint64_t, std::function<bool(std::uint32_t, std::uint32_t)>> handlers;
  std::uint64_t next = 1;
  bool installed = false;
};

RawKeyFilter& rawKeyFilter() {
  static auto* filter = new RawKeyFilter();  // Qt may reach it during exit
  return *filter;
}

}  // namespace

std::uint64_t addRawKeyDownHandler(std::function<bool(std::uint32_t, std::uint32_t)> handler) {
  ensureApplication();
  if (!handler || QGuiApplication::platformName() != "xcb") return 0;
  RawKeyFilter& filter = rawKeyFilter();
  if (!filter.installed) {
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    filter.installed = true;
  }
  const std::uint64_t token = filter.next++;
  filter.handlers[token] = std::move(handler);
  return token;
}

void removeRawKeyDownHandler(std::uint64_t token) { rawKeyFilter().handlers.erase(token); }

bool compositorRunning() {
  ensureApplication();
  // Wayland always composites; offscreen windows are only ever rendered.
  if (QGuiApplication::platformName() != "xcb") return true;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return true;
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) screen = 0;
  std::free(host);
  // A compositing manager owns the selection _NET_WM_CM_S<screen>.
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t selection = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;  // never named, so never owned
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool running = owner && owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return running;
}

void setCurrentEventForTesting(std::optional<CurrentEvent> event) {
  gCurrentEventForTesting = std::move(event);
}

Appearance currentAppearance() {
  return gApplication ? gApplication->appearance() : Appearance::Light;
}

// RunLoopTimer

struct RunLoopTimer::State {
  dispatch::RunLoopMode mode;
  std::function<void()> handler;
  std::unique_ptr<dispatch::Timer> timer;
  bool pending = false;  // a fire waits in the run loop for its mode
  bool valid = true;
  bool repeats = false;
};

std::unique_ptr<RunLoopTimer> RunLoopTimer::create(dispatch::RunLoopMode mode,
                                                   std::chrono::milliseconds delay,
                                                   std::chrono::milliseconds interval,
                                                   std::function<void()> handler,
                                                   std::shared_ptr<dispatch::Clock> clock,
                                                   std::chrono::milliseconds leeway) {
  if (!handler) return nullptr;
  auto state = std::make_shared<State>();
  state->mode = mode;
  state->handler = std::move(handler);
  state->repeats = interval.count() > 0;
  std::weak_ptr<State> weak = state;
  state->timer = dispatch::Timer::create(
      dispatch::Queue::main(),
      [weak] {
        auto s = weak.lock();
        if (!s || !s->valid || s->pending) return;
        s->pending = true;
        dispatch::RunLoop::main().perform(
            [weak] {
              auto s = weak.lock();
              if (!s) return;
              s->pending = false;
              if (!s->valid) return;
              if (!s->repeats) s->valid = false;
              auto handler = s->handler;  // the handler may invalidate the timer
              handler();
            },
            s->mode);
      },
      std::move(clock));
  if (!state->timer) return nullptr;
  state->timer->schedule(delay, interval, leeway);
  state->timer->resume();
  return std::unique_ptr<RunLoopTimer>(new RunLoopTimer(std::move(state)));
}

RunLoopTimer::RunLoopTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

RunLoopTimer::~RunLoopTimer() { invalidate(); }

void RunLoopTimer::invalidate() {
  state_->valid = false;
  if (state_->timer) state_->timer->cancel();
}

bool RunLoopTimer::isValid() const { return state_->valid; }

}  // namespace ostrel::ui
