/*
 * Turns logind's PrepareForSleep signal into calls of one handler on a dedicated thread. start()
 * opens the bus, subscribes, takes the first inhibitor and only then launches the thread, so the
 * bus is used by one thread at a time. run() dispatches the signal to a callback, which calls the
 * handler and then gives up or retakes the inhibitor. Destroying the feed stops and joins that
 * thread.
 */
#include "platform/foundation/SleepFeed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace ostrel::foundation {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

struct SleepFeed::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  int inhibitor = -1;
  int stopFd = -1;
  std::function<void(bool)> notice;
  std::thread thread;

  // The order matters: the eventfd write wakes the poll in run(), and the join must finish before
  // the bus, slot and descriptors that the thread uses are released.
  ~Impl() {
    if (stopFd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stopFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    releaseInhibitor();
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
    if (stopFd >= 0) ::close(stopFd);
  }

  void takeInhibitor() {
    if (inhibitor >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "Inhibit", &error, &reply, "ssss",
                           "sleep", "Corvale", "Pausing the audio engine before sleep",
                           "delay") >= 0) {
      int fd = -1;
      // The descriptor read from the reply belongs to the message and is closed with it, so a
      // duplicate is kept.
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }

  void releaseInhibitor() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
  }

  static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    // The handler runs before the inhibitor is released, because closing that descriptor is what
    // lets the sleep go on.
    if (self->notice) self->notice(sleeping != 0);
    if (sleeping) {
      self->releaseInhibitor();
    } else {
      self->takeInhibitor();
    }
    return 0;
  }

  void run() {
    while (true) {
      int r;
      // Drains everything already queued before polling; messages the bus has read in would not
      // make its descriptor readable again.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }
};

SleepFeed::SleepFeed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SleepFeed::~SleepFeed() = default;

Result<std::unique_ptr<SleepFeed>> SleepFeed::start(std::function<void(bool)> notice) {
  using Started = Result<std::unique_ptr<SleepFeed>>;
  auto impl = std::make_unique<Impl>();
  impl->notice = std::move(notice);
  int r = sd_bus_open_system(&impl->bus);
  if (r >= 0) {
    r = sd_bus_match_signal(impl->bus, &impl->slot, kLogind, kLogindPath, kManager,
                            "PrepareForSleep", &Impl::onPrepareForSleep, impl.get());
  }
  if (r < 0) {
    return Started::failure(std::string("system bus: ") + std::strerror(-r));
  }
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stopFd < 0) {
    return Started::failure(std::string("eventfd: ") + std::strerror(errno));
  }
  // Without logind the inhibitor is simply not held.
  impl->takeInhibitor();
  // Moving the unique_ptr later does not move the Impl, so this pointer and the callback's
  // userdata stay valid.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Started::failure(std::string("no thread: ") + e.what());
  }
  return std::unique_ptr<SleepFeed>(new SleepFeed(std::move(impl)));
}

}  // namespace ostrel::foundation
