/*
 * Checks the menu's action rows and submenu rows: shortcut texts, widths, layout in both reading
 * directions, highlight and drawing. A row shows the state of a menu item, so most tests change
 * the item, call a sync and then read the row's labels and frames. The second fixture opens a real
 * menu with one enabled and one disabled item, to test highlighting, clicks and how often rows are
 * redrawn. Changes there reach the screen when events are processed, so draw counts are read after
 * that step. Several tests also save pictures for viewing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/Localization.h"
#include "menu/Rows.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::menu {
namespace {

using namespace std::chrono_literals;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  // The defaults give an item without a shortcut: an empty key means none, whatever the mask says.
  std::shared_ptr<ui::MenuItem> item(const std::string& title, const std::string& key = {},
                                     std::uint32_t mask = 0) {
    auto i = std::make_shared<ui::MenuItem>(title);
    i->setKeyEquivalent(key, mask);
    return i;
  }
  testing::LocalizedBundle bundle_;
};

constexpr std::uint32_t kCtrlOptCmd = ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;

// The signs come in a fixed order, control, option, shift, command, and letters are shown in upper
// case. Space is written as its localized name, so the expected text is looked up too. An empty
// key gives no text even with modifiers, and "%" passes through as an ordinary character.
TEST_F(RowsTest, ShortcutTexts) {
  EXPECT_EQ(CorvaleMenuActionRow::shortcutTextForItem(item("V", "v", kCtrlOptCmd).get()), "⌃⌥⌘V");
  EXPECT_EQ(CorvaleMenuActionRow::shortcutTextForItem(item("S", " ", ui::kModifierCommand).get()),
            "⌘" + CRL("Space"));
  EXPECT_EQ(CorvaleMenuActionRow::shortcutTextForItem(
                item("A", "x", ui::kModifierShift | ui::kModifierCommand | ui::kModifierControl).get()),
            "⌃⇧⌘X");
  EXPECT_EQ(CorvaleMenuActionRow::shortcutTextForItem(item("No key", "", kCtrlOptCmd).get()), "");
  EXPECT_EQ(CorvaleMenuActionRow::shortcutTextForItem(nullptr), "");
  EXPECT_EQ(CorvaleMenuActionRow::shortcutTextForItem(item("pct", "%", 0).get()), "%");
}

// The width is the text width rounded up plus fixed room, 50 points for action rows and 48 for
// submenu rows, but at least 280 and 200. The 120 wide letters make sure that the text and not the
// minimum decides.
TEST_F(RowsTest, WidthRules) {
  EXPECT_EQ(CorvaleMenuActionRowWidthForTitle(""), 280);
  EXPECT_EQ(CorvaleMenuActionRowWidthForTitle("Mono"), 280);
  const std::string longTitle(120, 'W');
  EXPECT_EQ(CorvaleMenuActionRowWidthForTitle(longTitle),
            std::ceil(ui::textWidth(longTitle, ui::Font::menu())) + 50);
  EXPECT_EQ(submenuRowWidthForTitle(""), 200);
  EXPECT_EQ(submenuRowWidthForTitle(longTitle), std::ceil(ui::textWidth(longTitle, ui::Font::menu())) + 48);
}

// The columns at 280 points: check mark from 6 to 26, title from 32 to 190, shortcut from 194, 72
// wide, to 266. Mirrored, the check mark moves to 280 - 6 - 20 = 254 and the shortcut to 280 - 194
// - 72 = 14.
TEST_F(RowsTest, LayoutAt280WithAShortcutAndMirroredInArabic) {
  auto i = item("Volume", "v", kCtrlOptCmd);
  i->setState(ui::ItemState::On);
  CorvaleMenuActionRow row(i);
  EXPECT_EQ(row.frame(), (ui::Rect{0, 0, 280, 26}));
  EXPECT_EQ(row.checkLabel().frame(), (ui::Rect{6, 4, 20, 18}));
  EXPECT_EQ(row.checkLabel().text(), "✓");
  EXPECT_EQ(row.shortcutLabel().frame().x, 194);
  EXPECT_EQ(row.shortcutLabel().text(), "⌃⌥⌘V");
  EXPECT_EQ(row.titleLabel().frame().width, 158);
  EXPECT_EQ(row.titleLabel().frame().x, 32);
  row.render(2).savePng(testing::picturePath("action-row-shortcut@2x.png"));

  i->setKeyEquivalent("", 0);
  i->setState(ui::ItemState::Mixed);
  // The edits above were made to the item; the sync is what carries them into the row's labels and
  // layout.
  row.syncFromMenuItem();
  EXPECT_EQ(row.checkLabel().text(), "−");
  EXPECT_EQ(row.titleLabel().frame().width, 230);  // takes the shortcut's 72 pt

  bundle_.setLanguage("ar");
  i->setKeyEquivalent("v", kCtrlOptCmd);
  row.syncFromMenuItem();
  EXPECT_EQ(row.checkLabel().frame().x, 254);
  EXPECT_EQ(row.shortcutLabel().frame().x, 14);
  EXPECT_EQ(row.titleLabel().alignment(), ui::TextAlignment::Right);
  EXPECT_EQ(row.shortcutLabel().alignment(), ui::TextAlignment::Left);
  row.render(2).savePng(testing::picturePath("action-row-arabic@2x.png"));
}

// Widths in pixels of the runs of inked columns of `image`, left to right.
std::vector<int> inkRuns(const ui::Image& image) {
  // A column counts as inked from its first pixel with alpha above 0.1, which leaves out the
  // faintest edges. Columns blank, ink, ink, blank, ink give the runs 2 and 1.
  std::vector<int> runs;
  int run = 0;
  for (int x = 0; x < image.pixelWidth(); ++x) {
    bool ink = false;
    for (int y = 0; y < image.pixelHeight() && !ink; ++y) ink = image.pixel(x, y).alpha > 0.1;
    if (ink) {
      ++run;
    } else if (run) {
      runs.push_back(run);
      run = 0;
    }
  }
  // A run that reaches the right edge has no blank column after it to end it, so it is added here.
  if (run) runs.push_back(run);
  return runs;
}

// The fonts' "⌃" is a caret as narrow as "^"; the shortcut column draws the
// control sign about as wide as the option sign beside it, in either direction.
TEST_F(RowsTest, TheControlSignIsDrawnAsWideAsTheOptionSign) {
  // The shortcut column changes its alignment in Arabic, but the signs keep their order, so run 0
  // is the control sign and run 1 the option sign in both languages.
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    bundle_.setLanguage(language);
    CorvaleMenuActionRow row(item("Volume", "v", kCtrlOptCmd));
    ASSERT_EQ(row.shortcutLabel().text(), "⌃⌥⌘V");
    const ui::Image drawn = row.shortcutLabel().render(2);
    drawn.savePng(testing::picturePath(std::string("shortcut-signs-") + language + "@2x.png"));
    const std::vector<int> runs = inkRuns(drawn);
    // Signs that touched would merge into one run and shift the indexes, so the test stops unless
    // there are exactly four.
    ASSERT_EQ(runs.size(), 4u) << "⌃ ⌥ ⌘ V, each apart";
    // The control sign may differ from the option sign by a fifth: beside one 20 pixels wide it
    // must be 16 to 24 wide.
    EXPECT_GE(runs[0], 0.8 * runs[1]) << runs[0] << " against " << runs[1];
    EXPECT_LE(runs[0], 1.2 * runs[1]) << runs[0] << " against " << runs[1];
  }
}

// The menu syncs every row on each controller view; a sync that found nothing
// new leaves the row, and every kind of change after it still shows.
TEST_F(RowsTest, EachChangeAfterAnUnchangedSyncShows) {
  // Each case pairs one change with a check that it shows. The modifiers case keeps the key "m"
  // and the key case keeps the modifiers, so neither can pass through the other. The language case
  // leaves the item untouched: a sync that compared the item alone would miss it.
  const struct {
    const char* what;
    std::function<void(ui::MenuItem&)> change;
    std::function<bool(CorvaleMenuActionRow&)> shown;
  } changes[] = {
      {"title", [](ui::MenuItem& i) { i.setTitle("Mono (renamed)"); },
       [](CorvaleMenuActionRow& r) { return r.titleLabel().text() == "Mono (renamed)"; }},
      {"state", [](ui::MenuItem& i) { i.setState(ui::ItemState::On); },
       [](CorvaleMenuActionRow& r) { return r.checkLabel().text() == "✓"; }},
      {"key", [](ui::MenuItem& i) { i.setKeyEquivalent("n", kCtrlOptCmd); },
       [](CorvaleMenuActionRow& r) { return r.shortcutLabel().text() == "⌃⌥⌘N"; }},
      {"modifiers", [](ui::MenuItem& i) { i.setKeyEquivalent("m", ui::kModifierCommand); },
       [](CorvaleMenuActionRow& r) { return r.shortcutLabel().text() == "⌘M"; }},
      {"enabled", [](ui::MenuItem& i) { i.setEnabled(false); },
       [](CorvaleMenuActionRow& r) {
         // Compared with the disabled colour for the label's own appearance, so the check holds in
         // light and dark.
         return r.titleLabel().textColor() ==
                ui::semanticColor(ui::SemanticColor::DisabledText, r.titleLabel().appearance());
       }},
      {"language", [this](ui::MenuItem&) { bundle_.setLanguage("ar"); },
       [](CorvaleMenuActionRow& r) { return r.checkLabel().frame().x == 254; }},
  };
  for (const auto& c : changes) {
    // Undoes the language case's change, so that a row starts from the English layout wherever
    // that case stands in the table.
    bundle_.setLanguage("en");
    auto i = item("Mono", "m", kCtrlOptCmd);
    CorvaleMenuActionRow row(i);
    row.syncFromMenuItem();
    // The second sync finds nothing new; the change below must still get through after it.
    row.syncFromMenuItem();
    // The check has to fail before the change, or its success afterwards would prove nothing.
    ASSERT_FALSE(c.shown(row)) << c.what;
    c.change(*i);
    row.syncFromMenuItem();
    EXPECT_TRUE(c.shown(row)) << c.what;
  }
}

// A sync may widen a row but does not narrow it again, so the row keeps its width under the title
// "Short". adoptMenuWidth sets the width outright, down to the row's minimum, and takes NaN and
// infinity as that minimum.
TEST_F(RowsTest, LongTitlesWidenAndShorterOnesDoNotNarrow) {
  const std::string longTitle = "A rather long device name that does not fit 280 points " + std::string(30, 'x');
  auto i = item(longTitle);
  CorvaleMenuActionRow row(i, 100);  // raised to 132
  const double expected = std::ceil(ui::textWidth(longTitle, ui::Font::menu())) + 54;
  EXPECT_EQ(row.frame().width, expected);
  i->setTitle("Short");
  row.syncFromMenuItem();
  EXPECT_EQ(row.frame().width, expected);
  // Widening for the long title has not raised the minimum, which is still the 100 asked for,
  // lifted to 132.
  EXPECT_EQ(row.minimumAdoptedWidth(), 132);
  row.adoptMenuWidth(std::nan(""));
  EXPECT_EQ(row.frame().width, 132);
  row.adoptMenuWidth(std::numeric_limits<double>::infinity());
  EXPECT_EQ(row.frame().width, 132);
  row.adoptMenuWidth(300);
  EXPECT_EQ(row.frame().width, 300);
  row.adoptMenuWidth(10);
  EXPECT_EQ(row.frame().width, 132);
}

TEST_F(RowsTest, HighlightAreaAndFill) {
  // The highlight is inset by 5 points at each side and by 1 at top and bottom: 280 - 10 = 270 and
  // 26 - 2 = 24.
  EXPECT_EQ(CorvaleMenuHighlightRect({0, 0, 280, 26}), (ui::Rect{5, 1, 270, 24}));
  // Drawn on 11 x 3 (1 x 1 left), not on 10 x 3.
  struct Probe : ui::View {
    using ui::View::View;
    // The white ground makes a highlight visible as a change from pure white, which the pixel
    // checks below look for.
    void draw(ui::Graphics& g) override {
      g.fillRect(bounds(), {1, 1, 1, 1});
      CorvaleDrawBrandMenuHighlight(g, bounds());
    }
  };
  const auto drawn = std::make_shared<Probe>(ui::Rect{0, 0, 11, 3})->render();
  EXPECT_NE(drawn.pixel(5, 1), (ui::Color{1, 1, 1, 1}));
  const auto none = std::make_shared<Probe>(ui::Rect{0, 0, 10, 3})->render();
  // Looks along the middle row, the one row left by the vertical inset, to show that a rectangle
  // of zero width paints nothing.
  for (int x = 0; x < 10; ++x) EXPECT_EQ(none.pixel(x, 1), (ui::Color{1, 1, 1, 1})) << x;
}

// The actions record which title was sent and whether the menu was still open at that moment. They
// capture the fixture, which also owns the menu.
class OpenMenuTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    menu_ = std::make_shared<ui::Menu>();
    for (const char* title : {"Enabled", "Disabled"}) {
      auto i = item(title);
      i->setAction([this, title](ui::MenuItem&) {
        sent_.push_back(title);
        openWhenSent_ = menu_->isOpen();
      });
      appendMenuActionRow(*menu_, i);
    }
    menu_->items()[1]->setEnabled(false);
    // The item was disabled after its row had been attached, so the row needs a sync to show it
    // before the menu opens.
    syncMenuActionRowView(menu_->items()[1].get());
    menu_->popUp({100, 100});
    ui::testing::processEvents(20ms);
    ASSERT_TRUE(menu_->isOpen());
  }
  void TearDown() override {
    // Runs also for a test whose click has closed the menu already; the events are then processed
    // so that closing is finished before the fixture goes.
    menu_->cancelTracking();
    ui::testing::processEvents();
  }
  CorvaleMenuActionRow& row(int i) {
    // The cast is dereferenced unchecked, which holds because SetUp gives both items an action
    // row; the index must be 0 or 1.
    return *dynamic_cast<CorvaleMenuActionRow*>(menu_->items()[i]->view());
  }
  std::shared_ptr<ui::Menu> menu_;
  std::vector<std::string> sent_;
  // Starts as true, so that a false can come just from an action that ran and found the menu
  // closed.
  bool openWhenSent_ = true;
};

TEST_F(OpenMenuTest, HighlightOnlyInTheHighlightedRow) {
  menu_->highlightItem(menu_->items()[0].get());
  ui::testing::processEvents(20ms);
  const ui::Image lit = row(0).render(2);
  lit.savePng(testing::picturePath("action-row-highlighted@2x.png"));
  menu_->render(2).savePng(testing::picturePath("action-menu-open@2x.png"));
  const ui::Image plain = row(1).render(2);
  // The highlight is the label colour at 0.14 over a transparent row.
  const ui::Color want = CorvaleMenuHighlightFillColor(ui::Application::shared().appearance());
  // The sample lies 40 pixels, 20 points at scale 2, from the right edge: inside the highlight,
  // which ends 5 points from it, and away from the short title.
  const ui::Color centre = lit.pixel(lit.pixelWidth() - 40, lit.pixelHeight() / 2);
  EXPECT_NEAR(centre.alpha, want.alpha, 0.02);
  EXPECT_EQ(plain.pixel(plain.pixelWidth() - 40, plain.pixelHeight() / 2).alpha, 0);
}

// The menu syncs every row on each view the controller publishes, about once
// a second: an open menu at rest is not drawn again; a change is.
TEST_F(OpenMenuTest, SyncingAnUnchangedRowDrawsNothing) {
  // Lets the drawing left over from opening finish, or it would be counted as caused by the syncs.
  ui::testing::processEvents(30ms);
  const std::uint64_t before = ui::testing::timesDrawn(row(0));
  for (int i = 0; i < 3; ++i) {
    for (const auto& item : menu_->items()) syncMenuActionRowView(item.get());
    // Events are processed in each round, so a redraw that a sync had asked for would take place
    // and be counted.
    ui::testing::processEvents(20ms);
  }
  EXPECT_EQ(ui::testing::timesDrawn(row(0)), before);

  // A new title is counted on the title label, which has its own draw count; the disabled state
  // further down is counted on the row.
  const std::uint64_t titleBefore = ui::testing::timesDrawn(row(0).titleLabel());
  menu_->items()[0]->setTitle("Enabled and renamed");
  syncMenuActionRowView(menu_->items()[0].get());
  ui::testing::processEvents(30ms);
  EXPECT_GT(ui::testing::timesDrawn(row(0).titleLabel()), titleBefore);
  EXPECT_EQ(row(0).titleLabel().text(), "Enabled and renamed");

  const std::uint64_t disabledBefore = ui::testing::timesDrawn(row(0));
  menu_->items()[0]->setEnabled(false);
  syncMenuActionRowView(menu_->items()[0].get());
  ui::testing::processEvents(30ms);
  EXPECT_GT(ui::testing::timesDrawn(row(0)), disabledBefore);
}

// A click on the disabled row leaves the menu open. On the enabled one the menu closes first and
// the action is sent after that, so an action may open something of its own without the menu in
// the way.
TEST_F(OpenMenuTest, DisabledRowSendsNothingEnabledClosesThenSends) {
  ui::testing::click(row(1), {100, 13});
  ui::testing::processEvents(20ms);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(menu_->isOpen());
  ui::testing::click(row(0), {100, 13});
  ui::testing::processEvents(20ms);
  EXPECT_EQ(sent_, (std::vector<std::string>{"Enabled"}));
  EXPECT_FALSE(openWhenSent_);
  EXPECT_FALSE(menu_->isOpen());
}

// The chevron stands on the side to which the submenu opens: at x = 10 for left, and 33 points
// before the right edge, at 167, for right. Below the least width of 200 nothing shrinks, and NaN
// gives that width.
TEST_F(RowsTest, SubmenuRootRow) {
  CorvaleSubmenuRootRow row("Target Device", true);
  EXPECT_EQ(row.frame().width, 200);
  EXPECT_EQ(row.frame().height, 26);
  EXPECT_EQ(row.chevronView().frame(), (ui::Rect{10, 5, 17, 16}));
  // The row does not take the mouse itself, so events over it are left to what lies behind.
  EXPECT_EQ(row.hitTest({50, 10}), nullptr);
  row.render(2).savePng(testing::picturePath("submenu-row-left@2x.png"));
  row.setOpensLeft(false);
  EXPECT_EQ(row.chevronView().frame().x, 200 - 33);
  EXPECT_EQ(row.titleLabel().frame().width, 200 - 36);
  row.setTitle("X");
  EXPECT_EQ(row.frame().width, 200);
  row.adoptMenuWidth(std::nan(""));
  EXPECT_EQ(row.frame().width, 200);
  row.adoptMenuWidth(320);
  EXPECT_EQ(row.frame().width, 320);
  row.setEnabledAppearance(false);
  EXPECT_EQ(row.chevronView().alpha(), 0.45);
  row.render(2).savePng(testing::picturePath("submenu-row-right-disabled@2x.png"));

  bundle_.setLanguage("ar");
  row.setTitle("الجهاز");
  EXPECT_EQ(row.titleLabel().alignment(), ui::TextAlignment::Right);
  EXPECT_EQ(row.titleLabel().frame().x, 32);  // only the alignment mirrors

  // The same title again each view; a new language alone still lays it out.
  row.setTitle("الجهاز");
  // The title stays the same while the language changes, so a shortcut that compared titles alone
  // would leave the text aligned to the right.
  bundle_.setLanguage("en");
  row.setTitle("الجهاز");
  EXPECT_EQ(row.titleLabel().alignment(), ui::TextAlignment::Left);
  row.setTitle("A title far wider than the row's two hundred points, it widens the row");
  // The row stood at an adopted 320, and a title that needs more still widens it.
  EXPECT_GT(row.frame().width, 320);
  EXPECT_EQ(row.titleLabel().text(), "A title far wider than the row's two hundred points, it widens the row");
}

// Attaching gives an item its row, and syncing copies the item's state into it. The volume item
// reads as "On" to accessibility in the mixed state too, not just when fully on.
TEST_F(RowsTest, AttachAndSyncHelpers) {
  auto volume = item("Corvale");
  markVolumeToggleItem(volume);
  attachMenuActionRowView(volume);
  ASSERT_NE(dynamic_cast<CorvaleMenuActionRow*>(volume->view()), nullptr);
  EXPECT_EQ(volume->view()->accessibilityValue(), "Off");
  volume->setState(ui::ItemState::Mixed);
  syncMenuActionRowView(volume.get());
  EXPECT_EQ(volume->view()->accessibilityValue(), "On");

  auto bass = item("");
  // The item was made without a title; attaching sets the title on the item as well as on the row.
  attachSubmenuRootRowView(bass, "Bass");
  EXPECT_EQ(bass->title(), "Bass");
  bass->setEnabled(false);
  syncSubmenuRootRowView(bass.get());
  EXPECT_FALSE(dynamic_cast<CorvaleSubmenuRootRow*>(bass->view())->enabledAppearance());
  syncMenuActionRowView(bass.get());  // not an action row: nothing
  syncMenuActionRowView(nullptr);
  attachMenuActionRowView(nullptr);

  ui::Menu menu;
  auto quit = item("Quit", "x", ui::kModifierCommand);
  // Appending also sets the tag, by which the menu finds the item again, and attaches an action
  // row showing the shortcut.
  appendUtilityMenuAction(menu, quit, 9, [](ui::MenuItem&) {});
  EXPECT_EQ(menu.itemWithTag(9), quit.get());
  EXPECT_EQ(dynamic_cast<CorvaleMenuActionRow*>(quit->view())->shortcutLabel().text(), "⌘X");
}

}  // namespace
}  // namespace ostrel::menu
