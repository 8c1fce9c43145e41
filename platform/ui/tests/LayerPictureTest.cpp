// Pictures a layer tree keeps between frames (a tree that stays the same, a
// gradient, a shadow whose opacity animates): each change of what the tree
// shows must show in the next frame, and what stays must not be drawn again.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Internal.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Stage.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {
namespace {

const Color kBlue{0, 0, 1, 1};
const Color kRed{1, 0, 0, 1};

// The largest difference of one channel of one pixel, in levels of 255.
int maxDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      most = std::max({most, std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                       std::abs(qBlue(p[x]) - qBlue(q[x])), std::abs(qAlpha(p[x]) - qAlpha(q[x]))});
    }
  }
  return most;
}

// A gradient root with a rounded, shadowed group holding a box, a text and a
// half-transparent box of its own.
struct Scene {
  std::shared_ptr<Layer> root, group, box, text, inner;
};

Scene makeScene() {
  Scene s;
  s.root = Layer::make(LayerKind::Gradient);
  s.root->setFrame({0, 0, 200, 120});
  s.root->setGradient({Color{1, 1, 1, 1}, Color{0.8, 0.85, 0.9, 1}});
  s.group = Layer::make();
  s.group->setFrame({30, 20, 120, 70});
  s.group->setCornerRadius(12);
  s.group->setBackgroundColor(Color{0.9, 0.95, 1, 1});
  s.group->setShadowOpacity(0.3);
  s.group->setShadowRadius(8);
  s.group->setShadowOffset({0, 6});
  s.box = Layer::make();
  s.box->setFrame({10, 10, 40, 24});
  s.box->setCornerRadius(6);
  s.box->setBackgroundColor(kBlue);
  s.group->addSublayer(s.box);
  s.text = Layer::make(LayerKind::Text);
  s.text->setFrame({10, 40, 100, 20});
  s.text->setText("Mix", Font::system(13, FontWeight::Bold), Color{0, 0, 0, 1});
  s.group->addSublayer(s.text);
  s.inner = Layer::make();
  s.inner->setFrame({60, 8, 50, 28});
  s.inner->setOpacity(0.6);
  auto dot = Layer::make();
  dot->setFrame({4, 4, 20, 20});
  dot->setCornerRadius(10);
  dot->setBackgroundColor(kRed);
  s.inner->addSublayer(dot);
  s.group->addSublayer(s.inner);
  s.root->addSublayer(s.group);
  return s;
}

class LayerPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
  }
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  QImage render(const Layer& root, double media = 10) {
    return renderLayer(root, {200, 120}, 2, media).impl().image;
  }
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(10000);
  std::shared_ptr<dispatch::Clock> previous_;
};

TEST_F(LayerPictureTest, ATreeThatStaysIsCopiedNotDrawnAgain) {
  const Scene s = makeScene();
  const std::uint64_t before = testing::layerPicturesDrawn();
  const QImage first = render(*s.root);
  const std::uint64_t drawn = testing::layerPicturesDrawn();
  EXPECT_GE(drawn - before, 4u);  // the group's tree, its content, the text and the inner tree at least
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(maxDifference(render(*s.root), first), 0) << frame;
  }
  EXPECT_EQ(testing::layerPicturesDrawn(), drawn);
}

// After each change the frame must be the one a tree made that way from the
// start draws, not the picture kept from before.
TEST_F(LayerPictureTest, EachChangeOfAKeptTreeShowsInTheNextFrame) {
  const struct {
    const char* name;
    std::function<void(Scene&)> change;
  } changes[] = {
      {"colour of a sublayer", [](Scene& s) { s.box->setBackgroundColor(kRed); }},
      {"corner of a sublayer", [](Scene& s) { s.box->setCornerRadius(0); }},
      {"hidden sublayer", [](Scene& s) { s.box->setHidden(true); }},
      {"removed sublayer", [](Scene& s) { s.box->removeFromSuperlayer(); }},
      {"added sublayer",
       [](Scene& s) {
         auto l = Layer::make();
         l->setFrame({80, 50, 30, 12});
         l->setBackgroundColor(kRed);
         s.inner->addSublayer(l);
       }},
      {"text", [](Scene& s) { s.text->setText("Max", s.text->font(), s.text->foregroundColor()); }},
      {"sublayer transform", [](Scene& s) { s.group->setSublayerTransform(LayerTransform::translation(5, 3)); }},
      {"shadow offset", [](Scene& s) { s.group->setShadowOffset({8, 0}); }},
      {"group moved", [](Scene& s) { s.group->setPosition({100, 60}); }},
      {"inner opacity", [](Scene& s) { s.inner->setOpacity(0.3); }},
      {"gradient colours", [](Scene& s) { s.root->setGradient({Color{1, 0.9, 0.9, 1}, Color{0.2, 0.2, 0.3, 1}}); }},
      {"mask",
       [](Scene& s) {
         auto m = Layer::make();
         m->setFrame({0, 0, 60, 70});
         m->setBackgroundColor(Color{0, 0, 0, 1});
         s.group->setMask(m);
       }},
  };
  for (const auto& c : changes) {
    Scene s = makeScene();
    for (int frame = 0; frame < 3; ++frame) render(*s.root);
    const QImage before = render(*s.root);
    c.change(s);
    const QImage after = render(*s.root);
    Scene reference = makeScene();
    c.change(reference);
    EXPECT_EQ(maxDifference(after, render(*reference.root)), 0) << c.name;
    EXPECT_GT(maxDifference(after, before), 8) << c.name;
  }
}

// A tree with an animation is drawn anew at each time it shows differently,
// and copied while the animation holds a value.
TEST_F(LayerPictureTest, AnAnimatedSublayerIsDrawnAtEachTime) {
  Scene s = makeScene();
  LayerAnimation a;
  a.keyPath = "position.x";
  a.values = {30.0, 30.0, 90.0};
  a.keyTimes = {0, 0.5, 1};
  a.duration = 2;
  a.beginTime = 10;
  ASSERT_TRUE(s.box->addAnimation(a, "move"));
  const struct {
    double media;
    bool moved;  // from where the box was at the time before
  } frames[] = {{10.1, false}, {10.2, false}, {10.3, false}, {11.2, true}, {11.4, true}, {11.6, true}};
  QImage last = render(*s.root, 10);
  for (const auto& f : frames) {
    const QImage now = render(*s.root, f.media);
    Scene reference = makeScene();
    ASSERT_TRUE(reference.box->addAnimation(a, "move"));
    EXPECT_EQ(maxDifference(now, render(*reference.root, f.media)), 0) << f.media;
    EXPECT_EQ(maxDifference(now, last) > 8, f.moved) << f.media;
    last = now;
  }
}

// A layer inside a kept tree lands on the same pixels as when the tree is
// drawn straight on the device, at any device scale: positions between
// pixels round the same way.
TEST_F(LayerPictureTest, ALayerInAKeptTreeLandsOnTheSamePixels) {
  const auto card = [] {
    auto c = stage::boxLayer({32.5, 44.8, 270, 108}, 18, Color{1, 1, 1, 0.7});
    const char* digits[10] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
    for (int i = 0; i < 10; ++i) c->addSublayer(stage::boardKey(digits[i], std::nullopt, {12 + 24.9 * i, 16, 21.9, 34}, 10));
    const double unit = (258.0 - 12 - 3 * 4) / 134;
    c->addSublayer(stage::boardKey("fn", std::nullopt, {12, 58, 13 * unit, 34}, 8));
    return c;
  };
  for (const double scale : {1.0, 2.0}) {
    // Drawn straight: the card is the root. Kept: the card below a root.
    const auto alone = card();
    const QImage straight = renderLayer(*alone, {320, 160}, scale, 10).impl().image;
    auto root = Layer::make();
    root->setFrame({0, 0, 320, 160});
    root->addSublayer(card());
    EXPECT_LE(maxDifference(renderLayer(*root, {320, 160}, scale, 10).impl().image, straight), 3) << scale;
  }
}

// A shadow whose opacity animates is blurred once and blended at each
// opacity; each frame matches the shape filled at that opacity and blurred.
TEST_F(LayerPictureTest, AShadowWhoseOpacityAnimatesIsBlurredOnce) {
  const double scale = 2, radius = 8;
  auto root = Layer::make();
  root->setFrame({0, 0, 200, 120});
  auto shape = Layer::make(LayerKind::Shape);
  shape->setAnchorPoint({0, 0});
  shape->setFrame({0, 0, 200, 120});
  Path path;
  path.addRoundedRect({50, 30, 100, 50}, 12);
  shape->setPath(path);
  shape->setFillColor(std::nullopt);  // only the shadow draws
  shape->setShadowColor(Color{0.1, 0.4, 0.9, 1});
  shape->setShadowRadius(radius);
  shape->setShadowOffset({0, 6});
  root->addSublayer(shape);
  ASSERT_TRUE(shape->addAnimation(LayerAnimation::basic("shadowOpacity", 0.0, 1.0, 1), "fade"));

  render(*root, 10.05);
  const std::uint64_t blurs = testing::layerShadowsBlurred();
  int most = 0;
  for (const double at : {0.1, 0.38, 0.5, 0.77, 0.95}) {
    const QImage frame = render(*root, 10 + at);
    // The blur of each frame as drawn before: the shape at that opacity.
    QImage reference(frame.size(), QImage::Format_ARGB32_Premultiplied);
    reference.fill(Qt::transparent);
    {
      QPainter q(&reference);
      q.setRenderHint(QPainter::Antialiasing);
      q.scale(scale, scale);
      q.translate(0, 6);
      q.fillPath(path.impl().path, toQColor(Color{0.1, 0.4, 0.9, at}));
    }
    reference = blurred(reference, radius * scale);
    const int difference = maxDifference(frame, reference);
    EXPECT_LE(difference, 3) << at;
    most = std::max(most, difference);
  }
  EXPECT_EQ(testing::layerShadowsBlurred(), blurs);
  RecordProperty("most_levels_from_a_blur_at_each_opacity", most);
}

}  // namespace
}  // namespace ostrel::ui
