/*
 * Checks the status card's layout, texts, indicator and click handling by calling updateWithStatus
 * and reading back labels, frames, tints and the returned height. The card has texts and a frame
 * before its first update; from then on a call carries status, interface and details, then active,
 * pending and an optional muted flag. Expected frames are top-left based, and heights follow 68
 * plus the details height, which counts as at least 18. Some tests also save a picture at scale 2
 * for viewing, which nothing here compares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/Localization.h"
#include "menu/StatusCardView.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::menu {
namespace {

// Lets the test hand the card a click with modifiers, as the window layer would.
struct TestCard : CorvaleStatusCardView {
  using CorvaleStatusCardView::mouseDown;
};

// Members are built in declaration order, so bundle_ exists before card_ and outlives it. That
// matters because the card has label texts from construction on, and tests switch the language
// through bundle_ later.
class StatusCardViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  testing::LocalizedBundle bundle_;
  TestCard card_;
};

// Reads the card before any update. The indicator is centred vertically, as 31 + 24 + 31 = 86, and
// the backdrop is inset evenly: 8 + 344 + 8 = 360 across and 5 + 76 + 5 = 86 down.
TEST_F(StatusCardViewTest, StartsPendingAt86) {
  EXPECT_EQ(card_.frame(), (ui::Rect{0, 0, 360, 86}));
  EXPECT_EQ(card_.indicatorSymbolName(), "clock.fill");
  EXPECT_EQ(card_.statusLabel().text(), "Status: Starting …");
  EXPECT_EQ(card_.interfaceLabel().text(), "Interface: -");
  // Bottom-left (52, 54, 292, 20) on an 86 pt card.
  EXPECT_EQ(card_.statusLabel().frame(), (ui::Rect{52, 12, 292, 20}));
  EXPECT_EQ(card_.indicatorViewForTesting().frame(), (ui::Rect{18, 31, 24, 24}));
  EXPECT_EQ(card_.statusCardBackdropRect(), (ui::Rect{8, 5, 344, 76}));
}

// One line of details and no details give the same 86, because the details height never counts as
// less than 18 and 18 + 68 = 86. Taller text grows the card by the rounded-up text height.
TEST_F(StatusCardViewTest, HeightFollowsTheDetailsLines) {
  EXPECT_EQ(card_.updateWithStatus("Active", "Studio 8", "Target 48 kHz", true, false), 86);
  EXPECT_EQ(card_.updateWithStatus("Active", "Studio 8", "", true, false), 86);
  const std::string three = "Audio is held safely. Restart the Mac to restore audio. Audio is held "
                            "safely. Restart the Mac to restore audio. Once more for a third line.";
  // The measuring font has to match the details label's, monospaced digits included, and 292 is
  // the label's width. With another font or width the text could wrap elsewhere and the exact
  // height comparison would fail.
  ui::Font font = ui::Font::system(11.5);
  font.monospacedDigits = true;
  const double h = ui::wrappedTextHeight(three, font, 292);
  // Guards the premise: if the sample wrapped to two lines, the height checks below would no
  // longer cover three.
  ASSERT_GT(h, 2.5 * ui::lineHeight(font)) << "the text must wrap to three lines";
  const double height = card_.updateWithStatus("Active", "Studio 8", three, true, false);
  EXPECT_EQ(height, std::ceil(h) + 68);
  EXPECT_GT(height, 86);
  EXPECT_EQ(card_.frame().height, height);
  EXPECT_EQ(card_.detailsLabel().frame().height, std::ceil(h));
  card_.render(2).savePng(testing::picturePath("status-card-three-lines@2x.png"));
}

TEST_F(StatusCardViewTest, TheTechnicalLineTakesTwoLines) {
  ui::Font font = ui::Font::system(11.5);
  font.monospacedDigits = true;
  const double height = card_.updateWithStatus("Active", "Studio 8", "Target 48 kHz\nOutputs 1-2", true, false);
  // The newline alone makes the second line here. The two line heights are added before rounding
  // up once, since rounding them separately could give a point more.
  EXPECT_EQ(height, std::max(18.0, std::ceil(2 * ui::lineHeight(font))) + 68);
}

// Pending is decided first, then active, and muted counts only for a card that is active and not
// pending. The calls run on one card, so they also show that symbol, tint and size are replaced on
// a change of state.
TEST_F(StatusCardViewTest, IndicatorByState) {
  const auto dark = ui::Appearance::Light;
  card_.updateWithStatus("Starting …", "Studio 8", "x", true, true, true);
  EXPECT_EQ(card_.indicatorSymbolName(), "clock.fill");  // muted ignored while pending
  EXPECT_EQ(card_.indicatorTint(dark), ui::semanticColor(ui::SemanticColor::Orange, dark));
  EXPECT_EQ(card_.statusCardStrokeColor(dark), ui::semanticColor(ui::SemanticColor::Orange, dark).withAlpha(0.55));
  EXPECT_EQ(card_.indicatorViewForTesting().frame().width, 24);
  card_.render(2).savePng(testing::picturePath("status-card-pending@2x.png"));

  // The muted symbol is larger but keeps its centre: 16 + 14 and 18 + 12 both give x = 30, and 29
  // + 14 and 31 + 12 both give y = 43.
  card_.updateWithStatus("Active · Muted", "Studio 8", "Target 48 kHz", true, false, true);
  EXPECT_EQ(card_.indicatorSymbolName(), "speaker.slash.fill");
  // Bottom-left (16, 29, 28, 28) on an 86 pt card.
  EXPECT_EQ(card_.indicatorViewForTesting().frame(), (ui::Rect{16, 29, 28, 28}));
  EXPECT_EQ(card_.indicatorTint(dark), ui::semanticColor(ui::SemanticColor::SecondaryLabel, dark));
  EXPECT_EQ(card_.statusCardStrokeColor(dark), ui::semanticColor(ui::SemanticColor::Separator, dark).withAlpha(0.75));
  card_.render(2).savePng(testing::picturePath("status-card-muted@2x.png"));

  card_.updateWithStatus("Active", "Studio 8", "Target 48 kHz\nOutputs 1-2", true, false);
  EXPECT_EQ(card_.indicatorSymbolName(), "checkmark.circle.fill");
  EXPECT_EQ(card_.indicatorTint(dark), ui::semanticColor(ui::SemanticColor::Green, dark));
  card_.render(2).savePng(testing::picturePath("status-card-active@2x.png"));

  // An empty interface name shows as a dash, the same text as before the first update.
  card_.updateWithStatus("Volume control off", "", "x", false, false, true);
  EXPECT_EQ(card_.indicatorSymbolName(), "xmark.circle.fill");
  EXPECT_EQ(card_.interfaceLabel().text(), "Interface: -");
  EXPECT_EQ(card_.indicatorViewForTesting().frame().width, 24);  // muted only while active
}

// Percent sequences and the control byte must come through unchanged, so the values may be
// inserted into the localized texts but never used as a format themselves.
TEST_F(StatusCardViewTest, TextsAreShownNeverFormatted) {
  card_.updateWithStatus("%@ %n", "%s\x01", "%@", true, false);
  EXPECT_EQ(card_.statusLabel().text(), "Status: %@ %n");
  EXPECT_EQ(card_.interfaceLabel().text(), "Interface: %s\x01");
  EXPECT_EQ(card_.detailsLabel().text(), "%@");
  // A run of 1000 letters has no space to break at. The card must still grow in height and keep
  // its width of 360.
  const std::string long1000(1000, 'W');
  card_.updateWithStatus(long1000, long1000, long1000, true, false);
  EXPECT_GT(card_.frame().height, 86);
  EXPECT_EQ(card_.frame().width, 360);
}

// Japanese lines fall back to a CJK face taller than the interface font: the
// details label and the card must still hold every line as laid out.
TEST_F(StatusCardViewTest, TheDetailsLinesFitTheCardInEveryScript) {
  ui::Font font = ui::Font::system(11.5);
  font.monospacedDigits = true;
  const struct {
    const char* language;
    const char* first;
    const char* second;
  } cases[] = {{"ja", "ターゲット 48 kHz", "出力 1-2"}, {"de", "Ziel 48 kHz", "Ausgänge 1-2"}};
  for (const auto& c : cases) {
    bundle_.setLanguage(c.language);
    card_.updateWithStatus("Active", "Studio 8", std::string(c.first) + "\n" + c.second, true, false);
    // The lines are measured one by one and added, since a fallback face can make their heights
    // differ. A multiple of the interface font's line height would come out too small for
    // Japanese.
    const double laidOut = ui::wrappedTextSize(c.first, font, 292).height + ui::wrappedTextSize(c.second, font, 292).height;
    const ui::Rect details = card_.detailsLabel().frame();
    EXPECT_GE(details.height, laidOut) << c.language;
    EXPECT_GE(details.y, card_.statusCardBackdropRect().y) << c.language;
    card_.render(2).savePng(testing::picturePath(std::string("status-card-two-lines-") + c.language + "@2x.png"));
  }
}

// The location stays at (100, 40) throughout, so the Command modifier and the presence of a
// handler alone decide whether runs goes up.
TEST_F(StatusCardViewTest, OnlyCommandClickRunsTheHandler) {
  ui::testing::click(card_, {100, 40});  // no handler: nothing
  int runs = 0;
  card_.setCommandClickHandler([&] { ++runs; });
  ui::testing::click(card_, {100, 40});
  EXPECT_EQ(runs, 0);
  ui::MouseEvent event;
  event.location = {100, 40};
  event.modifiers = ui::kModifierCommand;
  card_.mouseDown(event);
  EXPECT_EQ(runs, 1);
  // An empty std::function removes the handler. Calling an empty one throws, so the card has to
  // test it before the call.
  card_.setCommandClickHandler({});
  card_.mouseDown(event);
  EXPECT_EQ(runs, 1);
  // The point lies in the label column, x from 52 to 344, yet the hit goes to the card itself, so
  // labels don't swallow clicks. x = 400 is beyond the width of 360.
  EXPECT_EQ(card_.hitTest({100, 40}), &card_);
  EXPECT_EQ(card_.hitTest({400, 40}), nullptr);
}

TEST_F(StatusCardViewTest, ArabicMirrorsIndicatorAndLabels) {
  bundle_.setLanguage("ar");
  card_.updateWithStatus("Active", "Studio 8", "Target 48 kHz", true, false);
  // Mirroring keeps the widths and swaps the margins: 360 - 18 - 24 = 318 for the indicator and
  // 360 - 52 - 292 = 16 for the label.
  EXPECT_EQ(card_.indicatorViewForTesting().frame().x, 318);
  EXPECT_EQ(card_.statusLabel().frame().x, 16);
  EXPECT_EQ(card_.statusLabel().alignment(), ui::TextAlignment::Right);
  card_.render(2).savePng(testing::picturePath("status-card-arabic@2x.png"));
}

// Each controller view updates the card with what it mostly already shows:
// that leaves the card alone, while any change after it still shows.
TEST_F(StatusCardViewTest, AnUnchangedUpdateKeepsTheCardAndAChangeAfterItShows) {
  const double height = card_.updateWithStatus("Active", "Studio 8", "Target 48 kHz", true, false);
  EXPECT_EQ(card_.updateWithStatus("Active", "Studio 8", "Target 48 kHz", true, false), height);
  const std::string threeLines = "Target 48 kHz\nOutputs 1-2\nBuffer 512";
  // The rows build on one another: each differs from the state before it in one input, so a
  // comparison that left out that input would keep the old card and fail its row. Their order
  // therefore matters. The language row repeats the pending row's arguments, which means comparing
  // arguments alone is not enough.
  const struct {
    const char* what;
    std::function<double()> update;
    std::function<bool()> shown;
  } changes[] = {
      {"status", [&] { return card_.updateWithStatus("Idle", "Studio 8", "Target 48 kHz", true, false); },
       [&] { return card_.statusLabel().text() == "Status: Idle"; }},
      {"interface", [&] { return card_.updateWithStatus("Idle", "USB", "Target 48 kHz", true, false); },
       [&] { return card_.interfaceLabel().text() == "Interface: USB"; }},
      {"details", [&] { return card_.updateWithStatus("Idle", "USB", threeLines, true, false); },
       [&] { return card_.detailsLabel().text() == threeLines && card_.frame().height > height; }},
      {"muted", [&] { return card_.updateWithStatus("Idle", "USB", threeLines, true, false, true); },
       [&] { return card_.indicatorSymbolName() == "speaker.slash.fill"; }},
      {"pending", [&] { return card_.updateWithStatus("Idle", "USB", threeLines, true, true, true); },
       [&] { return card_.indicatorSymbolName() == "clock.fill"; }},
      {"language", [&] {
         bundle_.setLanguage("ar");
         return card_.updateWithStatus("Idle", "USB", threeLines, true, true, true);
       },
       [&] { return card_.statusLabel().alignment() == ui::TextAlignment::Right; }},
  };
  for (const auto& change : changes) {
    const double shownHeight = change.update();
    EXPECT_TRUE(change.shown()) << change.what;
    EXPECT_EQ(shownHeight, card_.frame().height) << change.what;
    // And the same again keeps it.
    EXPECT_EQ(change.update(), shownHeight) << change.what;
    EXPECT_TRUE(change.shown()) << change.what;
  }
  // The card moved by its menu is laid out again at its own width.
  card_.setFrame({0, 0, 200, 40});
  // The arguments and language equal the last update's and only the frame differs, so the frame
  // has to be part of the decision to leave the card alone.
  const double relaidOut = card_.updateWithStatus("Idle", "USB", threeLines, true, true, true);
  EXPECT_EQ(card_.frame(), (ui::Rect{0, 0, kStatusCardWidth, relaidOut}));
  EXPECT_GT(relaidOut, 40);
}

}  // namespace
}  // namespace ostrel::menu
