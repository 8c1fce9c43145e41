// The switch-speakers slide's picture: routes, the keyboard card and the fade curve.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

namespace {

// Copies only the curve's part of a built scene into the controller. Both the full build and
// addSwitchCurveTo() end here, so the members refer to the curve drawn last.
void keepCurve(CorvaleOnboardingController& c, const SwitchScene& s) {
  c.curveLineFrame_ = s.curveLineFrame;
  c.curveBase_ = s.curveBase;
  c.curveSpeaker_ = s.curveSpeaker;
  c.curveRun_ = s.curveRun;
  c.curveReveal_ = s.curveReveal;
  c.curveKnob_ = s.curveKnob;
  c.curveWordText_ = s.curveWordText;
  c.curveWordOn_ = s.curveWordOn;
  c.curveUnderline_ = s.curveUnderline;
}

}  // namespace

LayerPtr CorvaleOnboardingController::switchPairsScene() {
  const SwitchScene s = onboarding::switchPairsScene(motion_);
  switchScale_ = s.scale;
  switchInput_ = s.input;
  switchPaths_ = s.paths;
  switchSource_ = s.source;
  switchSourceSymbol_ = s.sourceSymbol;
  switchLogo_ = s.logo;
  switchLogoBars_ = s.logoBars;
  switchNodes_ = s.nodes;
  switchCard_ = s.card;
  switchKeys_ = s.keys;
  switchKeyBlues_ = s.keyBlues;
  keepCurve(*this, s);
  return s.scene;
}

void CorvaleOnboardingController::addSwitchCurveTo(ui::Layer& parent, double centerX) {
  // Starts empty and is filled by the call below. Just its curve fields are kept: copying the
  // others too would replace the controller's routes, keys and card with empty values.
  SwitchScene s;
  onboarding::addSwitchCurveTo(parent, centerX, motion_, s);
  keepCurve(*this, s);
}

}  // namespace ostrel::onboarding
