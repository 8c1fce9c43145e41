#include "platform/ui/ViewLook.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ui/Application.h"

namespace ostrel::ui {
namespace {

class Filled : public View {
 public:
  Filled(const Rect& frame, Color color) : View(frame), color_(color) {}

 protected:
  void draw(Graphics& g) override { g.fillRect(bounds(), color_); }

 private:
  Color color_;
};

const Color kGrey{0.5, 0.5, 0.5, 1};
const Color kRed{1, 0, 0, 1};
const Color kBlue{0, 0, 1, 1};

// A grey backdrop with a 120 × 80 card at (40, 40) whose top strip is red content.
class ViewLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    backdrop = std::make_shared<Filled>(Rect{0, 0, 200, 160}, kGrey);
    card = std::make_shared<View>(Rect{40, 40, 120, 80});
    card->addSubview(std::make_shared<Filled>(Rect{0, 0, 120, 30}, kRed));
    backdrop->addSubview(card);
    look.background = Color{1, 1, 1, 1};
    look.cornerRadius = 16;
    look.borderColor = kBlue;
    look.borderWidth = 2;
    look.shadowColor = Color{0, 0, 0, 0.6};
    look.shadowRadius = 4;
    look.shadowOffset = {0, 8};
  }
  static bool near(Color a, Color b, double tolerance = 0.06) {
    return std::abs(a.red - b.red) < tolerance && std::abs(a.green - b.green) < tolerance &&
           std::abs(a.blue - b.blue) < tolerance;
  }
  std::shared_ptr<View> backdrop, card;
  ViewLook look;
};

TEST_F(ViewLookTest, CardDrawsShadowBackgroundBorderAndClipsItsContent) {
  const Image plain = backdrop->render(1);
  EXPECT_TRUE(near(plain.pixel(41, 41), kRed));  // no look: square corners
  setViewLook(*card, look);
  EXPECT_EQ(viewLook(*card), look);
  const Image img = backdrop->render(1);
#ifdef UI_TEST_PICTURES
  std::filesystem::create_directories(UI_TEST_PICTURES);
  EXPECT_TRUE(img.writePNG(std::string(UI_TEST_PICTURES) + "/view-look.png"));
#endif
  EXPECT_TRUE(near(img.pixel(100, 55), kRed));              // content inside
  EXPECT_TRUE(near(img.pixel(100, 90), {1, 1, 1, 1}));      // background under no content
  EXPECT_TRUE(near(img.pixel(41, 100), kBlue, 0.3));        // border, inside the bounds
  EXPECT_FALSE(near(img.pixel(42, 42), kRed, 0.3));         // the rounded corner clips the content
  EXPECT_LT(img.pixel(100, 124).red, kGrey.red - 0.1);      // shadow under the card
  EXPECT_TRUE(near(img.pixel(100, 20), kGrey));             // none above it (offset down)
}

TEST_F(ViewLookTest, AlphaCoversTheWholeCardAndTheDefaultLookRemovesIt) {
  look.alpha = 0.5;
  look.shadowColor = {};
  setViewLook(*card, look);
  const Image img = backdrop->render(1);
  EXPECT_TRUE(near(img.pixel(100, 90), {0.75, 0.75, 0.75, 1}));  // white over grey at half
  EXPECT_TRUE(near(img.pixel(100, 55), {0.75, 0.25, 0.25, 1}));  // content faded too
  setViewLook(*card, {});
  EXPECT_EQ(viewLook(*card), ViewLook{});
  EXPECT_TRUE(near(backdrop->render(1).pixel(100, 90), kGrey));
}

}  // namespace
}  // namespace ostrel::ui
