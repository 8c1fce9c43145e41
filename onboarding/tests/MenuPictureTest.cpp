#include <gtest/gtest.h>

#include <cstdlib>

#include "menu/Rows.h"
#include "onboarding/Types.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {
namespace {

bool near(ui::Color a, ui::Color b, double tolerance = 0.03) {
  return std::abs(a.red - b.red) < tolerance && std::abs(a.green - b.green) < tolerance &&
         std::abs(a.blue - b.blue) < tolerance && std::abs(a.alpha - b.alpha) < tolerance;
}

TEST(MenuPictureTest, MenuBarMarkDrawsTheTemplateAsADarkMarkOnlyWhereItHasInk) {
  ui::Application::shared();
  // A template: an opaque red square in the left half, nothing in the right.
  ui::Image status = ui::Image::drawn({20, 20}, 2, [](ui::Graphics& g) {
    g.fillRect({2, 2, 8, 16}, {1, 0, 0, 1});
  });
  ASSERT_FALSE(status.isNull());
  status.setTemplate(true);
  // The handler draws into an image of its own (clear where it draws nothing).
  const ui::Image img = ui::Image::drawn({40, 20}, 2, [&](ui::Graphics& g) {
    drawMenuBarMark(g, status, {10, 0, 20, 20});
  });
  const ui::Color mark = img.pixel(2 * 16, 2 * 10);
  EXPECT_TRUE(near(mark, kInk)) << mark.red << " " << mark.green << " " << mark.blue << " " << mark.alpha;
  // Where the template is clear nothing is drawn, inside the rectangle or out.
  EXPECT_LT(img.pixel(2 * 25, 2 * 10).alpha, 0.02);
  EXPECT_LT(img.pixel(2 * 5, 2 * 10).alpha, 0.02);
  // A captured image that lost its template flag still shows dark: ink at 0.9
  // over its own red.
  status.setTemplate(false);
  const ui::Image plain = ui::Image::drawn({40, 20}, 2, [&](ui::Graphics& g) {
    drawMenuBarMark(g, status, {10, 0, 20, 20});
  });
  const ui::Color expected{0.1 + 0.9 * kInk.red, 0.9 * kInk.green, 0.9 * kInk.blue, 1};
  EXPECT_TRUE(near(plain.pixel(2 * 16, 2 * 10), expected));
}

TEST(MenuPictureTest, MenuHighlightColorIsTheMenuRowsLightHighlightInEitherAppearance) {
  auto& app = ui::Application::shared();
  const ui::Appearance before = app.appearance();
  for (const auto appearance : {ui::Appearance::Light, ui::Appearance::Dark}) {
    app.setAppearance(appearance);
    EXPECT_EQ(menuHighlightColor(), menu::CorvaleMenuHighlightFillColor(ui::Appearance::Light));
  }
  app.setAppearance(before);
  EXPECT_NE(menuHighlightColor(), menu::CorvaleMenuHighlightFillColor(ui::Appearance::Dark));
}

}  // namespace
}  // namespace ostrel::onboarding
