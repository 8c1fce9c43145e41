/*
 * Runs time-based animations, with one frame timer for each clock. run() notes the start time and
 * adds the state to the clock's Animator, and armNext schedules the timer on the main queue. Each
 * tick hands the eased progress to the step functions, finishes what has run its time, removes
 * finished states, and arms the next frame or drops the timer. The running list shares each state
 * with its Animation handle, so an animation goes on without the handle. The map and the flag have
 * no lock and belong to the main thread.
 */
#include "platform/ui/Animation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"

namespace ostrel::ui {

namespace {

// One frame every 16 ms (about 60 Hz).
constexpr std::uint64_t kFrameMs = 16;

double bezier(double a, double b, double s) {
  // One coordinate of the curve through 0, a, b, 1 at parameter s.
  const double u = 1 - s;
  return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
}

// The derivative of bezier with respect to s, which the Newton steps in valueAt divide by.
double bezierSlope(double a, double b, double s) {
  const double u = 1 - s;
  return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
}

// Main thread only, as the animations.
bool withholdEnds = false;

}  // namespace

double TimingCurve::valueAt(double t) const {
  // Written as a negation so that NaN ends here too, with 0.
  if (!(t > 0)) return 0;
  if (t >= 1) return 1;
  // Find s with x(s) = t: Newton steps, then bisection when they stall.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    const double dx = bezier(x1, x2, s) - t;
    const double slope = bezierSlope(x1, x2, s);
    if (std::abs(dx) < 1e-7) return bezier(y1, y2, s);
    // On a nearly flat stretch dx / slope would jump far away, so the search is left to bisection.
    if (std::abs(slope) < 1e-6) break;
    s = std::clamp(s - dx / slope, 0.0, 1.0);
  }
  // Bisection needs x to rise with s, which holds while x1 and x2 lie within 0 and 1. The first
  // round splits at t and the others in the middle, so forty rounds narrow the range to below
  // 2e-12.
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 40; ++i) {
    const double x = bezier(x1, x2, s);
    if (std::abs(x - t) < 1e-7) break;
    (x < t ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return bezier(y1, y2, s);
}

struct Animation::State {
  std::uint64_t start = 0;
  std::uint64_t duration = 0;
  TimingCurve curve;
  std::function<void(double)> step;
  std::function<void()> completion;
  bool finished = false;
  bool normal = false;

  // Ends the animation once, by its time or by cancel. `finished` is set before the completion
  // runs, so a completion that cancels the same animation returns at the first line. The
  // completion is moved out of the state, so a handle that is kept does not keep what it captured.
  void finish(bool reachedEnd) {
    if (finished) return;
    finished = true;
    normal = reachedEnd;
    step = nullptr;
    auto done = std::move(completion);
    // Only a normal end is withheld; a cancelled animation still calls its completion. A withheld
    // completion is dropped, not called later.
    if (done && !(reachedEnd && withholdEnds)) done();
  }
};

namespace {

// The animations of one clock and the frame timer that runs while there are any.
struct Animator {
  std::shared_ptr<dispatch::Clock> clock;
  std::vector<std::shared_ptr<Animation::State>> running;
  std::unique_ptr<dispatch::Timer> timer;
};

std::map<const dispatch::Clock*, Animator>& animators() {
  // The map is never deleted, so it can still be used while other statics are destroyed at exit.
  static auto* map = new std::map<const dispatch::Clock*, Animator>();
  return *map;
}

void tick(const dispatch::Clock* key);

// Arms the next frame: a frame from now, or earlier when an animation ends first.
void armNext(Animator& a, const dispatch::Clock* key) {
  if (a.running.empty()) {
    if (a.timer) a.timer->cancel();
    a.timer.reset();
    return;
  }
  const std::uint64_t now = a.clock->nowMs();
  std::uint64_t wait = kFrameMs;
  for (const auto& s : a.running) {
    const std::uint64_t end = s->start + s->duration;
    // At time 100 an animation that ends at 110 shortens the wait from 16 to 10 ms. One already
    // past its end gives 0, which also keeps the unsigned difference from wrapping.
    wait = std::min(wait, end > now ? end - now : 0);
  }
  if (!a.timer) a.timer = dispatch::Timer::create(dispatch::Queue::main(), [key] { tick(key); }, a.clock);
  if (!a.timer) return;
  a.timer->schedule(std::chrono::milliseconds(wait), std::chrono::milliseconds(0));
  a.timer->resume();
}

void tick(const dispatch::Clock* key) {
  auto found = animators().find(key);
  if (found == animators().end()) return;
  Animator& a = found->second;
  const std::uint64_t now = a.clock->nowMs();
  // Steps may start or end animations; work on a copy.
  auto current = a.running;
  for (auto& s : current) {
    // An earlier step or completion in this same frame may have cancelled this one.
    if (s->finished) continue;
    const std::uint64_t elapsed = now - s->start;
    if (elapsed >= s->duration) {
      // The last step gets exactly 1.0, however late the frame comes.
      if (s->step) s->step(1.0);
      s->finish(true);
    } else if (s->step) {
      s->step(s->curve.valueAt(static_cast<double>(elapsed) / static_cast<double>(s->duration)));
    }
  }
  // The steps and completions may have started or ended animations, so the entry is looked up
  // again before its list is cleaned.
  found = animators().find(key);
  if (found == animators().end()) return;
  std::erase_if(found->second.running, [](const auto& s) { return s->finished; });
  armNext(found->second, key);
  // Erasing the entry also releases its hold on the clock. armNext must come first, as it removes
  // the timer once the list is empty.
  if (found->second.running.empty() && !found->second.timer) animators().erase(found);
}

}  // namespace

Animation::Animation(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Animation> Animation::run(std::chrono::milliseconds duration, TimingCurve curve,
                                          std::function<void(double)> step,
                                          std::function<void()> completion,
                                          std::shared_ptr<dispatch::Clock> clock) {
  if (!clock) clock = dispatch::defaultClock();
  auto state = std::make_shared<State>();
  state->start = clock->nowMs();
  // A zero or negative duration becomes 0. Such an animation does not end inside run(): the next
  // tick calls its step once with 1.0 and then finishes it.
  state->duration = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  state->curve = curve;
  state->step = std::move(step);
  state->completion = std::move(completion);
  const dispatch::Clock* key = clock.get();
  Animator& a = animators()[key];
  // The entry owns the clock, so the address used as its key cannot pass to another clock while
  // the entry exists.
  a.clock = std::move(clock);
  a.running.push_back(state);
  // Arming again for each new animation lets a short one bring the next frame forward.
  armNext(a, key);
  return std::make_shared<Animation>(std::move(state));
}

void Animation::cancel() { state_->finish(false); }
bool Animation::isFinished() const { return state_->finished; }
bool Animation::finishedNormally() const { return state_->normal; }

std::size_t runningAnimations(std::shared_ptr<dispatch::Clock> clock) {
  if (!clock) clock = dispatch::defaultClock();
  auto found = animators().find(clock.get());
  if (found == animators().end()) return 0;
  // A cancelled state stays in the list until the next tick, so finished ones are left out of the
  // count.
  return std::count_if(found->second.running.begin(), found->second.running.end(),
                       [](const auto& s) { return !s->finished; });
}

bool animationTimerRunning(std::shared_ptr<dispatch::Clock> clock) {
  if (!clock) clock = dispatch::defaultClock();
  auto found = animators().find(clock.get());
  return found != animators().end() && found->second.timer != nullptr;
}

namespace testing {

void withholdAnimationEnds(bool withhold) { withholdEnds = withhold; }

}  // namespace testing

}  // namespace ostrel::ui
