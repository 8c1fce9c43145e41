/*
 * Answers the live menu's questions from values handed in, leaving timers and panels to the
 * caller. Only the layer timing functions change anything. Pausing keeps the frozen time in the
 * layer's own offset, where resuming later reads it.
 */
#include "onboarding/LiveMenuLogic.h"

#include <variant>

namespace ostrel::onboarding {

double sceneSeconds(const SceneClock& c, double now) {
  if (c.reducedMotion || c.userActed) return std::numeric_limits<double>::infinity();
  if (!c.hasScene) return 0;
  const double at = c.paused ? c.pausedAt : now;
  return at - c.builtAt - c.pausedTotal + c.elapsedAtBuild;
}

bool scriptedSubmenuVisible(const ScriptedSubmenu& submenu, double media) {
  if (!submenu.layer || submenu.layer->isHidden()) return false;
  const auto v = submenu.layer->presentationValue("opacity", media);
  const double* opacity = v ? std::get_if<double>(&*v) : nullptr;
  return (opacity ? *opacity : submenu.layer->opacity()) > 0.5;
}

HoverAction menuHoverAction(const HoverInput& in) {
  // Two nulls match as well, so a pointer off the roots with no submenu open changes nothing.
  if (in.target == in.openItem) return HoverAction::KeepOpen;
  if (in.immediately || !in.openItem) return HoverAction::OpenNow;
  if (!in.timerRunning || in.target != in.pendingRoot) return HoverAction::StartTimer;
  return HoverAction::LeaveTimer;
}

void pauseLayerTime(ui::Layer& scene, double now) {
  const double t = scene.localTime(now);
  scene.speed = 0;
  scene.timeOffset = t;
}

void resumeLayerTime(ui::Layer& scene, double now) {
  const double off = scene.timeOffset;
  scene.speed = 1;
  scene.timeOffset = 0;
  scene.beginTime = 0;
  // beginTime is zeroed first because localTime depends on it. Frozen at 5 and resumed at 12, the
  // layer gets beginTime 7 and goes on from 5.
  scene.beginTime = scene.localTime(now) - off;
}

void copyLayerTiming(const ui::Layer& from, ui::Layer& to) {
  to.beginTime = from.beginTime;
  to.speed = from.speed;
  to.timeOffset = from.timeOffset;
}

}  // namespace ostrel::onboarding
