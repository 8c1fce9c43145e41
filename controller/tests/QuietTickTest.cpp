// The tick at rest allocates (next to) nothing: the controller on its control
// queue, ticked by the queue's timer on the system clock as in the program,
// its port the socket client of a real simaudiod on a temporary root. Only
// what the tick itself allocates on the control thread counts, and only ticks
// that stayed at rest: on a loaded machine a read may overrun its budget, and
// the tick that finds it so is no tick at rest.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/Port.h"
#include "controller/Controller.h"
#include "platform/dispatch/tests/AllocationCount.h"
#include "controller/tests/TestHost.h"
#include "controller/tests/ControllerRig.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "settings/Settings.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using simaudio::testing::Daemon;
using simaudio::testing::TempRoot;

// Takes what the controller reports and drops it, as quietly as the program's host.
class QuietHost : public Host {
 public:
  void changed(const View&) override {}
  void cue(const ConnectionCueNotice&) override {}
  void record(const Event&) override {}
};

class QuietTick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_TRUE(daemon_.start(CORVALE_SIMAUDIOD, root_)) << daemon_.errorOutput();
    auto defaults = std::make_shared<foundation::UserDefaults>("");
    ASSERT_TRUE(settings::saveVolumeEnabled(defaults.get(), true));
    ASSERT_TRUE(settings::saveTargetUID(defaults.get(), test::kStudioUID));

    simaudio::ClientOptions options;
    options.socketPath = daemon_.socket();
    Dependencies deps;
    deps.port = audio::makeCoreAudioPort(simaudio::connectToServer(options));
    ASSERT_NE(deps.port, nullptr);
    deps.defaults = defaults;
    deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
    deps.clock = dispatch::systemClock();
    deps.processName = [](std::int32_t) { return std::string(); };
    deps.host = &host_;

    queue_ = dispatch::Queue::create("com.quarrytone.corvale.control-test");
    ASSERT_TRUE(queue_);
    ASSERT_TRUE(queue_->sync([this, deps = std::move(deps)]() mutable {
      controller_ = std::make_unique<Controller>(std::move(deps));
      controller_->launch();
    }));
    timer_ = dispatch::Timer::create(queue_, [this] { fire(); }, dispatch::systemClock());
    ASSERT_TRUE(timer_);
    timer_->schedule(250ms, 250ms, 10ms);
    timer_->resume();
  }

  void TearDown() override {
    if (timer_) timer_->cancel();
    if (queue_) (void)queue_->sync([this] { controller_.reset(); });
  }

  struct Tick {
    std::uint64_t allocations = 0;
    bool atRest = false;  // no read overran, none was left over, the route stayed active
  };

  // One tick, its own allocations counted.
  void fire() {
    if (!controller_) return;
    const Controller::State& state = testing::ControllerProbe::state(*controller_);
    const audio::AudioJobQueue& jobs = *state.parts().services().queue();
    const std::uint64_t late = jobs.lateCompletions();
    const bool busy = jobs.inFlight();
    counting::countThisThread();
    const std::uint64_t before = counting::counted();
    controller_->tick();
    Tick tick;
    tick.allocations = counting::counted() - before;
    counting::stopCountingThisThread();
    tick.atRest = !busy && !jobs.inFlight() && jobs.lateCompletions() == late &&
                  state.parts().route() == Route::engine &&
                  state.parts().publishing().status() == Status::active;
    {
      std::lock_guard lock(mutex_);
      ticks_.push_back(tick);
    }
    fired_.notify_all();
  }

  // The next `count` ticks, or fewer when they did not come within `limit`.
  std::vector<Tick> nextTicks(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const std::size_t from = ticks_.size();
    fired_.wait_for(lock, limit, [&] { return ticks_.size() >= from + count; });
    return {ticks_.begin() + std::ptrdiff_t(from), ticks_.end()};
  }

  // The next `count` ticks at rest, and the ticks set aside meanwhile; fewer
  // when they did not come within `limit`.
  std::pair<std::vector<Tick>, std::size_t> nextTicksAtRest(std::size_t count,
                                                            std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const std::size_t from = ticks_.size();
    std::vector<Tick> atRest;
    std::size_t aside = 0;
    fired_.wait_for(lock, limit, [&] {
      atRest.clear();
      aside = 0;
      for (std::size_t i = from; i < ticks_.size() && atRest.size() < count; ++i) {
        if (ticks_[i].atRest)
          atRest.push_back(ticks_[i]);
        else
          ++aside;
      }
      return atRest.size() >= count;
    });
    return {atRest, aside};
  }

  bool active() {
    bool playing = false;
    EXPECT_TRUE(queue_->sync([&] {
      const View view = controller_->view();
      playing = view.route == Route::engine && view.functional && view.status == Status::active;
    }));
    return playing;
  }

  std::string statusText() {
    std::string text;
    (void)queue_->sync([&] { text = controller_->view().statusText; });
    return text;
  }

  test::PrivateHome home_;
  TempRoot root_;
  Daemon daemon_;
  QuietHost host_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::unique_ptr<dispatch::Timer> timer_;
  std::unique_ptr<Controller> controller_;  // on queue_
  std::mutex mutex_;
  std::condition_variable fired_;
  std::vector<Tick> ticks_;
};

TEST_F(QuietTick, AHundredTicksAtRestAllocateAlmostNothing) {
  // Allowance for what comes seldom at rest (no more than a few in 25 s).
  constexpr std::uint64_t kAllowed = 8;
  const auto settle = std::chrono::steady_clock::now() + 60s;
  while (!active() && std::chrono::steady_clock::now() < settle) nextTicks(1, 10s);
  ASSERT_TRUE(active()) << statusText();
  // A few more ticks for what follows the start once: the first look for
  // other players, the first publishing.
  ASSERT_EQ(nextTicks(8, 20s).size(), 8u);

  const auto [ticks, aside] = nextTicksAtRest(100, 240s);
  ASSERT_EQ(ticks.size(), 100u) << aside << " ticks were not at rest";
  std::uint64_t total = 0;
  std::string each;
  for (const Tick& tick : ticks) {
    total += tick.allocations;
    each += std::to_string(tick.allocations) + " ";
  }
  EXPECT_LE(total, kAllowed) << "per tick: " << each << "(" << aside << " ticks set aside)";
}

}  // namespace
}  // namespace ostrel::controller
