#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr const char* kUnreadable = "Audio engine status not readable · Reconnect required";

class HealthTest : public ControllerTest {
 protected:
  // The engine plays on the Alpha interface; the first check judged it. The
  // state is bare unless `withController`, for the user's requests.
  void engaged(bool withController = false) {
    test::RigOptions options;
    options.bare = !withController;
    build(machine({speakersDescription(), alphaDescription(), betaDescription()}, kDriverUID),
          options);
    ASSERT_NO_FATAL_FAILURE(stored(true));
    ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
    drive->health();
    ASSERT_EQ(state->parts().publishing().status(), Status::active);
    host.clear();
    model->clearCalls();
  }
  std::size_t controlWrites() const { return writesOf(simaudio::selector::kDriverEngineControl); }
  // The user lowers the playing pair's maximum output level; the request
  // checks the route at once, which writes the new control.
  void lowerCeiling(std::uint8_t percent) {
    ASSERT_TRUE(c().setCeiling(kAlphaUID, state->parts().left(), state->parts().right(), percent));
    ASSERT_FLOAT_EQ(state->parts().control().ceiling(), percent / 100.0f);
  }
};

// ---- reads ----

TEST_F(HealthTest, FirstAudibleJudgementConfirmsTheRouteOnce) {
  start(machine({speakersDescription(), alphaDescription(), betaDescription()}, kDriverUID));
  ASSERT_TRUE(settings::saveOutputPair(defaults(), kAlphaUID, 3, 4));
  ASSERT_NO_FATAL_FAILURE(parkAfterFailedStarts());
  ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
  EXPECT_EQ(saved().targetDeviceUID, "");
  host.clear();

  drive->health();
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
  EXPECT_TRUE(state->parts().routeHealth().verdict().audible);
  EXPECT_TRUE(state->parts().routeHealth().routeConfirmed());
  EXPECT_EQ(state->parts().resolution().retries().attempts(), 0u);
  EXPECT_FALSE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().savedTargetUID(), kAlphaUID);
  const settings::Snapshot s = saved();
  EXPECT_EQ(s.targetDeviceUID, kAlphaUID);
  EXPECT_EQ(s.corvaleTargetDeviceUID, kAlphaUID);
  EXPECT_EQ(s.outputPairs.at(kAlphaUID), (settings::OutputPair{3, 4}));
  EXPECT_EQ(texts("audible"), std::vector<std::string>{"Route confirmed on " + classOf(kAlphaUID)});
  EXPECT_FALSE(host.eventsOf("audible")[0].withStats);

  ASSERT_TRUE(settings::saveTargetUID(defaults(), "elsewhere"));
  advance(250);
  drive->health();
  EXPECT_EQ(texts("audible").size(), 1u);
  EXPECT_EQ(saved().targetDeviceUID, "elsewhere");
}

TEST_F(HealthTest, SteadyRouteOnlyReadsAndAChangedCeilingWritesOnce) {
  ASSERT_NO_FATAL_FAILURE(engaged(true));
  drive->health();
  drive->health();
  EXPECT_EQ(controlWrites(), 0u);
  ASSERT_NO_FATAL_FAILURE(lowerCeiling(50));
  EXPECT_EQ(controlWrites(), 1u);
  drive->health();
  drive->health();
  EXPECT_EQ(controlWrites(), 1u);
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
}

TEST_F(HealthTest, OneUnreadableReadBetweenGoodReadsChangesNothing) {
  engaged();
  statsUnreadable();
  advance(250);
  drive->health();
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
  EXPECT_TRUE(state->parts().routeHealth().verdict().audible);
  statsReadable();
  advance(250);
  drive->health();
  EXPECT_EQ(state->parts().routeHealth().reads().failedReads(), 0u);
  EXPECT_EQ(state->parts().routeHealth().reads().firstFailedAt(), 0);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(HealthTest, UnreadableStatisticsFor8SecondsNeedAReconnect) {
  engaged();
  statsUnreadable();
  const std::int64_t first = now();
  drive->health();  // the first failure changes nothing
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
  advance(250);
  drive->health();
  EXPECT_EQ(state->parts().publishing().status(), Status::starting);
  EXPECT_FALSE(state->parts().routeHealth().verdict().valid);
  EXPECT_FALSE(state->parts().routeHealth().verdict().audible);
  while (now() - first < 7750) {
    advance(250);
    drive->health();
    ASSERT_EQ(state->parts().publishing().status(), Status::starting);
  }
  EXPECT_TRUE(host.eventsOf("engine").empty());
  advance(250);  // 8000 ms after the first failure
  drive->health();
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().publishing().text(), kUnreadable);
  const std::vector<Event> engineEvents = host.eventsOf("engine");
  ASSERT_EQ(engineEvents.size(), 1u);
  EXPECT_EQ(engineEvents[0].text.rfind("Engine status not readable for 8 s; outcome=completed", 0),
            0u)
      << engineEvents[0].text;
  EXPECT_TRUE(engineEvents[0].withStats);
  for (int n = 0; n < 8; ++n) {
    advance(250);
    drive->health();
  }
  EXPECT_EQ(host.eventsOf("engine").size(), 1u);
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().route(), Route::engine);
}

TEST_F(HealthTest, ChecksThatDoNotCompleteNeverLeadToAReconnect) {
  engaged();
  model->hang();
  timeOut(250ms, [&] { drive->health(); });  // the statistics read times out
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
  for (int n = 0; n < 48; ++n) {  // 12 s of checks refused while the call hangs
    advance(250);
    drive->health();
    ASSERT_EQ(state->parts().publishing().status(), Status::starting);
  }
  EXPECT_FALSE(state->parts().routeHealth().verdict().valid);
  EXPECT_TRUE(host.eventsOf("engine").empty());
  model->release();
  for (int n = 0; n < 300 && state->parts().services().queue()->inFlight(); ++n)
    std::this_thread::sleep_for(10ms);
  advance(250);
  drive->health();
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
}

TEST_F(HealthTest, RejectedIdentityActsOnTheFirstFailure) {
  engaged();
  simaudio::PropertyFault f;
  f.value = cf::Value::string("com.example.other");
  model->setFault(id(kDriverUID), global(simaudio::selector::kUid), f);
  drive->health();
  EXPECT_EQ(state->parts().publishing().status(), Status::starting);
  EXPECT_FALSE(state->parts().routeHealth().verdict().audible);
}

TEST_F(HealthTest, FailedWriteKeepsTheLastControlSoTheNextCheckWritesAgain) {
  ASSERT_NO_FATAL_FAILURE(engaged(true));
  model->setFault(id(kDriverUID), global(simaudio::selector::kDriverEngineControl), writesFail());
  ASSERT_NO_FATAL_FAILURE(lowerCeiling(50));  // its own check fails to write
  drive->health();
  const audio::CREngineControl wanted =
      audio::makeControl(state->desired(true), state->parts().services().engine()->hazardToken());
  EXPECT_FALSE(state->parts().control().holds(wanted));
  model->clearFault(id(kDriverUID), global(simaudio::selector::kDriverEngineControl));
  model->clearCalls();
  drive->health();
  EXPECT_EQ(controlWrites(), 1u);
  EXPECT_EQ(state->parts().publishing().status(), Status::active);
}

// What the driver counts between two statistics reads reaches the log as one
// engine line, with the statistics.
TEST_F(HealthTest, EngineFaultsBetweenTwoReadsAreLogged) {
  engaged();
  ASSERT_NO_FATAL_FAILURE(playerStarts());
  advance(250);
  drive->health();  // the player's writer is known from here
  ASSERT_TRUE(texts("engine").empty());
  ASSERT_TRUE(model->injectWriterGap(kPlayerPid, 64));
  advance(250);
  drive->health();
  const std::vector<Event> events = host.eventsOf("engine");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "Engine faults or format changes within 0.25 s: writerGaps +1 (pid 4242 512 Fr: +1)");
  EXPECT_TRUE(events[0].withStats);
  EXPECT_EQ(events[0].stats.writerGaps, 1u);
}

// ---- signal ----

class SignalTest : public ControllerTest {
 protected:
  // The engine plays on Alpha, judged audible, with no render run followed yet;
  // one application plays into the driver.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(playOnAlpha()); }
  // `afterUpdate`: launched with new builds first, so the output bounce is owed.
  void playOnAlpha(bool afterUpdate = false) {
    test::RigOptions options;
    if (afterUpdate) options.versions = kNewBuilds;
    build(machine({speakersDescription(), alphaDescription()}, kDriverUID), options);
    if (afterUpdate) {
      c().launch();
      ASSERT_TRUE(state->parts().handOver().bounce().owed());
    }
    ASSERT_NO_FATAL_FAILURE(stored(true));
    // The start's statistics read is the signal's first look; the driver has
    // rendered nothing new since.
    model->overrideDriverCounters(
        {.renderedCycles = rendered_, .inputSilenceMs = 5000, .virtualIOClients = clients_});
    ASSERT_TRUE(drive->startEngine(targetOf(kAlphaUID), true, false));
    ASSERT_TRUE(state->parts().routeHealth().verdict().audible);
    ASSERT_TRUE(state->parts().signal().following());
  }

  static constexpr const char* kNewBuilds = "2.0/1.4.0";
  // One check 250 ms after the last: the driver reports `silenceMs` of input
  // silence and, when rendering, 100 more rendered cycles.
  void check(std::uint32_t silenceMs, bool rendering = true) {
    advance(250);
    if (rendering) rendered_ += 100;
    model->overrideDriverCounters(
        {.renderedCycles = rendered_, .inputSilenceMs = silenceMs, .virtualIOClients = clients_});
    drive->health();
  }
  // The tick publishes what changed; returns how many views it published.
  std::size_t publishedByTick() {
    host.views.clear();
    controller->tick();
    return host.views.size();
  }

  std::uint64_t rendered_ = 0;
  std::uint32_t clients_ = 1;  // virtual I/O clients
};

TEST_F(SignalTest, TwoSecondsOfDigitalSilenceSetNoSignalWithOneEventPerMinute) {
  check(5000);  // rendering from here
  const std::int64_t runStart = now();
  while (now() - runStart < 1750) {
    check(5000);
    ASSERT_FALSE(state->parts().signal().noSignal());
  }
  publishedByTick();  // published just now
  check(5000);
  EXPECT_TRUE(state->parts().signal().noSignal());
  ASSERT_EQ(publishedByTick(), 1u);  // at once, not a second later
  EXPECT_TRUE(host.views.back().noSignal);
  EXPECT_EQ(texts("signal"), std::vector<std::string>{"Apps send only silence to Corvale"});

  check(0);  // sound again
  EXPECT_FALSE(state->parts().signal().noSignal());
  for (int n = 0; n < 8; ++n) check(3000);
  EXPECT_TRUE(state->parts().signal().noSignal());
  EXPECT_EQ(texts("signal").size(), 1u);

  // A new run late in the minute still logs nothing; the first one a minute on does.
  const std::int64_t logged = state->parts().signal().lastNoSignalLogAt();
  check(0);
  time.set(static_cast<std::uint64_t>(logged + 56750));
  while (!state->parts().signal().noSignal()) check(3000);
  EXPECT_EQ(now(), logged + 59000);
  check(0);
  check(3000);
  EXPECT_TRUE(state->parts().signal().noSignal());
  EXPECT_EQ(texts("signal").size(), 1u);
  check(0);
  check(3000);
  EXPECT_EQ(now(), logged + 60000);
  EXPECT_TRUE(state->parts().signal().noSignal());
  EXPECT_EQ(texts("signal").size(), 2u);
}

TEST_F(SignalTest, AStalledRenderOrNoClientMeansNoSignalIsNotClaimed) {
  for (int n = 0; n < 12; ++n) check(5000);
  ASSERT_TRUE(state->parts().signal().noSignal());
  check(5000, false);
  check(5000, false);
  check(5000, false);  // 750 ms without rendering
  EXPECT_FALSE(state->parts().signal().noSignal());
  for (int n = 0; n < 12; ++n) check(5000);
  ASSERT_TRUE(state->parts().signal().noSignal());
  clients_ = 0;
  check(5000);
  EXPECT_FALSE(state->parts().signal().noSignal());
}

TEST_F(SignalTest, TheKeepAliveAloneIsNoApplication) {
  // A player starts the keep-alive and leaves; the stream runs on alone.
  ASSERT_NO_FATAL_FAILURE(playerStarts());
  drive->keepAliveTick();
  ASSERT_TRUE(state->parts().services().keepAlive()->running());
  ASSERT_TRUE(model->removeProcess(kPlayerPid));
  advance(KeepAliveWatch::kRecentMs + 100);
  for (int n = 0; n < 12; ++n) check(5000);
  EXPECT_FALSE(state->parts().signal().noSignal());
  // Another process plays too, seen by the keep-alive's look every 500 ms: it counts.
  ASSERT_NO_FATAL_FAILURE(playerStarts());
  for (int n = 0; n < 11; ++n) {
    drive->keepAliveTick();
    check(5000);
  }
  EXPECT_NE(state->parts().handOver().keepAlive().seenAt(), 0);
  EXPECT_TRUE(state->parts().signal().noSignal());
  c().willSleep();
  EXPECT_FALSE(state->parts().services().keepAlive()->running());
}

TEST_F(SignalTest, RealSoundMakesAnOwedBounceUnneeded) {
  ASSERT_NO_FATAL_FAILURE(playOnAlpha(true));
  check(5000);
  check(5000);  // rendering, but silence: the bounce stays owed
  EXPECT_TRUE(state->parts().handOver().bounce().owed());
  check(100);
  EXPECT_FALSE(state->parts().handOver().bounce().owed());
  EXPECT_EQ(state->parts().handOver().bounce().phase(), OutputBounce::Phase::none);
  EXPECT_EQ(settings::updateBounceBuilds(defaults()), "2.0/1.4.0");
}

// The tick's volume read travels with its health check; when an owed bounce
// then acts in the same tick, the volume is read again after the bounce's jobs.
TEST_F(SignalTest, VolumeIsReadAfterABounceThatActsInTheSameTick) {
  ASSERT_NO_FATAL_FAILURE(playOnAlpha(true));
  for (int n = 0; n < 40 && !state->parts().signal().noSignal(); ++n) check(5000);
  ASSERT_TRUE(state->parts().signal().noSignal());
  ASSERT_TRUE(state->parts().handOver().bounce().owed());
  // Silence goes on until the tick's volume read is due.
  while (!state->parts().userVolume().readDue(now() + 250)) check(5000);
  advance(250);
  rendered_ += 100;
  model->overrideDriverCounters(
      {.renderedCycles = rendered_, .inputSilenceMs = 5000, .virtualIOClients = clients_});
  ASSERT_TRUE(state->parts().userVolume().readDue(now()));
  model->clearCalls();
  controller->tick();
  ASSERT_TRUE(state->parts().handOver().bounce().away());
  EXPECT_FALSE(state->parts().userVolume().readDue(now()));

  std::ptrdiff_t moved = -1, lastVolumeRead = -1;
  const std::vector<simaudio::Call> calls = model->calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const simaudio::Call& call = calls[i];
    if (call.op == simaudio::Call::Op::Set && call.object == simaudio::kSystemObject &&
        call.address.selector == simaudio::selector::kDefaultOutput && moved < 0) {
      moved = std::ptrdiff_t(i);
    }
    if (call.op == simaudio::Call::Op::Get && call.object == id(kDriverUID) &&
        call.address.selector == simaudio::selector::kDriverVolumeState) {
      lastVolumeRead = std::ptrdiff_t(i);
    }
  }
  ASSERT_GE(moved, 0);
  EXPECT_GT(lastVolumeRead, moved);
}

// Every way off the engine route, and a route whose statistics can no longer
// be read, forgets the signal; the host learns at once: the first view after
// it says so.
TEST_F(SignalTest, LeavingTheRouteClearsNoSignalAndPublishes) {
  struct Case {
    const char* name;
    std::function<void(SignalTest&)> leave;
  };
  const Case cases[] = {
      {"sleep", [](SignalTest& t) { t.c().willSleep(); }},
      {"off", [](SignalTest& t) { ASSERT_TRUE(t.c().setEnabled(false)); }},
      {"unplugged", [](SignalTest& t) { ASSERT_NO_FATAL_FAILURE(t.unplugPlaying(kAlphaUID)); }},
      {"service restart",
       [](SignalTest& t) {
         t.model->restartService();
         ASSERT_TRUE(t.model->waitForNotifications(5s));
         t.c().tick();
         ASSERT_EQ(t.texts("service"), std::vector<std::string>{"CoreAudio service restarted"});
       }},
      {"statistics unreadable",
       [](SignalTest& t) {
         // The first failed read changes nothing; the second voids the verdict.
         t.statsUnreadable();
         for (int n = 0; n < 2; ++n) {
           t.advance(250);
           t.c().tick();
         }
         ASSERT_EQ(t.state->parts().publishing().status(), Status::starting);
       }},
  };
  for (const Case& leaving : cases) {
    SCOPED_TRACE(leaving.name);
    ASSERT_NO_FATAL_FAILURE(playOnAlpha());
    for (int n = 0; n < 12; ++n) check(5000);
    ASSERT_TRUE(state->parts().signal().noSignal());
    publishedByTick();  // published just now
    host.views.clear();
    ASSERT_NO_FATAL_FAILURE(leaving.leave(*this));
    EXPECT_FALSE(state->parts().signal().noSignal());
    EXPECT_FALSE(state->parts().signal().following());
    if (host.views.empty()) controller->tick();
    ASSERT_FALSE(host.views.empty());  // at once, not a second later
    EXPECT_FALSE(host.views.front().noSignal);
  }
}

}  // namespace
}  // namespace ostrel::controller
