// The outputs as the controller last read them, the default outputs it
// accepted, a changed pair waiting to stay put, and two waits around them:
// the hand-back of the default outputs and the look for the driver device
// after an audio service restart.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "audio/Output.h"
#include "controller/internal/HandBack.h"

namespace ostrel::controller {

class KnownOutputs {
 public:
  // A changed pair counts once it stayed put this long.
  static constexpr std::int64_t kDefaultsSettleMs = 300;

  // What a look at the snapshot's default outputs found.
  struct DefaultsSeen {
    enum class Kind {
      accepted,  // the accepted pair: nothing to do
      waiting,   // a changed pair that has not stayed put yet
      settled,   // a changed pair that stayed put: now the accepted one
    };
    Kind kind = Kind::accepted;
    audio::ObjectID previousDefault = 0;  // settled: the accepted default output before; 0 = none
  };

  // The last complete snapshot.
  const audio::Snapshot& snapshot() const { return snapshot_; }
  // The first incomplete read since it; 0 = none.
  std::int64_t incompleteSince() const { return incompleteSince_; }
  // A complete snapshot was read.
  void install(audio::Snapshot fresh) {
    snapshot_ = std::move(fresh);
    incompleteSince_ = 0;
  }
  // An incomplete read, stamped `stamp` unless one came before.
  void incomplete(std::int64_t stamp) {
    if (incompleteSince_ == 0) incompleteSince_ = stamp;
  }

  // ---- the accepted default outputs ----

  const audio::Pair& accepted() const { return accepted_; }
  bool acceptedRecorded() const { return recorded_; }
  // `pair` is the accepted one, recorded.
  void accept(const audio::Pair& pair) {
    accepted_ = pair;
    recorded_ = true;
  }
  // The controller itself moved the outputs to `pair`; the record stays as it was.
  void moved(const audio::Pair& pair) { accepted_ = pair; }
  // The next complete snapshot records the defaults again.
  void forgetAccepted() { recorded_ = false; }
  // The snapshot's default outputs at `now`, against the accepted pair.
  DefaultsSeen lookAtDefaults(std::int64_t now) {
    const audio::Pair current{snapshot_.defaultOutput, snapshot_.systemOutput};
    if (recorded_ && same(current, accepted_)) {
      pending_.reset();
      return {};
    }
    if (!pending_ || !same(pending_->pair, current)) {
      pending_ = Pending{current, now};
      return {DefaultsSeen::Kind::waiting, 0};
    }
    if (now - pending_->since < kDefaultsSettleMs) return {DefaultsSeen::Kind::waiting, 0};
    pending_.reset();
    const audio::ObjectID previous = recorded_ ? accepted_.defaultOutput : 0;
    accept(current);
    return {DefaultsSeen::Kind::settled, previous};
  }
  // When the pair waiting to stay put was first seen; none when none waits.
  std::optional<std::int64_t> pendingSince() const {
    return pending_ ? std::optional<std::int64_t>(pending_->since) : std::nullopt;
  }

  // ---- the waits ----

  const HandBack& release() const { return release_; }
  HandBack& release() { return release_; }
  const DriverProbe& probe() const { return probe_; }
  DriverProbe& probe() { return probe_; }

 private:
  struct Pending {
    audio::Pair pair;
    std::int64_t since = 0;
  };
  static bool same(const audio::Pair& a, const audio::Pair& b) {
    return a.defaultOutput == b.defaultOutput && a.systemOutput == b.systemOutput;
  }

  audio::Snapshot snapshot_;
  std::int64_t incompleteSince_ = 0;
  audio::Pair accepted_;
  bool recorded_ = false;
  std::optional<Pending> pending_;
  HandBack release_;
  DriverProbe probe_;
};

}  // namespace ostrel::controller
