/*
 * Draws text layers into images and judges layout by where the ink falls, so no glyph positions or
 * reference pictures are needed. The fixture renders a two-run sample after letting a test
 * configure it, and inkOf reduces the image to a bounding box for the direction and spacing tests.
 * The redraw test compares whole images before and after a change, and the last test measures
 * glyph widths by counting inked columns. Rendering is at scale 1, so pixels and layer points
 * agree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ui/Application.h"
#include "platform/ui/Layer.h"

namespace ostrel::ui {
namespace {

// Where dark ink lies in an image: min and max x and y, in pixels.
struct Ink {
  // The start values are inverted, so the first inked pixel sets all four bounds. An image without
  // ink leaves maxX at -1, which callers can test for.
  int minX = 1 << 20, maxX = -1, minY = 1 << 20, maxY = -1;
};
Ink inkOf(const Image& img) {
  Ink ink;
  for (int y = 0; y < img.pixelHeight(); ++y) {
    for (int x = 0; x < img.pixelWidth(); ++x) {
      // The red channel is enough because the samples are black on white; it would miss red ink.
      if (img.pixel(x, y).red > 0.5) continue;
      ink.minX = std::min(ink.minX, x);
      ink.maxX = std::max(ink.maxX, x);
      ink.minY = std::min(ink.minY, y);
      ink.maxY = std::max(ink.maxY, y);
    }
  }
  return ink;
}

class LayerTextTest : public ::testing::Test {
 protected:
  void SetUp() override { Application::shared(); }
  // Black runs on white in a 200 × 100 layer.
  Image render(const std::function<void(Layer&)>& configure, const std::string& name) {
    auto root = Layer::make();
    root->setFrame({0, 0, 200, 100});
    root->setBackgroundColor(Color{1, 1, 1, 1});
    auto text = Layer::make(LayerKind::Text);
    text->setFrame({0, 0, 200, 100});
    text->setAttributedText({{"Mix ", 13, FontWeight::Regular, {0, 0, 0, 1}},
                             {"Bass", 13, FontWeight::Bold, {0, 0, 0, 1}}});
    // Runs after the defaults are set and before rendering, so a test can override the frame or
    // the runs as well as add settings.
    configure(*text);
    root->addSublayer(text);
    const Image img = renderLayer(*root, {200, 100}, 1);
#ifdef UI_TEST_PICTURES
    // The picture is saved only in builds that define the folder; the tests judge the returned
    // image either way.
    std::filesystem::create_directories(UI_TEST_PICTURES);
    img.writePNG(std::string(UI_TEST_PICTURES) + "/layer-text-" + name + ".png");
#endif
    return img;
  }
};

TEST_F(LayerTextTest, BaseDirectionPlacesNaturallyAlignedText) {
  struct Case {
    const char* name;
    WritingDirection direction;
    TextAlignment alignment;
    bool onTheRight;
  };
  const Case cases[] = {
      {"natural", WritingDirection::Natural, TextAlignment::Natural, false},
      {"ltr", WritingDirection::LeftToRight, TextAlignment::Natural, false},
      {"rtl", WritingDirection::RightToLeft, TextAlignment::Natural, true},
      {"rtl-left", WritingDirection::RightToLeft, TextAlignment::Left, false},
      {"ltr-right", WritingDirection::LeftToRight, TextAlignment::Right, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ink ink = inkOf(render(
        [&](Layer& l) {
          l.setBaseWritingDirection(c.direction);
          l.setAlignment(c.alignment);
        },
        c.name));
    // Without ink the bounds below would be meaningless. A failed ASSERT leaves the whole test,
    // not just this case.
    ASSERT_GE(ink.maxX, 0);
    // The layer is 200 wide and the text shorter than half of it, so its ink must lie wholly on
    // one side of x = 100 and close to that side's edge.
    if (c.onTheRight) {
      EXPECT_GT(ink.minX, 100);
      EXPECT_GE(ink.maxX, 190);
    } else {
      EXPECT_LE(ink.minX, 4);
      EXPECT_LT(ink.maxX, 100);
    }
  }
}

TEST_F(LayerTextTest, LineSpacingAddsBetweenWrappedLinesOnly) {
  const auto wrappedAt = [&](double spacing, const std::string& name) {
    return inkOf(render(
        [&](Layer& l) {
          // A width of 40 puts the two words on two lines, giving a single gap. Spacing of 10 must
          // then lower the last ink by about 10; space added above the first line would show as a
          // changed minY.
          l.setFrame({0, 0, 40, 100});  // one word a line
          l.setWrapped(true);
          l.setLineSpacing(spacing);
        },
        name));
  };
  const Ink tight = wrappedAt(0, "spacing-0");
  const Ink loose = wrappedAt(10, "spacing-10");
  EXPECT_EQ(loose.minY, tight.minY);  // the first line stays put
  EXPECT_NEAR(loose.maxY - tight.maxY, 10, 1.5);
}

// A text layer keeps its drawn picture between frames; each change of what
// it shows must draw it again, not show the picture kept from before.
TEST(LayerTextCacheTest, EachChangeOfTheTextDrawsItAgain) {
  Application::shared();
  auto root = Layer::make();
  root->setFrame({0, 0, 200, 60});
  root->setBackgroundColor(Color{1, 1, 1, 1});
  auto text = Layer::make(LayerKind::Text);
  text->setFrame({0, 0, 200, 60});
  text->setText("Mix", Font::system(13), Color{0, 0, 0, 1});
  text->setWrapped(true);
  root->addSublayer(text);
  // The changes build on one another, and each picture is compared with the one just before, so
  // the order matters. Weight, for instance, repeats size 20 so that boldness alone differs from
  // the size step, and left alignment is visible because the text was just turned right to left.
  const struct {
    const char* name;
    std::function<void(Layer&)> change;
  } changes[] = {
      {"text", [](Layer& l) { l.setText("Max", l.font(), l.foregroundColor()); }},
      {"size", [](Layer& l) { l.setText(l.text(), Font::system(20), l.foregroundColor()); }},
      {"weight",
       [](Layer& l) { l.setText(l.text(), Font::system(20, FontWeight::Bold), l.foregroundColor()); }},
      {"colour", [](Layer& l) { l.setText(l.text(), l.font(), Color{1, 0, 0, 1}); }},
      {"direction", [](Layer& l) { l.setBaseWritingDirection(WritingDirection::RightToLeft); }},
      {"alignment", [](Layer& l) { l.setAlignment(TextAlignment::Left); }},
      {"width", [](Layer& l) { l.setBounds({0, 0, 150, 60}); }},
      {"runs", [](Layer& l) { l.setAttributedText({{"Mix", 20, FontWeight::Bold, {0, 0, 1, 1}}}); }},
  };
  Image before = renderLayer(*root, {200, 60}, 1);
  for (const auto& c : changes) {
    c.change(*text);
    const Image after = renderLayer(*root, {200, 60}, 1);
    bool differs = false;
    for (int y = 0; y < after.pixelHeight() && !differs; ++y) {
      for (int x = 0; x < after.pixelWidth() && !differs; ++x) differs = !(after.pixel(x, y) == before.pixel(x, y));
    }
    EXPECT_TRUE(differs) << c.name;
    // Moves the reference on; comparing with the first picture would let a stale image pass after
    // an earlier change had already made a difference.
    before = after;
  }
}

// The fonts' "⌃" is a caret as narrow as "^": a text layer (a key cap's
// label, a sentence) draws the control sign as wide as the option sign, after
// text in another run too.
TEST_F(LayerTextTest, TheControlSignIsDrawnAsWideAsTheOptionSign) {
  struct Case {
    const char* name;
    std::vector<TextRun> runs;
    // Counted from the end because the letters of a leading run may touch and merge, making a
    // count from the start unreliable. In the sentence, "⌃⌥⌘ + B" gives five runs: three signs,
    // the plus and the B.
    std::size_t fromTheEnd;  // ink runs from "⌃" to the end
  };
  const Case cases[] = {
      {"cap", {{"⌃⌥⌘", 14, FontWeight::Bold, {0, 0, 0, 1}}}, 3},
      {"sentence", {{"Try ", 13, FontWeight::Regular, {0, 0, 0, 1}}, {"⌃⌥⌘ + B", 13, FontWeight::Regular, {0, 0, 0, 1}}}, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Image img = render([&](Layer& l) { l.setAttributedText(k.runs); }, std::string("control-sign-") + k.name);
    // Widths of unbroken groups of inked columns, left to right. An empty column closes a group,
    // so glyphs with a gap between them are measured separately.
    std::vector<int> runs;
    int run = 0;
    for (int x = 0; x < img.pixelWidth(); ++x) {
      bool ink = false;
      for (int y = 0; y < img.pixelHeight() && !ink; ++y) ink = img.pixel(x, y).red < 0.6;
      if (ink) {
        ++run;
      } else if (run) {
        runs.push_back(run);
        run = 0;
      }
    }
    // Keeps the unsigned subtraction below from wrapping round. As fromTheEnd is at least 3, first
    // + 1 is also a valid index.
    ASSERT_GE(runs.size(), k.fromTheEnd);
    const std::size_t first = runs.size() - k.fromTheEnd;
    // The next run is the option sign. If that is 10 columns wide, the control sign must be 8 to
    // 12 wide.
    EXPECT_GE(runs[first], 0.8 * runs[first + 1]) << runs[first] << " against " << runs[first + 1];
    EXPECT_LE(runs[first], 1.2 * runs[first + 1]) << runs[first] << " against " << runs[first + 1];
  }
}

}  // namespace
}  // namespace ostrel::ui
