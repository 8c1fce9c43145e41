/*
 * Checks text measuring, font choice, colours, symbols, blurring and drawing against relations
 * that must hold, such as a longer text being wider, so that few results are tied to exact
 * numbers. Two of the tests depend on state that outlives a single call: the count of text
 * layouts, read before and after a measurement, and the interface language, which is set back at
 * the end. One test starts this same binary again and compares its printed measurement with its
 * own. The blur is held to a slow reference written here, and a sample view is rendered at two
 * scales, saved as pictures and probed at two pixels.
 */
#include "platform/ui/Graphics.h"

#include <gtest/gtest.h>

#include <array>
#include <QImage>
#include <random>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/ui/Application.h"
#include "platform/ui/Internal.h"
#include "platform/ui/Testing.h"
#include "platform/ui/View.h"

namespace ostrel::ui {
namespace {

// Long enough to wrap at 200 and narrower, which the wrapping tests need. The second run measures
// this same constant, so both processes compare the same text.
const char* const kSample = "Volume keys control the interface";

// Makes the picture directory if it is missing, so a caller can save to the returned path at once.
// An existing directory is no error.
std::string picture(const std::string& name) {
  std::filesystem::create_directories(UI_TEST_PICTURES);
  return std::string(UI_TEST_PICTURES) + "/" + name;
}

class GraphicsTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the shared application exists before anything is measured or
  // drawn.
  void SetUp() override { Application::shared(); }
};

TEST_F(GraphicsTest, InterIsLoadedFromItsInstalledFile) {
  EXPECT_TRUE(interfaceFontLoaded());
}

TEST_F(GraphicsTest, WidthGrowsWithLengthAndFontSize) {
  const Font small = Font::system(11), large = Font::system(20);
  EXPECT_EQ(textWidth("", small), 0);
  EXPECT_LT(textWidth("Vol", small), textWidth("Volume", small));
  EXPECT_LT(textWidth("Volume", small), textWidth("Volume keys", small));
  EXPECT_LT(textWidth("Volume", small), textWidth("Volume", large));
  EXPECT_LT(textWidth("Volume", Font::system(13)), textWidth("Volume", Font::system(13, FontWeight::Bold)));
}

// A text measured again is answered without laying it out again, with the
// same answer; any difference in the text, font or wrapping measures anew.
TEST_F(GraphicsTest, MeasuringTheSameTextAgainLaysNothingOut) {
  const Font font = Font::system(13);
  // The process id makes the text differ from one run to the next.
  const std::string text = "Output · Studio Monitors (USB) " + std::to_string(::getpid());
  const double width = textWidth(text, font);
  const double height = wrappedTextHeight(text, font, 60, 2, 3);
  // Read after the first two measurements, which may lay text out, so the loop below counts only
  // repeats.
  const std::uint64_t before = testing::textLayoutsMeasured();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(textWidth(text, font), width);
    EXPECT_EQ(wrappedTextHeight(text, font, 60, 2, 3), height);
  }
  EXPECT_EQ(testing::textLayoutsMeasured(), before);

  struct Case {
    const char* what;
    std::string text;
    // Each case changes one thing from the text and font measured above. The combination must be
    // new to this process: one measured earlier would be answered without a layout, and the count
    // would not rise by one.
    Font font;
  } const widthCases[] = {
      {"other text", text + "!", font},
      {"other size", text, Font::system(14)},
      {"other weight", text, Font::system(13, FontWeight::Bold)},
      {"monospaced digits", text, Font{13, FontWeight::Regular, true}},
  };
  for (const Case& c : widthCases) {
    const std::uint64_t at = testing::textLayoutsMeasured();
    // The width is dropped on purpose, as only the rise of the counter matters here.
    textWidth(c.text, c.font);
    EXPECT_EQ(testing::textLayoutsMeasured(), at + 1) << c.what;
  }
  EXPECT_LT(width, textWidth(text + " and more", font));
  struct Wrap {
    const char* what;
    double width, spacing;
    int lines;
  } const wrapCases[] = {
      {"other width", 61, 2, 3}, {"other spacing", 60, 3, 3}, {"other cap", 60, 2, 2}};
  // The base is width 60, spacing 2 and cap 3, and each case differs from it in one value. An
  // answer kept without regard to that value would leave the counter still.
  for (const Wrap& c : wrapCases) {
    const std::uint64_t at = testing::textLayoutsMeasured();
    wrappedTextHeight(text, font, c.width, c.spacing, c.lines);
    EXPECT_EQ(testing::textLayoutsMeasured(), at + 1) << c.what;
  }
}

TEST_F(GraphicsTest, WrappedHeightGrowsInWholeLinesForNarrowerWidths) {
  const Font font = Font::system(13);
  const double line = lineHeight(font);
  const double oneLine = wrappedTextHeight(kSample, font, 1000);
  EXPECT_DOUBLE_EQ(oneLine, line);
  double previous = oneLine;
  // The first comparison is with the single line, so 200 must already wrap. Each narrower width
  // must then add at least one whole line.
  for (double width : {200.0, 100.0, 50.0}) {
    const double h = wrappedTextHeight(kSample, font, width);
    const double lines = h / line;
    EXPECT_DOUBLE_EQ(lines, std::round(lines)) << "width " << width;
    EXPECT_GT(h, previous) << "width " << width;
    previous = h;
  }
  // Line spacing goes between lines only; a line cap stops the growth.
  const double two = wrappedTextHeight(kSample, font, 200);
  // Dividing the height by the line height gives the number of lines, here measured without
  // spacing. With two lines the spacing adds 4 once, with three it adds 8.
  EXPECT_DOUBLE_EQ(wrappedTextHeight(kSample, font, 200, 4), two + 4 * (two / line - 1));
  // With no spacing, a capped text is exactly two line heights tall, though width 80 would need
  // more lines.
  EXPECT_DOUBLE_EQ(wrappedTextHeight(kSample, font, 80, 0, 2), 2 * line);
}

TEST_F(GraphicsTest, WrappedHeightCountsLineBreaks) {
  const Font font = Font::system(13);
  // At width 1000 neither part wraps, so the second line can come only from the newline.
  EXPECT_DOUBLE_EQ(wrappedTextHeight("Target 48 kHz\nOutputs 1-2", font, 1000), 2 * lineHeight(font));
}

// Han text falls back to a CJK face whose lines stand taller than the
// interface font's: the measured height must hold every line as drawn.
TEST_F(GraphicsTest, WrappedHeightHoldsLinesSetInATallerFallbackFont) {
  const Font font = Font::system(11.5);
  const std::string text = "48 kHz · 256 サンプル · 出力 1-2";
  const double drawn = wrappedTextSize(text, font, 292).height;
  // Without a taller fallback face the checks below would pass without testing anything, so the
  // test is skipped.
  if (drawn <= lineHeight(font)) GTEST_SKIP() << "no taller CJK fallback font installed";
  EXPECT_GE(wrappedTextHeight(text, font, 292), drawn);
  // At width 60 the text wraps, so the extra height must be allowed for on several lines and not
  // just once.
  EXPECT_GE(wrappedTextHeight(text, font, 60), wrappedTextSize(text, font, 60).height);
}

// Han characters take the interface language's shapes, not the first CJK
// face fontconfig happens to offer.
TEST_F(GraphicsTest, HanTextTakesTheInterfaceLanguagesFace) {
  // Japanese comes again at the end to show that switching back works: a face remembered from an
  // earlier language would fail there.
  const struct {
    const char* language;
    const char* family;
  } cases[] = {{"ja", "Noto Sans CJK JP"}, {"zh-Hans", "Noto Sans CJK SC"}, {"ko", "Noto Sans CJK KR"}, {"ja", "Noto Sans CJK JP"}};
  if (!testing::fontFamilyInstalled("Noto Sans CJK SC")) GTEST_SKIP() << "no CJK fonts installed";
  const Font font = Font::system(13);
  const double latinWidth = textWidth("Output 1-2", font);
  for (const auto& c : cases) {
    if (!testing::fontFamilyInstalled(c.family)) continue;
    setInterfaceLanguage(c.language);
    // The code points stay the same for each language, so only the language setting can change the
    // face. Latin text must keep its width meanwhile.
    EXPECT_EQ(testing::familyDrawing("\u6C49\u5B57", font), c.family) << c.language;
    EXPECT_EQ(textWidth("Output 1-2", font), latinWidth) << c.language;
  }
  // The language outlasts this test, so it is put back for those that run after it in the same
  // process.
  setInterfaceLanguage("en");
}

// Prints a measurement for the parent test when asked to (a second run).
TEST_F(GraphicsTest, PrintsAMeasurementForASecondRun) {
  if (!std::getenv("CORVALE_UI_MEASURE")) GTEST_SKIP() << "only as a second run";
  // The format must match the one in the next test character for character, because that test
  // searches for the whole string.
  std::printf("width=%.6f height=%.6f\n", textWidth(kSample, Font::system(13)),
              wrappedTextHeight(kSample, Font::system(13), 90, 2));
}

TEST_F(GraphicsTest, TheSameStringMeasuresTheSameInTwoRuns) {
  char here[64];
  std::snprintf(here, sizeof here, "width=%.6f height=%.6f", textWidth(kSample, Font::system(13)),
                wrappedTextHeight(kSample, Font::system(13), 90, 2));
  // The link is resolved here because inside the command /proc/self/exe would name the shell's
  // process, not this test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter keeps the second run to the printing test. Without it the child would reach this
  // test too and start yet another child. The variable set in front is what stops the printing
  // test from skipping itself.
  const std::string command = "CORVALE_UI_MEASURE=1 '" + self +
                              "' --gtest_filter=GraphicsTest.PrintsAMeasurementForASecondRun 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  ::pclose(pipe);
  // Searched for rather than compared whole, since the test framework prints its own lines around
  // the measurement.
  EXPECT_NE(output.find(here), std::string::npos) << "here: " << here << "\nthere: " << output;
}

TEST_F(GraphicsTest, RightToLeftFollowsTheFirstStrongCharacter) {
  EXPECT_FALSE(isRightToLeft("Volume"));
  EXPECT_TRUE(isRightToLeft("\xd8\xb5\xd9\x88\xd8\xaa"));  // Arabic "sound"
  // Digits have no strong direction, so a text of digits alone counts as left to right.
  EXPECT_FALSE(isRightToLeft("123"));
}

TEST_F(GraphicsTest, SemanticColorsDifferBetweenLightAndDark) {
  for (auto name : {SemanticColor::Label, SemanticColor::SecondaryLabel, SemanticColor::TertiaryLabel,
                    SemanticColor::DisabledText, SemanticColor::Separator, SemanticColor::Accent,
                    SemanticColor::Orange, SemanticColor::Green}) {
    EXPECT_NE(semanticColor(name, Appearance::Light), semanticColor(name, Appearance::Dark));
  }
  // Labels are dark on light and light on dark.
  EXPECT_LT(semanticColor(SemanticColor::Label, Appearance::Light).red, 0.5);
  EXPECT_GT(semanticColor(SemanticColor::Label, Appearance::Dark).red, 0.5);
}

// Counts the pixels more than half opaque, a rough measure of how much a symbol draws. Different
// counts prove two pictures differ, but equal counts would not prove them the same.
int opaquePixels(const Image& image) {
  int n = 0;
  for (int y = 0; y < image.pixelHeight(); ++y) {
    for (int x = 0; x < image.pixelWidth(); ++x) n += image.pixel(x, y).alpha > 0.5;
  }
  return n;
}

TEST_F(GraphicsTest, SymbolsComeFromTheIconThemeAndUnknownNamesFallBack) {
  for (const char* name : {"chevron.left", "chevron.right", "speaker.slash.fill", "checkmark.circle.fill",
                           "xmark.circle.fill", "clock.fill", "checkmark", "xmark"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(hasSymbol(name));
    const Image image = symbolImage(name, 16);
    EXPECT_TRUE(image.isTemplate());
    EXPECT_GT(opaquePixels(image), 10);
  }
  EXPECT_FALSE(hasSymbol("no.such.symbol"));
  const Image fallback = symbolImage("no.such.symbol", 16);
  EXPECT_FALSE(fallback.isNull());
  EXPECT_GT(opaquePixels(fallback), 10);
  // Shows that a known name gets a picture of its own and not the fallback, which would also pass
  // the checks in the loop.
  EXPECT_NE(opaquePixels(symbolImage("chevron.left", 16)), opaquePixels(fallback));
}

// Draws one of everything the drawing context offers, for a person to look at.
class Sampler : public View {
 public:
  Sampler() : View(Rect{0, 0, 220, 120}) {}

 protected:
  void draw(Graphics& g) override {
    g.fillRoundedRect(bounds().inset(1, 1), 10, g.color(SemanticColor::WindowBackground));
    g.strokeRoundedRect(bounds().inset(1, 1), 10, g.color(SemanticColor::Separator), 1);
    // The drawing test probes this arc at fixed pixels, so its centre, radius and angles must
    // change together with those. Centre x 40 plus radius 24 gives the probe at (64, 40).
    g.strokeArc({40, 40}, 24, -90, 180, true, g.color(SemanticColor::Accent), 5, LineCap::Round);
    g.line({80, 20}, {200, 20}, g.color(SemanticColor::Orange), 3, LineCap::Round);
    Path p;
    p.moveTo({80, 60});
    p.lineTo({110, 35});
    p.lineTo({140, 60});
    p.close();
    g.fillPath(p, g.color(SemanticColor::Green));
    // The lowered alpha is meant for the ellipse alone. Without the save and restore, the text and
    // image after it would be drawn fainter too.
    g.save();
    g.setAlpha(0.4);
    g.fillEllipse({150, 32, 30, 30}, g.color(SemanticColor::Label));
    g.restore();
    g.drawText("Corvale 42%", Point{12, 80}, Font::system(15, FontWeight::Semibold),
               g.color(SemanticColor::Label));
    g.drawImage(symbolImage("speaker.wave.2.fill", 18), {180, 80, 20, 20});
  }
};

// Three box passes, one line at a time, pixels beyond a line's ends
// transparent: the shadows' blur as first written, to hold the fast one to.
QImage boxBlurredLineByLine(const QImage& source, int r) {
  // Premultiplied colours can be averaged directly, as clear pixels then add no colour. Writing to
  // this image later leaves the caller's source untouched.
  QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = img.width(), h = img.height();
  auto pass = [&](bool horizontal) {
    // One routine serves both directions: n is the length of a line and lines is how many there
    // are, with rows and columns swapped for the vertical pass.
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
      auto px = [&](int i) -> QRgb& {
        return reinterpret_cast<QRgb*>(img.scanLine(horizontal ? l : i))[horizontal ? i : l];
      };
      // The pass writes its results in place, so it sums from a copy. Otherwise pixels already
      // blurred would enter the windows of those after them.
      std::vector<QRgb> line;
      for (int i = 0; i < n; ++i) line.push_back(px(i));
      int sum[4] = {0, 0, 0, 0};
      auto add = [&](int i, int sign) {
        // Positions outside the line add nothing, yet the divisor stays the full window, so edges
        // fade as if clear pixels lay beyond them.
        if (i < 0 || i >= n) return;
        const QRgb v = line[static_cast<std::size_t>(i)];
        sum[0] += sign * qAlpha(v), sum[1] += sign * qRed(v), sum[2] += sign * qGreen(v), sum[3] += sign * qBlue(v);
      };
      for (int i = -r; i <= r; ++i) add(i, 1);
      for (int i = 0; i < n; ++i) {
        const int count = 2 * r + 1;
        // The sums hold alpha first, while qRgba takes it last. The division drops the remainder,
        // and the fast blur must do likewise to match to the bit. With r 1 and values 30, 60, 90
        // the sums are 90, 180 and 150, giving 30, 60 and 50.
        px(i) = qRgba(sum[1] / count, sum[2] / count, sum[3] / count, sum[0] / count);
        // Slides the window one step: the pixel leaving on the left is taken off and the one
        // entering on the right is added, so the cost per pixel does not grow with the radius.
        add(i - r, -1);
        add(i + r + 1, 1);
      }
    }
  };
  // A radius of zero skips all passes and returns the converted picture unblurred.
  for (int k = 0; k < 3 && r > 0; ++k) {
    pass(true);
    pass(false);
  }
  return img;
}

TEST_F(GraphicsTest, BlurMatchesThreeBoxPassesLineByLineToTheBit) {
  // A fixed seed repeats the same random sequence in each run, so a failure can be reproduced.
  std::mt19937 random(7);
  const struct {
    int width, height;
    double radius;
  } cases[] = {{1, 1, 4}, {3, 40, 9}, {40, 3, 9}, {17, 23, 1}, {64, 48, 2}, {64, 48, 16.2}, {120, 90, 36}, {5, 5, 0.4}};
  for (const auto& c : cases) {
    QImage source(c.width, c.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Premultiplied: no colour above its alpha; some fully clear, some opaque.
        const int a = static_cast<int>(random() % 4 == 0 ? 0 : random() % 3 == 0 ? 255 : random() % 256);
        // Picks a channel from 0 to the alpha inclusive, which keeps the pixel valid as
        // premultiplied.
        auto part = [&] { return a == 0 ? 0 : static_cast<int>(random() % static_cast<unsigned>(a + 1)); };
        source.setPixel(x, y, qRgba(part(), part(), part(), a));
      }
    }
    const int r = static_cast<int>(std::lround(c.radius / 2));
    const QImage fast = blurred(source, c.radius);
    const QImage reference = boxBlurredLineByLine(source, r);
    ASSERT_EQ(fast.size(), reference.size()) << c.width << "x" << c.height;
    EXPECT_TRUE(fast == reference) << c.width << "x" << c.height << " radius " << c.radius;
  }
}

TEST_F(GraphicsTest, DrawsShapesTextAndImagesAtOneAndTwoTimes) {
  Sampler view;
  const Image one = view.render(1), two = view.render(2);
  EXPECT_EQ(one.pixelWidth(), 220);
  EXPECT_EQ(two.pixelWidth(), 440);
  // The size stays in view units, so doubling the scale doubles the pixels but not this.
  EXPECT_EQ(two.size(), (Size{220, 120}));
  ASSERT_TRUE(one.savePng(picture("graphics@1x.png")));
  ASSERT_TRUE(two.savePng(picture("graphics@2x.png")));
  // The arc starts at the top of its circle (-90 degrees) and runs clockwise
  // to the left side (180): the right side is drawn, the top left is not.
  const Color accent = semanticColor(SemanticColor::Accent, Appearance::Light);
  // Read from the picture at scale one, where pixels and view units coincide. The second point is
  // 17 left of and 17 above the centre, about 24 away, so it lies on the circle but in the quarter
  // the arc leaves out.
  const Color right = one.pixel(64, 40), topLeft = one.pixel(23, 23);
  EXPECT_NEAR(right.blue, accent.blue, 0.1);
  EXPECT_NEAR(right.red, accent.red, 0.1);
  EXPECT_GT(topLeft.red, 0.8);
}

}  // namespace
}  // namespace ostrel::ui
