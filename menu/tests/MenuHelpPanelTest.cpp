#include "menu/MenuHelpPanel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "menu/tests/MenuTestSupport.h"
#include "platform/ui/Application.h"

namespace ostrel::menu {
namespace {

std::string picture(const std::string& name) {
  std::filesystem::create_directories(MENU_TEST_PICTURES);
  return std::string(MENU_TEST_PICTURES) + "/" + name;
}

const std::string kMonoHelp = "Fold stereo to a peak-safe mono signal for phase and compatibility checks.";

class MenuHelpPanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  CorvaleMenuHelpPanel panel;
};

TEST_F(MenuHelpPanelTest, TheCardIs32WiderAnd28TallerThanItsText) {
  const ui::Size size = panel.updateHelpText(kMonoHelp, 300);
  EXPECT_DOUBLE_EQ(size.width, 300);
  const ui::Rect label = panel.helpLabel().frame();
  EXPECT_DOUBLE_EQ(label.x, 16);
  EXPECT_DOUBLE_EQ(label.y, 14);
  EXPECT_DOUBLE_EQ(label.width, 268);
  EXPECT_DOUBLE_EQ(size.height, label.height + 28);
  // The text wraps at the card width minus 36, lines 1.5 apart.
  const ui::Font font = CorvaleMenuHelpLabel::font();
  EXPECT_DOUBLE_EQ(label.height, std::ceil(ui::wrappedTextHeight(kMonoHelp, font, 264, 1.5)));
  EXPECT_GT(label.height, 2 * ui::lineHeight(font));  // wrapped
  panel.setFrame({100, 100, size.width, size.height}, 1080);
  panel.render(2).savePng(picture("help-card@2x.png"));
}

TEST_F(MenuHelpPanelTest, NarrowEmptyAndHugeTexts) {
  // A preferred width of 100 makes a 160 card with 128 for the text.
  const ui::Size narrow = panel.updateHelpText("Hi", 100);
  EXPECT_DOUBLE_EQ(narrow.width, 160);
  EXPECT_DOUBLE_EQ(panel.helpLabel().frame().width, 128);
  // One line at least, also for no text.
  const ui::Size empty = panel.updateHelpText("", 320);
  EXPECT_DOUBLE_EQ(empty.height, std::ceil(ui::lineHeight(CorvaleMenuHelpLabel::font()) + 1.5) + 28);
  // Non-finite widths count as the smallest card.
  EXPECT_DOUBLE_EQ(panel.updateHelpText("Hi", NAN).width, 160);
  // 5,000 characters: laid out, very tall, no trouble.
  std::string huge;
  while (huge.size() < 5000) huge += "Peak-safe mono folding. ";
  huge.resize(5000);
  const ui::Size big = panel.updateHelpText(huge, 320);
  EXPECT_GT(big.height, 1000);
  EXPECT_DOUBLE_EQ(big.width, 320);
}

TEST_F(MenuHelpPanelTest, InARightToLeftLanguageTheTextIsRightAligned) {
  testing::LocalizedBundle bundle;
  const std::string arabic = "يطوي الصوت المجسم إلى إشارة أحادية آمنة من الذروة لفحوص الطور والتوافق.";
  // Ink in the left and right quarters of the text column on the first line.
  const auto ink = [&](const std::string& text) {
    const ui::Size size = panel.updateHelpText(text, 320);
    panel.setFrame({100, 100, size.width, size.height}, 1080);
    const ui::Image image = panel.render(1);
    std::pair<int, int> out{0, 0};
    for (int y = 14; y < 14 + 18; ++y) {
      for (int x = 16; x < 16 + 60; ++x) out.first += image.pixel(x, y).red > 0.6;
      for (int x = 320 - 16 - 60; x < 320 - 16; ++x) out.second += image.pixel(x, y).red > 0.6;
    }
    return std::make_pair(out, image);
  };
  // A short text: in English it starts at the left.
  auto [english, englishImage] = ink("Short help.");
  EXPECT_GT(english.first, 0);
  EXPECT_EQ(english.second, 0);
  bundle.setLanguage("ar");
  auto [rtl, rtlImage] = ink("قصير.");
  rtlImage.savePng(picture("help-card-short-arabic.png"));
  EXPECT_TRUE(panel.helpLabel().rightToLeft());
  EXPECT_EQ(rtl.first, 0);
  EXPECT_GT(rtl.second, 0);
  auto [wrapped, wrappedImage] = ink(arabic);
  wrappedImage.savePng(picture("help-card-arabic.png"));
  EXPECT_GT(wrapped.second, 0);
}

// Widths in pixels of the runs of inked columns of the first line of `image`, left to right.
std::vector<int> firstLineInkRuns(const ui::Image& image, double lineHeight) {
  std::vector<int> runs;
  int run = 0;
  const int rows = std::min(image.pixelHeight(), static_cast<int>(lineHeight * image.pixelHeight() / image.size().height));
  for (int x = 0; x < image.pixelWidth(); ++x) {
    bool ink = false;
    for (int y = 0; y < rows && !ink; ++y) ink = image.pixel(x, y).alpha > 0.1;
    if (ink) {
      ++run;
    } else if (run) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (run) runs.push_back(run);
  return runs;
}

// The fonts' "⌃" is a caret as narrow as "^": a help card's sentence draws the
// control sign as the shortcut column does, about as wide as the option sign.
TEST_F(MenuHelpPanelTest, TheControlSignIsDrawnAsWideAsTheOptionSign) {
  testing::LocalizedBundle bundle;
  const struct {
    const char* language;
    const char* text;
    std::size_t runs;
    bool rightToLeft;  // the signs stand in the line from right to left
  } cases[] = {{"en", "⌃⌥⌘E", 4, false},
               {"ar", "⌃⌥⌘E", 4, true},
               {"en", "⌃⌥⌘ + B", 5, false},
               // Kept left to right inside right-to-left text, as the Arabic tables write it.
               {"ar", "\u2066⌃⌥⌘ + B\u2069", 5, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.language) + " " + k.text);
    bundle.setLanguage(k.language);
    const ui::Size size = panel.updateHelpText(k.text, 160);
    panel.setFrame({100, 100, size.width, size.height}, 1080);
    const ui::Image drawn = panel.helpLabel().render(2);
    drawn.savePng(picture(std::string("help-card-control-sign-") + k.language + "-" + std::to_string(k.runs) + "@2x.png"));
    std::vector<int> runs = firstLineInkRuns(drawn, ui::lineHeight(CorvaleMenuHelpLabel::font()));
    if (k.rightToLeft) std::reverse(runs.begin(), runs.end());
    ASSERT_EQ(runs.size(), k.runs) << "each sign apart";
    EXPECT_GE(runs[0], 0.8 * runs[1]) << runs[0] << " against " << runs[1];
    EXPECT_LE(runs[0], 1.2 * runs[1]) << runs[0] << " against " << runs[1];
  }
  // The whole card of a target row's help, to look at.
  bundle.setLanguage("en");
  const ui::Size size = panel.updateHelpText("Switch to Studio 8 from any app with ⌃⌥⌘E.", 300);
  panel.setFrame({100, 100, size.width, size.height}, 1080);
  panel.render(2).savePng(picture("help-card-shortcut@2x.png"));
}

}  // namespace
}  // namespace ostrel::menu
