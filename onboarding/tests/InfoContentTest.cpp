/*
 * Exercises the layout helpers for About content lent to the onboarding stage. Some tests borrow
 * from a real panel: the content is lent into a canvas, fitInfoCanvas scales that canvas into the
 * band, and the content is returned before the panel goes. Others use plain views of known size,
 * so the results can be worked out by hand. The last test puts canvas, callout, ring and pointer
 * together in English and Arabic and samples the rendered pixels. The language choice outlives a
 * test, so it is made before the panel and cleared afterwards.
 */
#include "onboarding/InfoContent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/Localization.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "panels/AboutPanel.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/desktop/Opener.h"
#include "platform/ui/Application.h"
#include "platform/ui/BoxLayout.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScaledHost.h"
#include "platform/ui/Testing.h"

namespace ostrel::onboarding {
namespace {

class InfoContentTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  // The panel goes before the events are drained, so work it left in the queue runs here and not
  // in the next test.
  void TearDown() override {
    CRSetLanguageChoice(std::nullopt);
    about.reset();
    ui::testing::processEvents();
  }
  // Called by the tests after the language is chosen, so the panel's content is built for that
  // language. The panel works on the fixture's host, which is declared before it and therefore
  // outlives it.
  void make() {
    about = std::make_unique<panels::AboutPanel>(host, std::make_shared<desktop::FakeOpener>(),
                                                 panels::testing::testSettings());
  }
  panels::testing::LocalizedBundle bundle;
  panels::testing::FakeAboutHost host;
  std::unique_ptr<panels::AboutPanel> about;
};

TEST_F(InfoContentTest, CheckboxSquareAndSideFollowTheLayoutDirection) {
  for (const bool rtl : {false, true}) {
    CRSetLanguageChoice(rtl ? std::optional<std::string>("ar") : std::optional<std::string>("en"));
    make();
    host.introduction = true;
    auto canvas = std::make_shared<ui::View>();
    ASSERT_GT(about->lendAboutContentTo(canvas, true).width, 0);
    ui::Checkbox* box = about->lentAboutUpdateCheckBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(infoCheckboxMirrored(box), rtl);
    const ui::Rect square = infoCheckboxSquare(*box);
    // The square is only the part that gets ticked; the title takes up the rest of the control's
    // width.
    EXPECT_GE(square.width, 4);
    EXPECT_LT(square.width, box->bounds().width);
    const ui::View* line = infoCheckboxLine(*box, *canvas->subviews().front());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->superview(), canvas->subviews().front().get());
    // The inset is the callout's right edge in scaled units from the canvas's left edge. With a
    // line from 30 to 430, left to right allows at most 0.7 * 30 - 8 = 13. Mirrored, the callout's
    // own 150 is added, so at least 150 + 0.7 * 430 + 8 = 459 is wanted.
    const double inset = infoLabelRightInsetAtScale(box, *canvas, 0.7, 150);
    const ui::Rect lineInCanvas = *rectInAncestor(*line, line->bounds(), *canvas);
    if (rtl) EXPECT_GE(inset, 150 + 0.7 * lineInCanvas.maxX() + 8);
    else EXPECT_LE(inset, 0.7 * lineInCanvas.x - 8);
    about->returnAboutContent();
    about.reset();
  }
  EXPECT_FALSE(infoCheckboxMirrored(nullptr));
}

TEST_F(InfoContentTest, TheCanvasFitsTheLentRootAndTheHostFillsTheBand) {
  make();
  host.introduction = true;
  auto canvas = std::make_shared<ui::View>();
  const ui::Size lent = about->lendAboutContentTo(canvas, true);
  ASSERT_GT(lent.height, 0);
  const InfoHostLayout layout = fitInfoCanvas(*canvas, 150, [](double) { return 0.0; });
  const ui::Size canvasSize = canvas->frame().size();
  EXPECT_GE(canvasSize.width, lent.width);
  EXPECT_GE(canvasSize.height, lent.height);
  // The tighter side decides the scale, and 1 is the ceiling. A canvas of 480 by 560 gives 562 /
  // 480 = 1.17 and 408 / 560 = 0.729, so the height wins.
  EXPECT_NEAR(layout.scale, std::min({562 / canvasSize.width, 408 / canvasSize.height, 1.0}), 1e-9);
  EXPECT_GE(layout.frame.y, 40);
  EXPECT_LE(layout.frame.maxY(), 448);
  about->returnAboutContent();
}

TEST_F(InfoContentTest, AContentWithoutRootOrWithoutSizeLaysOutNothing) {
  auto canvas = std::make_shared<ui::View>();
  // An empty canvas gives an empty frame, even with no inset function.
  EXPECT_EQ(fitInfoCanvas(*canvas, 150, nullptr).frame, ui::Rect{});
  canvas->addSubview(std::make_shared<ui::View>(ui::Rect{0, 0, 480, 560}));
  const InfoHostLayout layout = fitInfoCanvas(*canvas, 150, nullptr);
  // 408 / 560 is 0.7286, and 480 times that is 349.7, which is cut down to 349.
  EXPECT_EQ(layout.frame.size(), (ui::Size{349, 408}));
  EXPECT_EQ(infoLabelRightInsetAtScale(nullptr, *canvas, 1, 150), 0);
  // A checkbox outside the content does not count.
  ui::Checkbox stray("x");
  EXPECT_EQ(infoLabelRightInsetAtScale(&stray, *canvas, 1, 150), 0);
}

TEST_F(InfoContentTest, AContentThatNeverSettlesStopsAfterBoundedPasses) {
  auto canvas = std::make_shared<ui::View>();
  canvas->addSubview(std::make_shared<ui::View>(ui::Rect{0, 0, 400, 300}));
  int asked = 0;
  // Needs 10 more every time it is measured.
  const auto growing = [&](ui::View&) {
    // The counter is captured by reference and feeds the answer: the first call returns 410 by
    // 310, the second 420 by 320. No measured size ever repeats, so only a limit on the passes can
    // end the fitting.
    ++asked;
    return ui::Size{400.0 + 10 * asked, 300.0 + 10 * asked};
  };
  const InfoHostLayout layout = fitInfoCanvas(*canvas, 150, nullptr, growing);
  // Three passes of at most three changes and one check each.
  EXPECT_LE(asked, 3 * 4 + 3);
  EXPECT_GT(layout.frame.width, 0);
  EXPECT_LE(layout.frame.height, 408);
}

// The lent content on the stage with its callout, ring and resting pointer, as
// the slide shows them from 9.6 s.
TEST_F(InfoContentTest, PicturesOfTheLentContentWithCalloutRingAndPointer) {
  for (const std::string code : {"en", "ar"}) {
    CRSetLanguageChoice(code);
    make();
    host.introduction = true;
    auto stageHost = std::make_shared<ui::View>(ui::Rect{0, 0, kStageWidth, kStageHeight});
    auto stage = std::make_shared<ui::LayerView>(ui::Rect{0, 0, kStageWidth, kStageHeight});
    auto scene = lightStage();
    stage->setRootLayer(scene);
    stageHost->addSubview(stage);
    auto canvas = std::make_shared<ui::View>();
    ASSERT_GT(about->lendAboutContentTo(canvas, true).width, 0);
    ui::Checkbox* box = about->lentAboutUpdateCheckBox();
    // The callout is 24 wider than its text. The same width goes into the fitting and the inset,
    // so the space kept free matches the callout drawn later.
    const double lw = infoLabelTextSize(infoCalloutText()).width + 24;
    // The inset depends on the scale, which is known only during the fitting, so it is passed as a
    // function of the scale.
    const InfoHostLayout layout =
        fitInfoCanvas(*canvas, lw, [&](double s) { return infoLabelRightInsetAtScale(box, *canvas, s, lw); });
    auto infoHost = std::make_shared<ui::ScaledHost>(layout.frame, canvas);
    stageHost->addSubview(infoHost);
    // Two steps lead to the stage: from the checkbox up to the canvas, then through the host's
    // scale and origin. Callout, ring and pointer are all placed from this result.
    const ui::Rect boxInCanvas = *rectInAncestor(*box, infoCheckboxSquare(*box), *canvas);
    const ui::Rect boxOnStage = canvasToStage(boxInCanvas, layout.frame, layout.scale);
    const bool rtl = code == "ar";
    const LayerPtr callout = infoLabel(infoCalloutText(), boxOnStage, layout.labelRight, rtl);
    scene->addSublayer(callout);
    // Added after the content's host, so ring and pointer are drawn over the content, while the
    // callout lies in the scene below it.
    auto overlay = std::make_shared<ui::LayerView>(ui::Rect{0, 0, kStageWidth, kStageHeight});
    overlay->setIgnoresMouse(true);
    auto overlayScene = ui::Layer::make();
    overlayScene->setFrame({0, 0, kStageWidth, kStageHeight});
    overlay->setRootLayer(overlayScene);
    auto ring = ui::Layer::make();
    ring->setFrame(grown(boxOnStage, 5));
    ring->setCornerRadius(8);
    ring->setBorderWidth(2);
    ring->setBorderColor(kAccentBlue);
    overlayScene->addSublayer(ring);
    auto pointer = pointerLayer();
    const ui::Rect zone = infoTitleZone(boxOnStage, canvasToStage(*rectInAncestor(*box, box->bounds(), *canvas),
                                                                  layout.frame, layout.scale),
                                        rtl);
    // The resting place avoids the callout and the title zone, so both must be known before the
    // pointer is placed.
    pointer->setPosition(infoPointerRest(boxOnStage, callout->frame(), zone, rtl));
    overlayScene->addSublayer(pointer);
    stageHost->addSubview(overlay);

    // The callout keeps clear of the box on the title's far side.
    if (rtl) EXPECT_GE(callout->frame().x, boxOnStage.maxX());
    else EXPECT_LE(callout->frame().maxX(), boxOnStage.x);
    EXPECT_GE(callout->frame().y, 40);

    // Rendered at two pixels per point, which is why each sampled position below is doubled.
    const ui::Image img = stageHost->render(2);
    std::filesystem::create_directories(STAGE_PICTURES);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + "/info-" + code + ".png"));
    // The ring's accent border, on its top edge.
    const ui::Rect r = ring->frame();
    // The border is 2 points thick, so it covers four pixel rows; the second one is sampled, clear
    // of the outer edge.
    const ui::Color border = img.pixel(static_cast<int>(2 * (r.x + r.width / 2)), static_cast<int>(2 * r.y + 1));
    EXPECT_NEAR(border.red, kAccentBlue.red, 0.08);
    EXPECT_NEAR(border.blue, kAccentBlue.blue, 0.08);
    // The callout's blue, near its top left corner inside its rounding.
    const ui::Rect c = callout->frame();
    const ui::Color blue = img.pixel(static_cast<int>(2 * (c.x + 14)), static_cast<int>(2 * (c.y + 4)));
    EXPECT_NEAR(blue.red, kAccentBlue.red, 0.05);
    EXPECT_NEAR(blue.green, kAccentBlue.green, 0.05);
    EXPECT_NEAR(blue.blue, kAccentBlue.blue, 0.05);

    // The content goes back before its panel is destroyed, and the next language starts with a new
    // panel.
    about->returnAboutContent();
    about.reset();
    ui::testing::processEvents();
  }
}

}  // namespace
}  // namespace ostrel::onboarding
