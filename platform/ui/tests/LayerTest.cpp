/*
 * Checks layers from model values through timed animation to drawn pixels, with time under the
 * test's control. The fixture installs a manual clock as the default, so media time starts at 10
 * and moves on when a test advances it or asks presentationValue about a later moment. Setters and
 * key paths change the model; animations and transactions lay a passing value over it, and
 * presentationValue falls back to the model once an animation has ended. The last tests carry this
 * on to the view's frame timer and to rendered images.
 */
#include "platform/ui/Layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    // The default clock is shared by the whole process, so the old one is kept for TearDown;
    // without that, later tests would run on a clock that stands still.
    previous_ = dispatch::setDefaultClock(clock);
  }
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  // The path must have a value, as the result is dereferenced directly. std::get throws if that
  // value is not a double, so colours and transforms are unpacked by the tests themselves.
  double number(const Layer& l, const std::string& path, double media) {
    return std::get<double>(*l.presentationValue(path, media));
  }
  // 10000 milliseconds, seen by animations as media time 10.0; absolute times in the tests, such
  // as 10.5, count from there.
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(10000);
  std::shared_ptr<dispatch::Clock> previous_;
};

TEST_F(LayerTest, KeyPathsReadAndWriteTheModel) {
  auto l = Layer::make();
  // Position is the centre of the frame: 10 + 100/2 = 60 and 20 + 40/2 = 40. Moving its x to 5
  // therefore puts the left edge at 5 - 50 = -45, with the size unchanged.
  l->setFrame({10, 20, 100, 40});
  EXPECT_EQ(l->position(), (Point{60, 40}));
  EXPECT_TRUE(l->setValue("position.x", 5.0));
  EXPECT_EQ(l->frame(), (Rect{-45, 20, 100, 40}));
  EXPECT_TRUE(l->setValue("transform.scale", 2.0));
  // Compared before the translation is written, since a y offset would make the whole transform
  // differ from a plain scale.
  EXPECT_EQ(l->transform(), LayerTransform::scale(2));
  EXPECT_TRUE(l->setValue("transform.translation.y", 3.0));
  EXPECT_EQ(std::get<double>(*l->value("transform.translation.y")), 3.0);
  EXPECT_TRUE(l->setValue("bounds.size.width", 50.0));
  EXPECT_EQ(l->bounds().width, 50);
  EXPECT_TRUE(l->setValue("backgroundColor", Color{1, 0, 0, 1}));
  EXPECT_EQ(l->backgroundColor(), (Color{1, 0, 0, 1}));
  // Unknown paths and mismatched types leave the model alone.
  EXPECT_FALSE(l->setValue("frame", 1.0));
  EXPECT_FALSE(l->setValue("opacity", Point{1, 1}));
  EXPECT_EQ(l->opacity(), 1);
}

TEST_F(LayerTest, KeyframesFollowKeyTimesSegmentsAndFill) {
  auto l = Layer::make();
  l->setOpacity(1);
  LayerAnimation a;
  a.keyPath = "opacity";
  a.values = {0.0, 1.0, 0.0};
  // Key times are fractions of the duration. With 2 s from 10.5, the peak at 0.25 falls on 11.0
  // and the end on 12.5, so the segments last 0.5 s and 1.5 s. Three values leave two gaps, hence
  // two segment timings.
  a.keyTimes = {0, 0.25, 1};
  a.segmentTimings = {TimingCurve::linear(), TimingCurve::easeInOut()};
  a.duration = 2;
  a.fillBackwards = true;
  a.beginTime = 10.5;  // half a second after now
  ASSERT_TRUE(l->addAnimation(a, "once.opacity"));
  struct Row {
    double media, opacity;
  } rows[] = {{10.0, 0.0},   // before the start, filled backwards
              {10.5, 0.0},  {10.75, 0.5}, {11.0, 1.0}, {11.75, 0.5},  // eased midpoint is 0.5
              {12.5, 1.0}};  // after the end: the model value
  for (const auto& r : rows) EXPECT_NEAR(number(*l, "opacity", r.media), r.opacity, 1e-6) << r.media;
  // The eased segment is not linear away from its middle.
  EXPECT_GT(std::abs(number(*l, "opacity", 11.25) - 0.8333), 0.02);
}

TEST_F(LayerTest, RepeatsAndTimeOffsets) {
  auto l = Layer::make();
  l->setOpacity(0.5);
  LayerAnimation a;
  a.keyPath = "opacity";
  a.values = {0.0, 1.0};
  a.duration = 1;
  a.repeatCount = LayerAnimation::kForever;
  // A positive offset starts the cycle part way in: at 10.0 it shows 0.25, and at 13.0 the elapsed
  // 3.25 wraps to 0.25 again.
  a.timeOffset = 0.25;
  ASSERT_TRUE(l->addAnimation(a, "cycle.opacity"));
  EXPECT_NEAR(number(*l, "opacity", 10.0), 0.25, 1e-9);
  EXPECT_NEAR(number(*l, "opacity", 10.5), 0.75, 1e-9);
  EXPECT_NEAR(number(*l, "opacity", 13.0), 0.25, 1e-9);
  // A negative offset delays it; the model value shows meanwhile.
  a.timeOffset = -0.18;
  // Adding under a key already in use replaces the old animation, so one key is listed. With -0.18
  // the cycle starts at 10.18: 10.1 still shows the model's 0.5, and 10.19 is 0.01 into the ramp.
  ASSERT_TRUE(l->addAnimation(a, "cycle.opacity"));
  EXPECT_EQ(l->animationKeys(), std::vector<std::string>{"cycle.opacity"});
  EXPECT_NEAR(number(*l, "opacity", 10.1), 0.5, 1e-9);
  EXPECT_NEAR(number(*l, "opacity", 10.19), 0.01, 1e-9);
  EXPECT_NEAR(number(*l, "opacity", 10.68), 0.5, 1e-9);
  l->removeAnimation("cycle.opacity");
  EXPECT_TRUE(l->animationKeys().empty());
}

TEST_F(LayerTest, BadAnimationsAreRefusedAndTheModelStands) {
  auto l = Layer::make();
  l->setOpacity(0.3);
  auto good = [] {
    LayerAnimation a;
    a.keyPath = "opacity";
    a.values = {0.0, 1.0};
    a.keyTimes = {0, 1};
    a.duration = 1;
    return a;
  };
  // Seven copies of a valid animation, each spoiled in one way: falling key times, more times than
  // values, a NaN, an endless duration, an unsupported path, a time past 1, and points for a
  // number property.
  std::vector<LayerAnimation> bad(7, good());
  bad[0].keyTimes = {0.5, 0.2};
  bad[1].keyTimes = {0, 0.5, 1};
  bad[2].values = {0.0, std::nan("")};
  bad[3].duration = std::numeric_limits<double>::infinity();
  bad[4].keyPath = "frame.origin";
  bad[5].keyTimes = {0, 1.5};
  bad[6].values = {Point{0, 0}, Point{1, 1}};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(l->addAnimation(bad[i], "k")) << i;
  }
  EXPECT_TRUE(l->animationKeys().empty());
  EXPECT_NEAR(number(*l, "opacity", 10.2), 0.3, 1e-9);
  // The unspoiled animation is accepted on the same layer and key, which shows that the refusals
  // came from the edits.
  EXPECT_TRUE(l->addAnimation(good(), "k"));
}

TEST_F(LayerTest, LayerTimingPausesAndResumesTheTree) {
  auto root = Layer::make();
  auto child = Layer::make();
  root->addSublayer(child);
  LayerAnimation a;
  a.keyPath = "position.x";
  a.values = {0.0, 100.0};
  a.duration = 10;
  ASSERT_TRUE(child->addAnimation(a, "move"));  // begins at media 10
  // Pause at 1.0 s into it: local time frozen.
  clock->advance(1000ms);
  const double pausedAt = root->localTime(currentMediaTime());
  // With speed 0 the parent's time no longer counts, and local time equals timeOffset. The child
  // has no timing change of its own; it stops because its time runs through the root, staying 1 s
  // into a 10 s move, at x = 10.
  root->speed = 0;
  root->timeOffset = pausedAt;
  clock->advance(2000ms);
  EXPECT_NEAR(number(*child, "position.x", currentMediaTime()), 10, 1e-6);
  // Resume at 3.0 s.
  root->speed = 1;
  root->timeOffset = 0;
  // beginTime must be cleared before localTime is read, because it takes part in that result.
  // Local time is then 13, the pause was at 11, and the new beginTime of 2 hides the 2 s spent
  // paused; 0.5 s later the child is 1.5 s in, at 15.
  root->beginTime = 0;
  root->beginTime = root->localTime(currentMediaTime()) - pausedAt;
  clock->advance(500ms);
  EXPECT_NEAR(number(*child, "position.x", currentMediaTime()), 15, 1e-6);  // its 1.5 s
}

TEST_F(LayerTest, TransactionAnimatesFromThePresentedValue) {
  auto l = Layer::make();
  l->setBackgroundColor(Color{0, 0, 0, 1});
  l->setBorderWidth(1);
  {
    Transaction t;  // no duration: no animation
    l->setOpacity(0.5);
  }
  EXPECT_TRUE(l->animationKeys().empty());
  {
    Transaction t;
    Transaction::setAnimationDuration(0.12);
    Transaction::setAnimationTimingFunction(TimingCurve::linear());
    l->setBackgroundColor(Color{1, 1, 1, 1});
    l->setBorderWidth(3);
    l->setTransform(LayerTransform::scale(2));
    {
      // Disabling actions in the nested transaction keeps shadowOpacity out of the animation keys,
      // while the outer one still animates its own three properties.
      Transaction inner;
      Transaction::setDisableActions(true);
      l->setShadowOpacity(1);
    }
  }
  auto keys = l->animationKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"backgroundColor", "borderWidth", "transform"}));
  // The manual clock has not moved since the transaction, so now is also the animations' start and
  // now + 0.06 is half of 0.12 s: the width goes from 1 to 3 and shows 2, the scale shows 1.5.
  const double now = currentMediaTime();
  EXPECT_NEAR(std::get<Color>(*l->presentationValue("backgroundColor", now + 0.06)).red, 0.5, 1e-6);
  EXPECT_NEAR(number(*l, "borderWidth", now + 0.06), 2, 1e-6);
  EXPECT_NEAR(std::get<LayerTransform>(*l->presentationValue("transform", now + 0.06)).scaleX, 1.5, 1e-6);
  // Changed again half way: starts from what shows, not from the old model.
  clock->advance(60ms);
  {
    Transaction t;
    Transaction::setAnimationDuration(0.12);
    l->setBorderWidth(0);
  }
  // Half way the width shows 2, so the new animation starts there; starting from the model would
  // jump to 3. After 0.2 s the 0.12 s run is over and the model's 0 shows.
  EXPECT_NEAR(number(*l, "borderWidth", currentMediaTime()), 2, 1e-6);
  EXPECT_NEAR(number(*l, "borderWidth", currentMediaTime() + 0.2), 0, 1e-6);
}

TEST_F(LayerTest, SpringSettlesOnTarget) {
  auto l = Layer::make();
  // The model is set to the spring's target first, so that nothing jumps when the animation ends
  // and the model shows again.
  l->setValue("position.y", 100.0);
  auto s = LayerAnimation::spring("position.y", 0.0, 100.0, 200, 10);
  const double settle = s.settlingDuration();
  EXPECT_GT(settle, 0.1);
  ASSERT_TRUE(l->addAnimation(s, "spring"));
  const double start = currentMediaTime();
  EXPECT_GT(number(*l, "position.y", start + 0.25), 100.0);  // under-damped: overshoots
  for (double t = settle; t < settle + 2; t += 0.01) {
    EXPECT_NEAR(number(*l, "position.y", start + t), 100, 0.1 + 1e-9) << t;
  }
  // Exact equality holds here because past the settling time the model's 100 is read, not a spring
  // that is still closing in.
  EXPECT_EQ(number(*l, "position.y", start + settle + 0.01), 100);
}

TEST_F(LayerTest, ViewTimerRunsOnlyWhileAnimating) {
  auto view = std::make_shared<LayerView>(Rect{0, 0, 50, 50});
  auto root = Layer::make();
  root->setFrame({0, 0, 50, 50});
  view->setRootLayer(root);
  EXPECT_FALSE(view->frameTimerRunning());
  ASSERT_TRUE(root->addAnimation(LayerAnimation::basic("opacity", 0.0, 1.0, 0.5), "fade"));
  view->animationsChanged();
  EXPECT_TRUE(view->frameTimerRunning());
  // 600 ms outlasts the 0.5 s fade, so no animation is left to need frames.
  clock->advance(600ms);
  EXPECT_FALSE(view->frameTimerRunning());
}

TEST_F(LayerTest, RendersKindsToPixels) {
  auto root = Layer::make(LayerKind::Gradient);
  root->setFrame({0, 0, 100, 60});
  root->setGradient({{1, 0, 0, 1}, {0, 0, 1, 1}}, {}, {0, 0.5}, {1, 0.5});
  auto box = Layer::make();
  box->setFrame({40, 20, 20, 20});
  box->setBackgroundColor(Color{0, 1, 0, 1});
  box->setShadowOpacity(0.5);
  box->setShadowRadius(4);
  box->setShadowOffset({0, 4});
  root->addSublayer(box);
  auto shape = Layer::make(LayerKind::Shape);
  Path p;
  p.moveTo({5, 50});
  p.lineTo({95, 50});
  shape->setFrame({0, 0, 100, 60});
  shape->setPath(p);
  shape->setFillColor(std::nullopt);
  shape->setStrokeColor(Color{1, 1, 1, 1});
  shape->setLineWidth(4);
  // The line runs from x = 5 to 95, so half of it ends at 50.
  shape->setStrokeEnd(0.5);
  root->addSublayer(shape);
  auto text = Layer::make(LayerKind::Text);
  text->setFrame({2, 2, 96, 16});
  text->setText("Stage", Font::system(12, FontWeight::Bold), Color{1, 1, 1, 1});
  root->addSublayer(text);
  // Scale 2 doubles the coordinates: pixel (100, 60) is point (50, 30), the middle of the box, and
  // the stroke at y = 50 lies on pixel row 100. Green tells box and stroke from the backdrop, as a
  // red to blue gradient holds none.
  const Image img = renderLayer(*root, {100, 60}, 2);
  const std::string dir = UI_TEST_PICTURES;
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(img.writePNG(dir + "/layer-kinds.png"));
  ASSERT_EQ(img.pixelWidth(), 200);
  EXPECT_GT(img.pixel(2, 60).red, 0.9);    // gradient left
  EXPECT_GT(img.pixel(197, 60).blue, 0.9);  // gradient right
  EXPECT_GT(img.pixel(100, 60).green, 0.9);  // the box
  EXPECT_GT(img.pixel(40, 100).green, 0.9);  // stroke's first half
  EXPECT_LT(img.pixel(160, 100).green, 0.3);  // cut by stroke end
  EXPECT_LT(img.pixel(100, 84).green, 0.7);  // shadow darkens under the box
  // Group opacity: a half transparent parent over its child blends once.
  root->setOpacity(0.5);
  const Image faded = renderLayer(*root, {100, 60}, 1);
  // Fading parent and child separately would leave 1 - 0.5 × 0.5 = 0.75 alpha here; blending the
  // finished group once leaves 0.5.
  EXPECT_NEAR(faded.pixel(50, 30).alpha, 0.5, 0.02);
}

}  // namespace
}  // namespace ostrel::ui
