// The scripts the enable, device and launch-at-login slides play on a picture
// of the status menu: a pointer, click rings, lit rows and callouts timed to
// the controller's scripted clicks. Each takes the scene layer the picture was
// shown on and what it reads as parameters. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "onboarding/internal/MenuStageTypes.h"
#include "onboarding/internal/SlidePictures.h"

namespace ostrel::onboarding {

// Row point and item lookup on the pictures themselves.
ui::Point rowPoint(const ShownMirror& panel, std::optional<std::size_t> row);
std::optional<std::size_t> mirrorItemIndex(const MenuMirror& mirror, const ui::MenuItem* item);
std::optional<std::size_t> mirrorSelectedIndex(const MenuMirror& mirror);

// The layers a script added, for the controller and for tests.
struct SceneMarks {
  LayerPtr pointer;                // null when the scene has no script
  std::vector<LayerPtr> rings;     // in the order added
  std::vector<LayerPtr> callouts;  // in the order added
  std::vector<ui::Point> pointerPath;
};

// Slide 1: a pointer switches Corvale on in the status menu. Nothing without
// a main panel picture.
SceneMarks enableScript(ui::Layer& scene, const MenuStage& menu, const ui::MenuItem* volumeItem,
                        Motion motion);

// What the device script reads of the application.
struct DeviceScriptItems {
  const ui::MenuItem* targetRoot = nullptr;  // the main menu's target-device row
  const ui::MenuItem* pairRoot = nullptr;    // the main menu's output-pair row
  const ui::MenuItem* suggested = nullptr;   // the suggested target row
  bool targetClickArmed = false;             // the switch to the automatic target will happen
};
// Slide 2: the pointer picks the interface, then the output pair. Only the
// bare picture unless there is a main panel and two submenu panels.
SceneMarks devicePairScene(ui::Layer& scene, const MenuStage& menu, const DeviceScriptItems& items,
                           Motion motion);

// What the launch-at-login script reads of the application.
struct LaunchScriptItems {
  const ui::MenuItem* login = nullptr;
  const ui::MenuItem* tips = nullptr;
  const ui::MenuItem* about = nullptr;
  double elapsedAtBuild = 0;  // scene time already shown (a rebuild)
};
// What the launch-at-login script leaves for the controller.
struct LaunchMarks : SceneMarks {
  std::optional<double> menuGoneAfter;  // set when there is a main panel
  std::optional<std::size_t> tipsItem;  // index in the main mirror when the tips card is armed
  ui::Rect tipsRowFrame;
  ui::Point aboutPoint;
  LayerPtr cover;
};
// Slide 7: login, tooltips and About rows, then `buildInfo` (scene, the
// clicked point) grows the About card; the dark cover is added last.
LaunchMarks launchAtLoginScene(ui::Layer& scene, const MenuStage& menu,
                               const LaunchScriptItems& items, Motion motion,
                               const std::function<void(ui::Layer&, ui::Point)>& buildInfo);

}  // namespace ostrel::onboarding
