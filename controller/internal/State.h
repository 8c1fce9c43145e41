// The controller's state: everything it knows and owns, and the operations on
// it, grouped by the file that defines them. Lives on the control queue; only
// the change flags are touched from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioJobQueue.h"
#include "audio/DriverRecords.h"
#include "audio/Engine.h"
#include "audio/KeepAlive.h"
#include "audio/Output.h"
#include "controller/ConnectionCue.h"
#include "controller/Controller.h"
#include "controller/VolumeStep.h"
#include "controller/internal/ControlRecord.h"
#include "controller/internal/Deferral.h"
#include "controller/internal/EngineDisable.h"
#include "controller/internal/EventLog.h"
#include "controller/internal/FaultReport.h"
#include "controller/internal/HandBack.h"
#include "controller/internal/KnownOutputs.h"
#include "controller/internal/KeepAliveWatch.h"
#include "controller/internal/Listening.h"
#include "controller/internal/MacHandOver.h"
#include "controller/internal/OutputBounce.h"
#include "controller/internal/Publishing.h"
#include "controller/internal/RouteFacts.h"
#include "controller/internal/RouteHealth.h"
#include "controller/internal/RouteJudge.h"
#include "controller/internal/Sightings.h"
#include "controller/internal/SignalWatch.h"
#include "controller/internal/StallWatch.h"
#include "controller/internal/StartRetries.h"
#include "controller/internal/StatsReads.h"
#include "controller/internal/TargetResolution.h"
#include "controller/internal/VolumeModel.h"
#include "platform/dispatch/SequenceChecker.h"
#include "settings/Settings.h"

namespace ostrel::controller {

namespace testing {
class StateDriver;
}

// What the controller state holds. Its members are private: the state's own
// operations and the controller name them directly; everyone else reads them
// through State::parts(), a read-only view.
//
// Ownership: the job queue, write authority, engine, output controller and
// keep-alive are held by shared pointers. The engine, output controller and
// keep-alive share the queue and the authority, so any of them (kept alive by a
// job) keeps what it uses; a job never captures the state itself.
class StateParts {
 public:
  // Time stamps are clock milliseconds; 0 means "not set".

  // The Mac speakers' hand-over, the output bounce after an update, and the keep-alive.
  class HandOver {
   public:
    const MacHandOver& mac() const { return mac_; }
    const OutputBounce& bounce() const { return bounce_; }
    const KeepAliveWatch& keepAlive() const { return keepAlive_; }

   private:
    friend class Controller;
    friend struct Controller::State;
    MacHandOver mac_;
    OutputBounce bounce_;
    KeepAliveWatch keepAlive_;
    // What the last look for other players read, in order; the next health
    // check names them ahead.
    std::vector<audio::PropertyRead> lookReads_;
    // The look itself, made once and kept with its room.
    std::shared_ptr<audio::ForeignLook> look_;
  };

  // The audio services the state drives, created together from the
  // dependencies and fixed from then on. The engine, output controller and
  // keep-alive share the queue and the authority.
  class Services {
   public:
    explicit Services(const Dependencies& deps);

    const std::shared_ptr<audio::AudioJobQueue>& queue() const { return queue_; }
    const std::shared_ptr<audio::WriteAuthority>& authority() const { return authority_; }
    const std::shared_ptr<audio::Engine>& engine() const { return engine_; }
    const std::shared_ptr<audio::Output>& output() const { return output_; }
    const std::shared_ptr<audio::KeepAlive>& keepAlive() const { return keepAlive_; }
    // Every pause of the controller and of its engine's jobs goes through this
    // one function (Dependencies::pause). Shared, so a job still running on the
    // audio queue never outlives it.
    const std::shared_ptr<const std::function<void(std::int64_t ms)>>& sleepMs() const {
      return sleepMs_;
    }

   private:
    std::shared_ptr<const std::function<void(std::int64_t ms)>> sleepMs_;
    std::shared_ptr<audio::AudioJobQueue> queue_;
    std::shared_ptr<audio::WriteAuthority> authority_;
    std::shared_ptr<audio::Engine> engine_;
    std::shared_ptr<audio::Output> output_;
    std::shared_ptr<audio::KeepAlive> keepAlive_;
  };

  // The parts, read-only; valid while the state lives.
  class PartsView {
   public:
    explicit PartsView(const StateParts& parts) : p_(parts) {}

    const Dependencies& deps() const { return p_.deps; }
    const Services& services() const { return p_.services; }
    bool enabled() const { return p_.enabled; }
    bool sleeping() const { return p_.sleeping; }
    const std::string& savedTargetUID() const { return p_.savedTargetUID; }
    Route route() const { return p_.route; }
    const std::string& activeTargetUID() const { return p_.activeTargetUID; }
    std::uint32_t left() const { return p_.left; }
    std::uint32_t right() const { return p_.right; }
    const Listening& listening() const { return p_.listening; }
    const KnownOutputs& outputs() const { return p_.outputs; }
    const ControlRecord& control() const { return p_.control; }
    const Publishing& publishing() const { return p_.publishing; }
    const TargetResolution& resolution() const { return p_.resolution; }
    const RouteHealth& routeHealth() const { return p_.routeHealth; }
    const SignalWatch& signal() const { return p_.signal; }
    const FaultReport& faults() const { return p_.faults; }
    const EngineDisable& off() const { return p_.off; }
    const HandOver& handOver() const { return p_.handOver; }
    const VolumeModel& userVolume() const { return p_.userVolume; }
    const EventLog& log() const { return p_.log; }
    const controller::ConnectionCueMemory& cue() const { return p_.cue; }

   private:
    const StateParts& p_;
  };

  StateParts(Dependencies dependencies, EventLog::Context& context,
             std::function<std::int64_t()> now);

 private:
  friend class Controller;
  friend struct Controller::State;

  // ---- owned, in order of creation ----
  Dependencies deps;
  // The control queue the controller lives on, bound at its first entry.
  dispatch::SequenceChecker sequence;
  Services services;

  // ---- settings and the route ----
  bool enabled = false;  // volume control is on
  bool sleeping = false;
  std::string savedTargetUID;
  Route route = Route::none;
  std::string activeTargetUID;
  std::uint32_t left = 1;
  std::uint32_t right = 2;

  // ---- parts ----
  Listening listening;
  KnownOutputs outputs;
  ControlRecord control;
  Publishing publishing;
  TargetResolution resolution;
  RouteHealth routeHealth;
  SignalWatch signal;
  FaultReport faults;
  EngineDisable off;  // an engine disable not confirmed yet
  HandOver handOver;
  VolumeModel userVolume;
  EventLog log;
  // The settings as last loaded; loaded again only when stored values changed.
  mutable settings::CachedSettings stored;
  controller::ConnectionCueMemory cue;

  // ---- room kept from tick to tick, so that a tick at rest allocates nothing ----
  controller::ConnectionCueFacts tickCueFacts;  // the cue's facts, as of the last tick
  audio::Desired healthWanted;  // the health check's wanted engine state
  View hostView;                // the view as last handed to the host
};

// The controller's state: the parts it holds, and the operations on them,
// grouped by the file that defines them. Lives on the control queue; only the
// change flags are touched from another thread.
class Controller::State : private EventLog::Context, private StateParts {
  friend class Controller;

 public:
  explicit State(Dependencies dependencies);
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // What the state holds, read-only.
  PartsView parts() const { return PartsView(*this); }

  // ======== services (State.cpp) ========

  // The controller's clock.
  std::int64_t now() const;
  // The text with device names and UIDs replaced by class labels.
  std::string redact(std::string_view text) const override;
  // The latest statistics for an event, and when they were read.
  const CREngineStats& latestStats() const override { return routeHealth.stats(); }
  std::int64_t latestStatsAt() const override { return routeHealth.statsAt(); }
  // Class label of the snapshot target with this UID; empty when none.
  std::string classOf(std::string_view uid) const;
  // Class label of the first snapshot target with this object id; "another output" when none.
  std::string classOf(std::uint32_t objectID) const;
  // Name of the first snapshot target with this object id; "another output" when none.
  std::string nameOf(std::uint32_t objectID) const;
  // The snapshot's unique built-in speaker target; null when none.
  const audio::Target* builtIn() const;
  // The snapshot targets' devices, in snapshot order.
  std::vector<audio::Device> devices() const;
  // The control record for `wanted`, with the engine's hazard token.
  audio::CREngineControl controlFor(const audio::Desired& wanted) const;
  // The driver holds `control`: it is the last one written successfully.
  bool holdsControl(const audio::CREngineControl& record) const;
  // The route's state as the cue and the speaker fallback read it.
  RouteFacts routeFacts() const;
  // The Mac speakers play because the target went away (see View::speakerFallback).
  bool speakerFallback() const;
  // The published state.
  View view() const;
  // The same, made in place for the host: a view published at rest allocates nothing.
  const View& viewForHost();
  void viewInto(View& view) const;

  // ======== resolution (Resolve.cpp) ========

  // A resolve pass's choice: the target to start on (and whether at the safe
  // level), or none and the pass's result.
  struct Choice {
    std::optional<audio::Target> target;
    bool safeStart = false;
    bool result = false;
  };
  // A first start on this output: never engaged and no level saved for its pair.
  bool neverPlayed(const audio::Target& target) const;
  // The saved output pair when the device has its channels, else its preferred pair, else 1-2.
  settings::OutputPair pairFor(const audio::Target& target) const;

  // ======== audio system changes (Changes.cpp) ========

  // The saved target (or its one-channel Bluetooth device) is `defaultOutput`.
  bool savedTargetIsDefault(audio::ObjectID defaultOutput) const;

  // ======== Mac speakers, bounce and keep-alive (MacSpeakers.cpp) ========

  // The level the Mac speakers are given back at: the saved listening level
  // (0.1 when none fits), lowered to a saved muted level.
  float listeningLevel() const;

  // ======== user requests (Enable.cpp, UserVolume.cpp, PairModes.cpp) ========

  // The wanted engine state from the current state.
  audio::Desired desired(bool enabled) const;
  // The same into `out`, its texts' room reused.
  void desiredInto(bool enabled, audio::Desired& out) const;
  // `text` with " · applied" when the driver holds the wanted control, else a
  // "requested" suffix.
  std::string effect(std::string_view text) const;

 private:
  friend class testing::StateDriver;

  // The stages the controller's tick and entry points run, and their steps;
  // tests take the stages one at a time through testing::StateDriver.

  // ======== services (State.cpp) ========

  // Waits `ms` through services.sleepMs().
  void pause(std::int64_t ms);
  // Sets status, text and the needs-target-choice flag; a new code is logged.
  void setStatus(Status code, std::string text, bool needsChoice);
  // Forces out the coalesced lines, then writes one event.
  void record(std::string_view category, std::string_view text, bool withStats = false) {
    log.record(category, text, withStats);
  }
  // Keeps `text` as the slot's pending line for `key`, written once 10 s passed.
  void compact(EventLog::Slot slot, std::string key, std::string text) {
    log.compact(slot, std::move(key), std::move(text));
  }
  // Writes the pending lines that waited 10 s; all of them.
  void flushDue() { log.flushDue(); }
  void flushAll() { log.flushAll(); }

  // ======== launch and the tick (Tick.cpp) ========

  // Takes the stored On setting, target, mono and bass mode and the connection
  // cue's memory, and starts the resolve window.
  void loadStored();
  // Watches a call in flight (stalled after 10 s) and its late return; true
  // while one holds the job queue, so the tick does nothing else.
  bool watchStall(std::int64_t now);
  // Registers the change listeners again, 5 s after a failed attempt.
  void retryListeners(std::int64_t now);
  // Logs how soon the Mac speakers got the user's level back, once measured.
  void reportGuardShot();
  // Reads a new output snapshot (2 s); true when a complete one was installed.
  bool refresh();

  // ======== resolution (Resolve.cpp) ========

  // One resolve pass for the tick, with the deferral bookkeeping around it.
  void resolve(bool userAction);
  // Picks the target and starts the engine on it; the start's result, else false.
  bool resolveOnce(bool userAction);
  // The saved target as the device list finds it now; none when it is missing,
  // ambiguous or not settled, with the route and status set accordingly.
  Choice chooseSaved();
  // With no saved target: the default output among the automatic candidates,
  // else the last engaged one, the only one, or the first at the safe level.
  Choice chooseAutomatic();
  // Lets macOS play a one-channel Bluetooth device named by `uid` directly.
  bool stepAsideForMonoBluetooth(std::string_view uid);

  // ======== engine start (EngineStart.cpp) ========

  // Starts the driver's engine on `target`; true when the route is engaged.
  bool startEngine(const audio::Target& target, bool safeStart, bool restoreSavedLevel);
  // Saves the Mac speakers' level as the listening level before a start may move it.
  void rememberSpeakerLevel();
  // Checks the driver's contract once per audio service generation.
  bool checkDriver();
  // The level a start on the Mac speakers begins at; none for other targets.
  std::optional<float> macStartCap(const audio::Target& target);
  // Brings the driver level to the start level before the engine starts.
  bool recallPairLevel(const std::string& uid, std::uint32_t left, std::uint32_t right,
                       const audio::Volume& reading, std::uint64_t generation, bool safeStart,
                       std::optional<float> cap);
  // Makes the driver device the default output (and system output when decided).
  audio::Outcome claimForStart(const audio::Target& target, std::uint64_t generation,
                                 bool& claimed, audio::Pair& pair);
  // Raises (after the driver confirmed the target) or lowers to the saved pair level.
  void restoreSavedLevel(const std::string& uid, float saved, const audio::Volume& before,
                         std::uint64_t generation, const audio::JobResult& published);
  // The driver's statistics name `uid` within 300 ms.
  bool targetConfirmed(const std::string& uid, const audio::JobResult& published);
  // Stores statistics of a result and judges them (no status change).
  void takeStats(const audio::JobResult& result);

  // ======== route health (Health.cpp, FaultReport.cpp) ========

  // One health check of the engaged route.
  // `volumeNext`: the tick reads the user's volume after it; the reading comes
  // back when the check's visit to the job queue brought it along.
  std::optional<audio::Volume> health(bool volumeNext = false) { return health(volumeNext, now()); }
  // The same, asking whether the look for other players is due at `lookAt`:
  // the tick's own time, which its keepAliveTick asks with too.
  std::optional<audio::Volume> health(bool volumeNext, std::int64_t lookAt);
  // Turns the verdict into a status.
  void judge();
  // Follows whether applications send sound into the driver.
  void noteSignal();
  // The first audible judgement of an engine start: saves the target and pair.
  void onAudible();
  // Forgets the signal tracking; a set no-signal flag is cleared and published.
  void resetSignal();
  // Compares the latest statistics with the baseline and logs what changed.
  void noteFaults();

  // ======== audio system changes (Changes.cpp) ========

  // The audio service restarted.
  void onRestart();
  // Waits for the driver device after a restart.
  void restartProbe();
  // The device list changed.
  void onDevices();
  // The default outputs changed.
  void onDefaults();
  // The engaged target is gone.
  void unplug();

  // ======== engine off and hand-back (Power.cpp) ========

  // One attempt to turn the engine off; leaves the disable owed unless confirmed.
  void disableNow(std::chrono::milliseconds budget);
  // Retries an owed disable at most once a second.
  void retryOwedDisable();
  // Hands the default outputs the driver holds back to the Mac speakers.
  void releaseOwned(std::chrono::milliseconds budget);
  // Stops the keep-alive stream.
  void stopKeepAlive(std::chrono::milliseconds budget);

  // ======== Mac speakers, bounce and keep-alive (MacSpeakers.cpp) ========

  // Moves the driver's default outputs to the Mac speakers, at the user's level when asked.
  void handToMac(bool withLevel);
  // Pins the Mac speakers' own level at unity while the engine renders to them.
  void pinMacSpeakers(const audio::Target& target);
  // Ends the pin and gives the Mac speakers the user's level back.
  void unpinMac();
  // The output bounce after an update: starts it, or brings the output back.
  void bounceTick();
  // Brings the output back to the driver once the bounce is due.
  void bounceBack();
  // Runs the silent stream on the driver while another process plays there;
  // a look for other players is due or not as at `tickAt`.
  void keepAliveTick(std::int64_t tickAt);

  // ======== user requests (Enable.cpp, UserVolume.cpp, PairModes.cpp) ========

  // Opens a user action: logs it, fences older writes, restarts resolution.
  void beginExplicit(std::string_view text);
  // Switches volume control on and resolves at once; always true.
  bool turnOn(std::string_view text);
  // Switches volume control off and hands the outputs back.
  void turnOff(bool save);
  // Keeps the maximum output levels of a picked device saved under its old UID.
  void carryCeilingsOnPick(std::string_view uid);
  // Publishes the view through the host, when there is one.
  void publishView();
  // Takes one driver volume reading: logs and saves a change, keeps the baseline.
  void observeVolume(const audio::Volume& read);
  // Writes level and mute for the onboarding under `current`'s generation; true
  // when every needed write succeeded; `changed` when anything was written.
  bool writeOnboardingVolume(const audio::Volume& current, const controller::VolumeLevel& wanted,
                             bool& changed);
  // After a pair switch took: raises the lowered level (read at
  // `volumeGeneration`) to the new pair's level, unless someone has changed it meanwhile.
  void raiseAfterSwitch(audio::ObjectID device, float lowered, float raiseTo,
                        std::uint64_t volumeGeneration, std::uint64_t generation);
  // Loads the pair's ceiling and balance into the state.
  void loadPairLevel(std::string_view uid, std::uint32_t left, std::uint32_t right);

  // ======== connection cue (CueTick.cpp) ========

  // Decides the connection cue and hands it to the host.
  void cueTick();
  // Decides the cue for `facts`, keeps the announced name and hands the cue to the host.
  void announceCue(const controller::ConnectionCueFacts& facts);

  // Changes of state only its own operations and the controller make; tests
  // reach them through the controller and the simulated audio system.
  // Marks the device list and the default outputs as changed, for the next tick.
  void recheckOutputs();
  // Takes the snapshot's default outputs as the accepted ones.
  void acceptCurrentDefaults();
  // No candidate to start on: the Mac speakers take over; retried in 5 s.
  void noCandidate(bool any);
  // Retries soon; parks after 10 s of uninterrupted deferrals. Always false.
  bool deferred(std::string_view reason);
  // Stops automatic resolving until a user action, wake, restart or audible route.
  void park(std::string_view text);
  // Carries the saved target's pair settings from its old UID to its new one.
  void migrate(const std::string& oldUID, const std::string& newUID);
  // The start level could not be set: the playing target stays, else the start
  // fails (level read) or waits (level unreadable).
  void startLevelFailed(const audio::Volume& reading);
  // A start step after the control was written did not finish: the engine goes
  // off again; retried soon when the step ran out of time, else a failed start.
  void undoStart(std::string_view step, audio::Outcome outcome, std::string_view detail,
                 const audio::JobResult& published, bool statsUsable);
  // The start succeeded: the route is engaged on the control written, with the
  // claimed default outputs (the driver for both when none were reported).
  void markEngaged(const audio::Desired& wanted, const audio::Pair& claimedPair);
  // A start step did not finish in time: retry in 1 s.
  void deferStart(std::string_view step);
  // A start step failed: retry once, then park.
  void failStart(std::string_view step, std::string_view detail);
  // Sets the no-signal flag; a newly set one is logged at most once a minute.
  void setNoSignal(bool value);
  // Status 0 with `text`, or status 1 while the disable is owed.
  void offStatus(std::string text);
  // Forgets the hand-over to the Mac speakers and a pending explicit start.
  void endHandOver();
  // Ends the unity pin: guard disarmed, setting cleared, muted level removed.
  void endPin();
  // Saves a Mac speaker level read as the listening level, unless it is 0.1 or
  // less or the unity pin's own 1.0.
  void keepListeningLevel(float level);
  // The output did not come back: engine off, route parked.
  void failBounce();
  // The Mac speakers' level from before the bounce (ending a pin it began under).
  void restoreBounceLevel();
  // Clears the bounce bookkeeping (owed, back-due time, failed claims).
  void endBounce();
  // Ends a bounce under way and gives the Mac speakers their level back.
  void cancelBounce();
  // The bounce is done or not needed: saves the builds, clears the bookkeeping.
  void finishBounce();
  // Saves the On setting, noting a failure.
  void saveOn();
};

}  // namespace ostrel::controller
