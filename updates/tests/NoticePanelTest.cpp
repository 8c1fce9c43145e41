// The update notice panel, offscreen: the notes rules, the layout (scrolling,
// gaps, right to left, placement), the hold and fade machine on a manual clock
// with a fake pointer, Return, and hostile notes. Pictures go to the build folder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/WindowInput.h"
#include "updates/NoticePanel.h"

namespace ostrel::updates {
namespace {

using namespace std::chrono_literals;

// The flag in each pair says whether the line was a bullet. The sign counts only with a space or
// tab after it, so the last line, where d follows directly, stays text and keeps its sign.
TEST(NoticeNotes, LinesBulletsAndBlanks) {
  const std::vector<NoticeNoteLine> expected = {
      {true, "a"}, {true, "b"}, {false, "c"}, {false, "\xE2\x80\xA2" "d"}};
  // The literal ends before d because a hex escape takes every hex digit after it: written
  // together, \xA2d would be read as one escape too large for a char.
  EXPECT_EQ(noticeNoteLines("\xE2\x80\xA2 a\n\xE2\x80\xA2\tb\n\n  c  \n   \n\xE2\x80\xA2" "d"), expected);

  // CR, LF, the pair of them and U+2028 all end a line. U+00A0 and U+3000 are trimmed like plain
  // spaces, and notes made only of blanks give an empty list, not one empty line.
  struct Case {
    const char* notes;
    std::vector<NoticeNoteLine> lines;
  } cases[] = {
      {"", {}},
      {"\r\n \t \r\n", {}},
      {"one\r\ntwo\rthree", {{false, "one"}, {false, "two"}, {false, "three"}}},
      {"\xE2\x80\xA2   spaced out  ", {{true, "spaced out"}}},
      {"\xE2\x80\xA2 ", {{false, "\xE2\x80\xA2"}}},  // trimmed first: a bare bullet stays text
      {"\xC2\xA0" "x" "\xE3\x80\x80", {{false, "x"}}},
      {"a\xE2\x80\xA8" "b", {{false, "a"}, {false, "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(noticeNoteLines(c.notes), c.lines) << c.notes;
}

TEST(NoticeFrame, CentredOnTheFirstScreen) {
  // The second rectangle of a screen is the part the panel is centred in: x is (1440 - 440) / 2 =
  // 500 and y is 30 + (870 - 200) / 2 = 365. Centring in the full frame would give 350.
  const ui::Screen primary{{0, 0, 1440, 900}, {0, 30, 1440, 870}, 1, "primary"};
  const ui::Screen other{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, "other"};
  EXPECT_EQ(noticeFrame({primary, other}, other, 200), (ui::Rect{500, 365, 440, 200}));
  // With no list, the screen passed beside it takes over: x is 1440 + (1920 - 440) / 2 = 2180.
  // With neither, the panel is centred on the origin.
  EXPECT_EQ(noticeFrame({}, other, 100), (ui::Rect{2180, 490, 440, 100}));
  EXPECT_EQ(noticeFrame({}, std::nullopt, 100), (ui::Rect{-220, -50, 440, 100}));
}

TEST(NoticeHoldMachine, RestingLeavingAndGenerations) {
  NoticeHold hold;
  auto step = hold.shown();
  EXPECT_EQ(step.next, NoticeHold::Next::Hold);
  EXPECT_EQ(step.seconds, 12);
  EXPECT_EQ(hold.generation(), 1u);
  // Pointer on the panel when the hold ends: check again every second.
  step = hold.holdEnded(true);
  EXPECT_EQ(step.next, NoticeHold::Next::Hold);
  EXPECT_EQ(step.seconds, 1);
  // It left since: a fresh 12 s.
  step = hold.holdEnded(false);
  EXPECT_EQ(step.seconds, 12);
  // The fresh hold has used up the rest: the mark is cleared, so when this second hold ends with
  // the pointer away the answer is Dismiss and not another 12 s.
  EXPECT_FALSE(hold.pointerRested());
  EXPECT_EQ(hold.holdEnded(false).next, NoticeHold::Next::Dismiss);
  // Entering only marks the rest; leaving after a rest restarts the hold; leaving otherwise nothing.
  EXPECT_EQ(hold.pointerInside(true).next, NoticeHold::Next::Nothing);
  step = hold.pointerInside(false);
  EXPECT_EQ(step.next, NoticeHold::Next::Hold);
  EXPECT_EQ(step.seconds, 12);
  EXPECT_EQ(hold.pointerInside(false).next, NoticeHold::Next::Nothing);
  // Dismissing and showing each raise the number, 1 to 2 to 3, so a number taken before either
  // step no longer matches after it.
  EXPECT_EQ(hold.dismissed(), 2u);
  hold.shown();
  EXPECT_EQ(hold.generation(), 3u);
}

// Three note lines, few enough to be laid out without a scroll area. The flag changes only the
// title to Arabic; the other texts stay English, so the layout must follow the flag and not the
// script of each string.
CRUpdateNoticeContent updateContent(bool rtl = false) {
  CRUpdateNoticeContent c;
  c.rightToLeft = rtl;
  c.title = rtl ? "\xD8\xA7\xD9\x84\xD8\xA5\xD8\xB5\xD8\xAF\xD8\xA7\xD8\xB1 2.1 \xD9\x85\xD8\xAA\xD8\xA7\xD8\xAD" : "Version 2.1 is available";
  c.subtitle = "You have version 2.0 \xC2\xB7 released on March 3, 2026";
  c.heading = "New in this version";
  c.notes = "\xE2\x80\xA2 Faster start\n\xE2\x80\xA2 Fixes for the level slider\nThanks for testing.";
  c.laterTitle = "Later";
  c.updateTitle = "Update Now";
  return c;
}

std::string picturePath(const std::string& name) {
  const std::filesystem::path dir = UPDATES_TEST_PICTURES;
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// Each test gets a new panel whose time, pointer and screens come from the test. A test shows
// content, moves time with advance(), then reads the panel's state or walks its views with all().
class NoticePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    clock = std::make_shared<dispatch::ManualClock>(1000000);
    ui::testing::setPointerLocation(ui::Point{-100000, -100000});  // nowhere near
    NoticePanelPorts ports;
    ports.clock = clock;
    ports.screens = [this] { return screens; };
    panel = CRUpdateNoticePanel::create(ports);
  }
  void TearDown() override {
    panel.reset();
    ui::testing::setPointerLocation(std::nullopt);
  }

  // Moves the manual clock in small steps, letting the main loop run the timers' work.
  void advance(std::chrono::milliseconds total) {
    // Small steps matter because work run by one timer may start the next from the current time. A
    // single jump of 12 s would give such a timer its start at the end of the jump. The last step
    // takes what is left: 120 ms runs as 50, 50 and 20.
    for (auto left = total; left > 0ms; left -= 50ms) {
      clock->advance(std::min(left, std::chrono::milliseconds(50)));
      ui::testing::processEvents();
    }
  }

  // All views under `view`, depth first.
  static void collect(ui::View& view, std::vector<ui::View*>& out) {
    // A view comes before its children, so all() answers in tree order and the tests can take the
    // first label as the title.
    out.push_back(&view);
    for (const auto& sub : view.subviews()) collect(*sub, out);
    if (auto* scroll = dynamic_cast<ui::ScrollArea*>(&view); scroll && scroll->documentView())
      collect(*scroll->documentView(), out);
  }
  template <typename T>
  std::vector<T*> all() {
    std::vector<ui::View*> views;
    if (panel->root()) collect(*panel->root(), views);
    std::vector<T*> out;
    for (ui::View* v : views)
      if (auto* t = dynamic_cast<T*>(v)) out.push_back(t);
    return out;
  }
  // The view's frame in the root's coordinates.
  static ui::Rect inRoot(const ui::View& v) {
    // Adds the origins of the ancestors below the root. The loop stops at the root, the view
    // without a superview, so the root's own origin stays out: a label at x 10 in a card at x 24
    // gives 34.
    ui::Rect r = v.frame();
    for (const ui::View* s = v.superview(); s && s->superview(); s = s->superview()) {
      r.x += s->frame().x;
      r.y += s->frame().y;
    }
    return r;
  }

  std::shared_ptr<dispatch::ManualClock> clock;
  std::vector<ui::Screen> screens{{{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, "primary"}};
  std::shared_ptr<CRUpdateNoticePanel> panel;
};

TEST_F(NoticePanelTest, ShowsFadesInAndPicturesInEnglishAndArabic) {
  int updates = 0;
  panel->showContent(updateContent(), [&] { ++updates; });
  ASSERT_NE(panel->panel(), nullptr);
  EXPECT_TRUE(panel->isPresenting());
  EXPECT_EQ(panel->panel()->alpha(), 0);
  EXPECT_EQ(panel->panel()->accessibilityLabel(), "Version 2.1 is available");
  advance(250ms);
  EXPECT_DOUBLE_EQ(panel->panel()->alpha(), 1);
  EXPECT_EQ(panel->panel()->frame().width, 440);
  EXPECT_TRUE(panel->root()->render(2).savePng(picturePath("update-notice-en.png")));

  CRUpdateNoticeContent arabic = updateContent(true);
  arabic.subtitle = "\xD9\x84\xD8\xAF\xD9\x8A\xD9\x83 \xD8\xA7\xD9\x84\xD8\xA5\xD8\xB5\xD8\xAF\xD8\xA7\xD8\xB1 2.0";
  arabic.heading = "\xD8\xA7\xD9\x84\xD8\xAC\xD8\xAF\xD9\x8A\xD8\xAF";
  arabic.notes = "\xE2\x80\xA2 \xD8\xA8\xD8\xAF\xD8\xA1 \xD8\xA3\xD8\xB3\xD8\xB1\xD8\xB9\n\xE2\x80\xA2 \xD8\xA5\xD8\xB5\xD9\x84\xD8\xA7\xD8\xAD\xD8\xA7\xD8\xAA";
  arabic.laterTitle = "\xD9\x84\xD8\xA7\xD8\xAD\xD9\x82\xD9\x8B\xD8\xA7";
  arabic.updateTitle = "\xD8\xAA\xD8\xAD\xD8\xAF\xD9\x8A\xD8\xAB \xD8\xA7\xD9\x84\xD8\xA2\xD9\x86";
  panel->showContent(arabic, [&] { ++updates; });
  advance(250ms);
  EXPECT_TRUE(panel->root()->render(2).savePng(picturePath("update-notice-ar.png")));
  EXPECT_EQ(updates, 0);
}

TEST_F(NoticePanelTest, LongNotesScrollInsideTheLimit) {
  CRUpdateNoticeContent c = updateContent();
  c.notes.clear();
  for (int i = 0; i < 40; ++i) c.notes += "\xE2\x80\xA2 Change number " + std::to_string(i) + "\n";
  panel->showContent(c, nullptr);
  const auto scrolls = all<ui::ScrollArea>();
  ASSERT_EQ(scrolls.size(), 1u);
  // Forty lines need more than 220, so the area stops there and the rest scrolls. The document is
  // as wide as the area, 360, so it moves only up and down.
  EXPECT_EQ(scrolls[0]->frame().size(), (ui::Size{360, 220}));
  EXPECT_GT(scrolls[0]->documentView()->frame().height, 220);
  EXPECT_EQ(scrolls[0]->documentView()->frame().width, 360);
  EXPECT_TRUE(scrolls[0]->showsVerticalScroller());
  const double longHeight = panel->panel()->frame().height;

  // More notes never make the panel taller; short notes make it shorter.
  for (int i = 0; i < 400; ++i) c.notes += "\xE2\x80\xA2 More\n";
  panel->showContent(c, nullptr);
  EXPECT_EQ(panel->panel()->frame().height, longHeight);
  panel->showContent(updateContent(), nullptr);
  EXPECT_TRUE(all<ui::ScrollArea>().empty());
  EXPECT_LT(panel->panel()->frame().height, longHeight - 100);
  EXPECT_TRUE(panel->root()->render().savePng(picturePath("update-notice-short.png")));
}

TEST_F(NoticePanelTest, EmptySubtitleAndHeadingLeaveNoGap) {
  CRUpdateNoticeContent full = updateContent();
  full.notes = "One line";
  panel->showContent(full, nullptr);
  const double fullHeight = panel->panel()->frame().height;
  const auto fullLabels = all<ui::Label>();

  // Clearing both texts must take out the rows themselves, not leave empty labels, hence two
  // labels fewer. The height check below allows for spacings of 10 and 4 and must still come out
  // smaller.
  CRUpdateNoticeContent bare = full;
  bare.subtitle.clear();
  bare.heading.clear();
  panel->showContent(bare, nullptr);
  const auto labels = all<ui::Label>();
  ASSERT_EQ(labels.size(), fullLabels.size() - 2);  // title and the one note line
  EXPECT_EQ(labels[0]->text(), full.title);
  // The notes sit 14 below the card's top: no heading row, no spacing above.
  const ui::Label* note = labels[1];
  EXPECT_EQ(note->text(), "One line");
  EXPECT_EQ(note->superview()->frame().y + note->frame().y, 14);
  // The missing rows took their height and their spacing with them.
  EXPECT_LT(panel->panel()->frame().height, fullHeight - 10 - 4);
  EXPECT_TRUE(panel->root()->render(2).savePng(picturePath("compatibility-notice-en.png")));
}

TEST_F(NoticePanelTest, RightToLeftMirrorsEveryStack) {
  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    panel->showContent(updateContent(rtl), nullptr);
    const auto images = all<ui::ImageView>();
    const auto labels = all<ui::Label>();
    ASSERT_EQ(images.size(), 1u);
    const ui::Rect icon = inRoot(*images[0]);
    const ui::Rect title = inRoot(*labels[0]);
    const ui::Rect later = inRoot(*panel->laterButton());
    const ui::Rect update = inRoot(*panel->updateButton());
    if (rtl) {
      EXPECT_EQ(icon.maxX(), 24 + 392);
      EXPECT_LT(title.maxX(), icon.x);
      EXPECT_EQ(update.x, 24);             // the trailing edge is the left
      EXPECT_LT(update.maxX(), later.x);   // "Update Now" outermost
    } else {
      EXPECT_EQ(icon.x, 24);
      EXPECT_GT(title.x, icon.maxX());
      EXPECT_EQ(update.maxX(), 24 + 392);
      EXPECT_LT(later.maxX(), update.x);
    }
    for (const auto* label : labels) EXPECT_EQ(label->isRightToLeft(), rtl);
    // Text hugs the label's start edge: ink in the right half only when right to left.
    const ui::Image picture = labels[0]->render();
    // Starting with the first at the width and the last at -1 lets the first inked pixel set both,
    // and a blank picture is caught by lastInk still being -1. The alpha limit of 0.3 leaves out
    // the faint edge pixels of the glyphs.
    int firstInk = picture.pixelWidth(), lastInk = -1;
    for (int x = 0; x < picture.pixelWidth(); ++x)
      for (int y = 0; y < picture.pixelHeight(); ++y)
        if (picture.pixel(x, y).alpha > 0.3) {
          firstInk = std::min(firstInk, x);
          lastInk = std::max(lastInk, x);
        }
    ASSERT_GE(lastInk, 0);
    if (rtl) {
      EXPECT_GT(firstInk, 100);
      EXPECT_GE(lastInk, picture.pixelWidth() - 4);
    } else {
      EXPECT_LE(firstInk, 3);
      EXPECT_LT(lastInk, picture.pixelWidth() - 100);
    }
  }
}

TEST_F(NoticePanelTest, AlwaysTheLightAppearance) {
  ui::Application::shared().setAppearance(ui::Appearance::Dark);
  panel->showContent(updateContent(), nullptr);
  const auto labels = all<ui::Label>();
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0]->textColor(), ui::semanticColor(ui::SemanticColor::Label, ui::Appearance::Light));
  EXPECT_EQ(labels[1]->textColor(),
            ui::semanticColor(ui::SemanticColor::SecondaryLabel, ui::Appearance::Light));
  // The application is shared by the tests in this process, so the dark setting must not stay
  // behind.
  ui::Application::shared().setAppearance(ui::Appearance::Light);
}

TEST_F(NoticePanelTest, CentredOnTheScreenWithTheStatusArea) {
  screens = {{{0, 0, 1280, 800}, {0, 28, 1280, 772}, 1, "primary"},
             {{1280, 0, 1920, 1200}, {1280, 0, 1920, 1200}, 1, "second"}};
  panel->showContent(updateContent(), nullptr);
  const ui::Rect f = panel->panel()->frame();
  EXPECT_NEAR(f.x + f.width / 2, 640, 0.5);
  // The top 28 are outside the usable part of the first screen, so the centre is at 28 + 386 = 414
  // and not 400.
  EXPECT_NEAR(f.y + f.height / 2, 28 + 772 / 2.0, 0.5);
}

TEST_F(NoticePanelTest, HoldsWhileThePointerRestsAndLeavesTwelveSecondsAfter) {
  panel->showContent(updateContent(), nullptr);
  advance(1s);
  const ui::Rect f = panel->panel()->frame();
  // The location and the hover event are set together because the hold machine hears of the
  // pointer in two ways: when it crosses the panel's edge and when a hold runs out.
  ui::testing::setPointerLocation(ui::Point{f.x + 10, f.y + 10});
  ui::testing::sendHover(*panel->root(), true);
  EXPECT_TRUE(panel->hold().pointerRested());
  advance(120s);  // resting keeps it, checked every second
  EXPECT_TRUE(panel->isPresenting());
  EXPECT_DOUBLE_EQ(panel->panel()->alpha(), 1);

  ui::testing::setPointerLocation(ui::Point{f.x - 50, f.y - 50});
  ui::testing::sendHover(*panel->root(), false);
  advance(11800ms);
  EXPECT_TRUE(panel->isPresenting());
  EXPECT_DOUBLE_EQ(panel->panel()->alpha(), 1);
  advance(600ms);  // the hold ends at 12 s; the fade takes 0.27 s
  EXPECT_FALSE(panel->isPresenting());
}

TEST_F(NoticePanelTest, WithoutAPointerItGoesAfterTwelveSeconds) {
  panel->showContent(updateContent(), nullptr);
  // The three looks are at 11.9, 12.1 and 12.4 s: before the end of the hold, inside the 0.27 s
  // fade, and after it. The panel counts as presenting until the fade is over.
  advance(11900ms);
  EXPECT_TRUE(panel->isPresenting());
  advance(200ms);
  EXPECT_TRUE(panel->isPresenting()) << "fading out";
  EXPECT_LT(panel->panel()->alpha(), 1);
  advance(300ms);
  EXPECT_FALSE(panel->isPresenting());
  EXPECT_FALSE(panel->holdTimerPending());
  panel->dismiss();  // nothing to dismiss
  EXPECT_FALSE(panel->isPresenting());
}

TEST_F(NoticePanelTest, DismissDuringFadeInThenShowKeepsTheNewNotice) {
  panel->showContent(updateContent(), nullptr);
  advance(100ms);
  // The old fade-out has run for 100 ms when the new notice comes. Its end falls within the
  // following second, so if it still counted it would take the new notice down with it.
  panel->dismiss();
  advance(100ms);
  CRUpdateNoticeContent next = updateContent();
  next.title = "Version 2.2 is available";
  panel->showContent(next, nullptr);
  advance(1s);
  EXPECT_TRUE(panel->isPresenting());
  EXPECT_DOUBLE_EQ(panel->panel()->alpha(), 1);
  EXPECT_EQ(all<ui::Label>()[0]->text(), "Version 2.2 is available");
  EXPECT_TRUE(panel->holdTimerPending());
}

TEST_F(NoticePanelTest, ButtonsAndReturn) {
  int updates = 0;
  panel->showContent(updateContent(), [&] { ++updates; });
  advance(300ms);
  // The key press goes to the key window, so the panel must become key before Return can reach its
  // button.
  panel->panel()->makeKey();
  ui::testing::processEvents();
  ASSERT_TRUE(ui::testing::pressKey({36, "\r", 0}));
  EXPECT_EQ(updates, 1);
  advance(500ms);
  EXPECT_FALSE(panel->isPresenting());

  // The action stays set for the next press; "Later" only dismisses.
  panel->showContent(updateContent(), [&] { ++updates; });
  advance(300ms);
  panel->laterButton()->performClick();
  advance(500ms);
  EXPECT_EQ(updates, 1);
  EXPECT_FALSE(panel->isPresenting());
  panel->showContent(updateContent(), [&] { ++updates; });
  panel->updateButton()->performClick();
  EXPECT_EQ(updates, 2);
}

TEST_F(NoticePanelTest, HostileNotesStayPlainTextAndBounded) {
  CRUpdateNoticeContent c = updateContent();
  const std::string markup = "<b>bold</b> <a href=\"https://x.test\">link</a> &amp; <img src=x>";
  // Two words of 2000 letters with no place to break, then control characters, then a line that
  // mixes directions. The space after \x7f keeps the c of ctl out of the hex escape.
  c.notes = markup + "\n" + std::string(2000, 'W') + "\n" + std::string(2000, 'a') + " tail\n" +
            "\x01\x02\x1b[31m\t\x7f ctl\n" + "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 mixed";
  panel->showContent(c, [] {});
  const auto labels = all<ui::Label>();
  bool sawMarkup = false;
  for (const auto* label : labels) {
    if (label->text() == markup) {
      sawMarkup = true;
      // The width must be that of the string with its tags and entity measured as typed. Read as
      // markup, the label would draw only the words and be narrower.
      EXPECT_EQ(label->naturalWidth(), std::ceil(ui::textWidth(markup, label->font())));
    }
    EXPECT_LE(inRoot(*label).maxX(), 440);
  }
  EXPECT_TRUE(sawMarkup);
  EXPECT_EQ(all<ui::ScrollArea>().size(), 1u);
  EXPECT_LT(panel->panel()->frame().height, 520);
  // Only the two buttons take clicks.
  EXPECT_EQ(all<ui::PushButton>().size(), 2u);
  EXPECT_TRUE(panel->root()->render().savePng(picturePath("update-notice-hostile.png")));
}

}  // namespace
}  // namespace ostrel::updates
