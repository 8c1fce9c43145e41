#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ui/Application.h"
#include "platform/ui/Layer.h"

namespace ostrel::ui {
namespace {

const Color kWhite{1, 1, 1, 1};
const Color kBlue{0, 0, 1, 1};
const Color kRed{1, 0, 0, 1};

bool near(Color a, Color b) {
  return std::abs(a.red - b.red) < 0.05 && std::abs(a.green - b.green) < 0.05 && std::abs(a.blue - b.blue) < 0.05;
}

// A white 120 × 60 root; a blue 80 × 40 box at (10, 10) with a red sublayer
// reaching out of it to the right and below.
class LayerMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    root = Layer::make();
    root->setFrame({0, 0, 120, 60});
    root->setBackgroundColor(kWhite);
    box = Layer::make();
    box->setFrame({10, 10, 80, 40});
    box->setBackgroundColor(kBlue);
    auto spill = Layer::make();
    spill->setFrame({60, 20, 40, 30});
    spill->setBackgroundColor(kRed);
    box->addSublayer(spill);
    root->addSublayer(box);
  }
  Image render(const std::string& name) {
    const Image img = renderLayer(*root, {120, 60}, 1);
#ifdef UI_TEST_PICTURES
    std::filesystem::create_directories(UI_TEST_PICTURES);
    img.writePNG(std::string(UI_TEST_PICTURES) + "/layer-mask-" + name + ".png");
#endif
    return img;
  }
  std::shared_ptr<Layer> root, box;
};

TEST_F(LayerMaskTest, SublayersSpillUnlessMaskedToBoundsWithTheCorners) {
  EXPECT_TRUE(near(render("none").pixel(95, 40), kRed));
  box->setMasksToBounds(true);
  box->setCornerRadius(10);
  const Image img = render("bounds");
  EXPECT_TRUE(near(img.pixel(95, 40), kWhite));  // cut at the right edge
  EXPECT_TRUE(near(img.pixel(85, 40), kRed));    // still inside
  EXPECT_TRUE(near(img.pixel(11, 11), kWhite));  // rounded corner
  EXPECT_TRUE(near(img.pixel(20, 20), kBlue));
}

TEST_F(LayerMaskTest, AMaskKeepsOnlyWhereItsAlphaIs) {
  // Opaque over the left half of the box, half transparent over the right.
  auto mask = Layer::make();
  mask->setFrame({0, 0, 80, 40});
  auto left = Layer::make();
  left->setFrame({0, 0, 40, 40});
  left->setBackgroundColor(Color{0, 0, 0, 1});
  auto right = Layer::make();
  right->setFrame({40, 0, 40, 40});
  right->setBackgroundColor(Color{0, 0, 0, 0.5});
  mask->addSublayer(left);
  mask->addSublayer(right);
  box->setMask(mask);
  const Image img = render("alpha");
  EXPECT_TRUE(near(img.pixel(25, 30), kBlue));
  EXPECT_TRUE(near(img.pixel(60, 15), {0.5, 0.5, 1, 1}));  // blue at half over white
  EXPECT_TRUE(near(img.pixel(85, 40), {1, 0.5, 0.5, 1}));  // the sublayer is masked too
  EXPECT_TRUE(near(img.pixel(95, 40), kWhite));            // nothing outside the mask
}


TEST_F(LayerMaskTest, AShapeMaskDrawsTheSameWhereverItsPictureIsCut) {
  // A stroked line as the mask: only that band of the box stays. The same
  // mask inside a plain container draws over the whole picture; both agree.
  auto line = [] {
    auto shape = Layer::make(LayerKind::Shape);
    shape->setAnchorPoint({0, 0});
    shape->setPosition({3, 2});
    Path path;
    path.moveTo({5, 20});
    path.lineTo({70, 20});
    shape->setPath(path);
    shape->setFillColor(std::nullopt);
    shape->setStrokeColor(Color{0, 0, 0, 1});
    shape->setLineWidth(6);
    return shape;
  };
  box->setMask(line());
  const Image cut = render("shape");
  EXPECT_TRUE(near(cut.pixel(40, 32), kBlue));    // on the line (box y 22)
  EXPECT_TRUE(near(cut.pixel(75, 32), {1, 0, 0, 1}));  // the red sublayer there too
  EXPECT_TRUE(near(cut.pixel(40, 42), kWhite));   // off the line
  auto container = Layer::make();
  container->addSublayer(line());
  box->setMask(container);
  const Image whole = render("shape-whole");
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 120; ++x) ASSERT_EQ(cut.pixel(x, y), whole.pixel(x, y)) << x << "," << y;
  }
  // A hidden mask leaves nothing.
  auto hidden = line();
  hidden->setHidden(true);
  box->setMask(hidden);
  EXPECT_TRUE(near(render("hidden").pixel(40, 32), kWhite));
}

// A half-transparent group is drawn apart, in a picture only as large as
// what it draws: whatever of the tree reaches outside its bounds (a moved
// shadow, a scaled or shifted sublayer, a wide stroke) must stay in it.
TEST(LayerGroupTest, AGroupKeepsEveryPixelItsTreeDraws) {
  Application::shared();
  auto root = Layer::make();
  root->setFrame({0, 0, 160, 120});
  auto group = Layer::make();
  group->setFrame({50, 40, 40, 30});
  group->setBackgroundColor(kBlue);
  group->setShadowOpacity(1);
  group->setShadowRadius(6);
  group->setShadowOffset({-30, 25});
  auto scaled = Layer::make();
  scaled->setFrame({30, 20, 20, 10});
  scaled->setBackgroundColor(kRed);
  scaled->setTransform(LayerTransform::scale(3));
  group->addSublayer(scaled);
  auto inner = Layer::make();
  inner->setFrame({0, 0, 10, 10});
  inner->setSublayerTransform(LayerTransform::translation(-40, -25));
  auto shifted = Layer::make();
  shifted->setFrame({0, 0, 8, 8});
  shifted->setBackgroundColor(kRed);
  inner->addSublayer(shifted);
  group->addSublayer(inner);
  auto stroke = Layer::make(LayerKind::Shape);
  Path path;
  path.moveTo({0, 35});
  path.lineTo({70, 35});
  stroke->setPath(path);
  stroke->setFillColor(std::nullopt);
  stroke->setStrokeColor(Color{0, 0.5, 0, 1});
  stroke->setLineWidth(12);
  group->addSublayer(stroke);
  root->addSublayer(group);

  const Image whole = renderLayer(*root, {160, 120}, 2);
  group->setOpacity(0.5);
  const Image half = renderLayer(*root, {160, 120}, 2);
  int drawn = 0;
  for (int y = 0; y < whole.pixelHeight(); ++y) {
    for (int x = 0; x < whole.pixelWidth(); ++x) {
      const Color w = whole.pixel(x, y);
      const Color h = half.pixel(x, y);
      ASSERT_NEAR(h.alpha, w.alpha / 2, 0.02) << x << "," << y;
      if (w.alpha > 0.2) ++drawn;
    }
  }
  EXPECT_GT(drawn, 1000);  // the tree did draw
}

}  // namespace
}  // namespace ostrel::ui
