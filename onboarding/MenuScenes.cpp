/*
 * Scripts the pointer, row highlights, click rings and callouts that play over the menu pictures
 * of three slides. Each scene finds its rows by menu item in the mirrors, uses the same indexes in
 * the shown panels, and lays out one timeline in scene seconds. Layers are appended in drawing
 * order, with the pointer above rings and callouts. The returned marks hold the layers and points
 * that a caller needs afterwards. Mind the argument order: light takes times before values,
 * keyframes takes values before times.
 */
#include "onboarding/internal/MenuScenes.h"

#include "common/Localization.h"

namespace ostrel::onboarding {

namespace {

// Lights a row that was found; nothing for an item without one.
void light(const ShownMirror& panel, std::optional<std::size_t> row,
           const std::vector<double>& times, const std::vector<ui::LayerValue>& values,
           Motion motion) {
  if (row) lightRow(panel, static_cast<int>(*row), times, values, motion);
}

// The row's rectangle on the stage, else `fallback`.
ui::Rect rowRectOr(const ShownMirror& panel, std::optional<std::size_t> row,
                   const ui::Rect& fallback) {
  // A row can be absent, out of range or present without a frame; the three cases end in the
  // fallback alike.
  if (row && *row < panel.rowRects.size() && !isNullRect(panel.rowRects[*row]))
    return panel.rowRects[*row];
  return fallback;
}

LayerPtr addRing(ui::Layer& scene, SceneMarks& marks, ui::Point at, double time, Motion motion) {
  auto ring = clickRing(at, time, motion);
  scene.addSublayer(ring);
  marks.rings.push_back(ring);
  return ring;
}

// The pointer through `path`; the caller adds it when its script is complete.
void makePointer(SceneMarks& marks, const std::vector<ui::Point>& path,
                 const std::vector<double>& times, Motion motion) {
  // Points and times pair up one to one, and a point given twice makes the pointer rest there
  // between its two times.
  marks.pointer = pointerLayer();
  marks.pointerPath = path;
  movePointer(*marks.pointer, path, times, motion);
}

}  // namespace

ui::Point rowPoint(const ShownMirror& panel, std::optional<std::size_t> row) {
  return rowPoint(panel.rowRects, panel.frame, panel.scale, row);
}

std::optional<std::size_t> mirrorItemIndex(const MenuMirror& mirror, const ui::MenuItem* item) {
  return mirrorItemIndex(mirror.items, mirror.rowFrames, item);
}

std::optional<std::size_t> mirrorSelectedIndex(const MenuMirror& mirror) {
  return mirrorSelectedIndex(mirror.items, mirror.rowFrames);
}

SceneMarks enableScript(ui::Layer& scene, const MenuStage& menu, const ui::MenuItem* volumeItem,
                        Motion motion) {
  SceneMarks marks;
  const ShownMirror& main = menu.main;
  // Without a menu picture there is nothing to point at, and the marks come back with nothing
  // added to the scene.
  if (!main.layer) return marks;
  const ui::Rect& item = menu.statusItemFrame;
  // Centre of the status item: a frame {20, 3, 30, 20} gives {35, 13}.
  const ui::Point a{item.x + item.width / 2, item.y + item.height / 2};
  // The steps follow the pointer: it reaches the status item at 0.7, the ring comes at 0.75 and
  // the menu at 0.85. It reaches the row at 1.6, while the highlight comes up, and the second ring
  // follows at 1.75. Moving one time means moving its neighbours.
  appear(*main.layer, 0.85, motion);
  const auto v = mirrorItemIndex(menu.mainMirror, volumeItem);
  const ui::Point b = rowPoint(main, v);
  light(main, v, {0, 1.55, 1.7}, {0.0, 0.0, 1.0}, motion);
  addRing(scene, marks, a, 0.75, motion);
  addRing(scene, marks, b, 1.75, motion);
  const std::string label = stdString(CRLKey("OnboardingCalloutEnable", "Turn Corvale on"));
  // With no row to stand beside, the callout is placed against the whole menu.
  auto note = callout(label, calloutBeside(main.frame, rowRectOr(main, v, main.frame), label), 2.05,
                      motion);
  scene.addSublayer(note);
  marks.callouts.push_back(note);
  makePointer(marks, {{230, 330}, {230, 330}, a, a, b}, {0, 0.05, 0.7, 1.0, 1.6}, motion);
  scene.addSublayer(marks.pointer);
  return marks;
}

SceneMarks devicePairScene(ui::Layer& scene, const MenuStage& menu, const DeviceScriptItems& items,
                           Motion motion) {
  SceneMarks marks;
  const ShownMirror& main = menu.main;
  // The order is fixed: entry 0 is the target submenu and entry 1 the output pair. A submenu
  // without a picture still counts here and is tested by its layer below.
  if (!main.layer || menu.submenus.size() != 2 || menu.submenuMirrors.size() != 2) return marks;
  const ShownMirror& targets = menu.submenus[0];
  const ShownMirror& pairs = menu.submenus[1];
  const auto t = mirrorItemIndex(menu.mainMirror, items.targetRoot);
  const auto p = mirrorItemIndex(menu.mainMirror, items.pairRoot);
  const auto cur = mirrorSelectedIndex(menu.submenuMirrors[0]);
  const auto pair = mirrorSelectedIndex(menu.submenuMirrors[1]);
  auto sug = mirrorItemIndex(menu.submenuMirrors[0], items.suggested);
  // The ring marks a click that really happens: on the current target, or on
  // the automatic one when the switch is armed.
  bool targetRing = items.targetClickArmed;
  // With the current target in row 2 and a suggestion in row 4, the pointer goes to row 4 and
  // rings only if the click is armed. With no suggestion, or one in row 2, it goes to row 2 and
  // always rings.
  if (!sug || sug == cur) {
    sug = cur;
    targetRing = true;
  }

  // Reads as pairs: dark until 0.55, lit from 0.65 to 2.9, dark again at 3.0. The target submenu's
  // fade-out spans 2.9 to 3.05, so the root row and its submenu leave together.
  light(main, t, {0, 0.55, 0.65, 2.9, 3.0}, {0.0, 0.0, 1.0, 1.0, 0.0}, motion);
  if (targets.layer) {
    keyframes(*targets.layer, "opacity", {0.0, 0.0, 1.0, 1.0, 0.0}, {0, 0.7, 0.92, 2.9, 3.05},
              motion);
    light(targets, sug, {0, 1.45, 1.55}, {0.0, 0.0, 1.0}, motion);
    if (targetRing) addRing(scene, marks, rowPoint(targets, sug), 1.65, motion);
    auto note = callout(stdString(CRLKey("OnboardingCalloutDevice", "Pick your interface")),
                        {targets.frame.x, targets.frame.maxY() + 10}, 1.9, motion);
    // Leaves together with the target submenu.
    keyframes(*note, "opacity", {0.0, 0.0, 1.0, 1.0, 0.0}, {0, 1.9, 2.1, 2.9, 3.05}, motion);
    scene.addSublayer(note);
    marks.callouts.push_back(note);
  }
  // The second half starts once the first submenu has gone; the root row stays lit because its
  // submenu remains open to the end.
  light(main, p, {0, 3.4, 3.5}, {0.0, 0.0, 1.0}, motion);
  if (pairs.layer) {
    appear(*pairs.layer, 3.6, motion);
    light(pairs, pair, {0, 4.25, 4.35}, {0.0, 0.0, 1.0}, motion);
    addRing(scene, marks, rowPoint(pairs, pair), 4.45, motion);
    auto note =
        callout(stdString(CRLKey("OnboardingCalloutPair", "Pick the outputs your speakers use")),
                {pairs.frame.x, pairs.frame.maxY() + 10}, 4.75, motion);
    scene.addSublayer(note);
    marks.callouts.push_back(note);
  }
  // Used twice in the path: the pointer rests on the target from 1.5 to 3.0, until that submenu is
  // nearly gone, then moves to the pair's root row.
  const ui::Point onTarget = rowPoint(targets, sug);
  makePointer(
      marks,
      {{300, 360}, rowPoint(main, t), onTarget, onTarget, rowPoint(main, p), rowPoint(pairs, pair)},
      {0, 0.55, 1.5, 3.0, 3.45, 4.35}, motion);
  scene.addSublayer(marks.pointer);
  return marks;
}

LaunchMarks launchAtLoginScene(ui::Layer& scene, const MenuStage& menu,
                               const LaunchScriptItems& items, Motion motion,
                               const std::function<void(ui::Layer&, ui::Point)>& buildInfo) {
  LaunchMarks marks;
  const ShownMirror& main = menu.main;
  // The menu picture slides down into place.
  for (const LayerPtr& l : {menu.menuBar, main.layer}) {
    // Starts 26 points up, the height of the menu bar, so the strip comes in from just above the
    // stage. A missing layer is skipped.
    if (l) keyframes(*l, "transform.translation.y", {-26.0, -26.0, 0.0}, {0, 0.35, 0.8}, motion);
  }
  if (main.layer) {
    appear(*main.layer, 1.05, motion);
    keyframes(*main.layer, "opacity", {0.0, 0.0, 1.0, 1.0, 0.0}, {0, 1.05, 1.27, 6.6, 6.85},
              motion);
    // Has to equal the end of the fade-out above; left unset when there is no menu picture.
    marks.menuGoneAfter = 6.85;
  }
  const auto login = mirrorItemIndex(menu.mainMirror, items.login);
  const auto tips = mirrorItemIndex(menu.mainMirror, items.tips);
  const auto about = mirrorItemIndex(menu.mainMirror, items.about);

  // The three rows are lit in turn, each around the pointer's stay: login 1.6 to 3.1, tips from
  // 3.2 to 5.5, about from 6.0 on.
  light(main, login, {0, 1.6, 1.7, 3.0, 3.1}, {0.0, 0.0, 1.0, 1.0, 0.0}, motion);
  const std::string label = stdString(CRLKey("OnboardingCalloutLogin", "Starts with your Mac"));
  auto note = callout(label, calloutBeside(main.frame, rowRectOr(main, login, main.frame), label),
                      1.8, motion);
  keyframes(*note, "opacity", {0.0, 0.0, 1.0, 1.0, 0.0}, {0, 1.8, 2.02, 3.0, 3.2}, motion);
  scene.addSublayer(note);
  marks.callouts.push_back(note);

  light(main, tips, {0, 3.2, 3.3, kTipsRowDark, 5.5}, {0.0, 0.0, 1.0, 1.0, 0.0}, motion);
  light(main, about, {0, 6.0, 6.1}, {0.0, 0.0, 1.0}, motion);
  // The null fallback tells a missing row from a real one; the callout's fallback to the menu's
  // frame would hide the difference.
  const ui::Rect tipsRow = rowRectOr(main, tips, kNullRect);
  if (tipsCardArmed(!isNullRect(tipsRow), motion, items.elapsedAtBuild)) {
    marks.tipsItem = tips;
    marks.tipsRowFrame = tipsRow;
  }

  const ui::Point pl = rowPoint(main, login), pt = rowPoint(main, tips), pa = rowPoint(main, about);
  marks.aboutPoint = pa;
  addRing(scene, marks, pa, 6.35, motion);
  makePointer(marks, {{200, 360}, {200, 360}, pl, pl, pt, pt, pa},
              {0, 1.1, 1.6, 3.0, 3.25, 5.6, 6.2}, motion);
  // Fades over the same 6.6 to 6.85 as the menu, after the ring at 6.35.
  keyframes(*marks.pointer, "opacity", {1.0, 1.0, 0.0}, {0, 6.6, 6.85}, motion);
  scene.addSublayer(marks.pointer);

  // Called after the pointer is added and before the cover, so layers it appends lie between the
  // two.
  if (buildInfo) buildInfo(scene, pa);

  // Dark for a moment, then the slide lights up.
  marks.cover = boxLayer({0, 0, scene.bounds().width, scene.bounds().height}, 0, kInk);
  keyframes(*marks.cover, "opacity", {1.0, 1.0, 0.0}, {0, 0.1, 0.7}, motion);
  // Added last so that it hides everything else while the slide is still dark.
  scene.addSublayer(marks.cover);
  return marks;
}

}  // namespace ostrel::onboarding
