#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Localization.h"
#include "panels/AboutPanel.h"
#include "panels/BuildSettings.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/SavePanel.h"
#include "platform/ui/Testing.h"

namespace ostrel::panels {
namespace {

using testing::FakeAboutHost;
using testing::LocalizedBundle;
using testing::runUntil;

class AboutPanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  void TearDown() override {
    about.reset();
    ui::testing::processEvents();
  }
  void make(AboutSettings settings = testing::testSettings()) {
    ExportOptions options;
    options.clock = clock;
    about = std::make_unique<AboutPanel>(host, opener, std::move(settings), options);
  }
  // Counts language change notifications while it lives.
  struct LanguagePosts {
    int count = 0;
    foundation::NotificationCenter::Token token;
    LanguagePosts()
        : token(foundation::NotificationCenter::defaultCenter().addObserver(
              std::string(common::kLanguageDidChangeNotification), [this](const auto&) { ++count; })) {}
    ~LanguagePosts() { foundation::NotificationCenter::defaultCenter().removeObserver(token); }
  };

  LocalizedBundle bundle;
  FakeAboutHost host;
  std::shared_ptr<desktop::FakeOpener> opener = std::make_shared<desktop::FakeOpener>();
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(1000);
  std::unique_ptr<AboutPanel> about;
};

TEST(PrivacyURLTest, EveryCodeHasItsPage) {
  const std::string base = std::string("https://") + buildsettings::kPrivacyHost + "/";
  const std::vector<std::pair<std::optional<std::string>, std::string>> table = {
      {"en", ""},         {"de", "de/"},           {"ja", "ja/"}, {"fr", "fr/"},
      {"es", "es/"},      {"pt-BR", "pt-br/"},     {"zh-Hans", "zh-cn/"},
      {"ko", "ko/"},      {"it", "it/"},           {"ar", "ar/"},
      {std::nullopt, ""}, {"xx", ""},              {"pt-br", ""},
  };
  for (const auto& [code, part] : table) {
    SCOPED_TRACE(code.value_or("(none)"));
    EXPECT_EQ(CRPrivacyPolicyURL(code), base + part + "privacy/");
    EXPECT_EQ(CRUpdateCheckPolicyURL(code), base + part + "privacy/#updates");
  }
}

TEST_F(AboutPanelTest, ShowsTheBuildAndBundleFacts) {
  AboutSettings settings = testing::testSettings();
  settings.shortVersion.reset();
  settings.copyright = "";
  make(settings);
  about->showAboutAndSupport();
  ASSERT_NE(about->panel(), nullptr);
  EXPECT_TRUE(about->panel()->isVisible());
  EXPECT_EQ(about->panel()->title(), "About Corvale");
  EXPECT_EQ(host.menuCancels, 1);
  EXPECT_EQ(about->versionLabel()->text(), "Version -");
  EXPECT_EQ(about->copyrightLabel()->text(), buildsettings::kFallbackCopyright);
  EXPECT_EQ(about->supportAddressButton()->title(), buildsettings::kSupportMail);
  EXPECT_EQ(about->websiteButton()->title(), buildsettings::kWebsiteHost);
  EXPECT_TRUE(about->supportStatus()->isHidden());
  EXPECT_TRUE(about->uninstallStatus()->isHidden());
  EXPECT_GE(about->panel()->frame().width, 480);

  about->openSupportEmail();
  about->openCorvaleWebsite();
  about->openPrivacyPolicy();
  EXPECT_EQ(opener->openedURLs,
            (std::vector<std::string>{std::string("mailto:") + buildsettings::kSupportMail,
                                      std::string("https://") + buildsettings::kWebsiteHost,
                                      CRUpdateCheckPolicyURL("en")}));
  about->uninstallButton()->performClick();
  EXPECT_EQ(host.uninstalls, 1);

  // Closing only hides it; it comes back with the same content, centred on
  // the status item's screen.
  ui::BoxStack* root = about->contentRoot();
  about->panel()->close();
  EXPECT_FALSE(about->panel()->isVisible());
  const auto screen = ui::mainScreen();
  ASSERT_TRUE(screen);
  host.statusItemFrame = ui::Rect{screen->frame.maxX() - 40, screen->frame.y, 30, 26};
  about->showAboutAndSupport();
  ui::testing::processEvents();
  EXPECT_TRUE(about->panel()->isVisible());
  EXPECT_EQ(about->contentRoot(), root);
  const ui::Rect v = screen->visibleFrame, f = about->panel()->frame();
  EXPECT_NEAR(f.x + f.width / 2, v.x + v.width / 2, 1);
  EXPECT_NEAR(f.y + f.height / 2, v.y + v.height / 2, 1);
}

// The three controls at the right edge share one width, never below 202, in
// every language; Arabic lays the whole content out right to left.
TEST_F(AboutPanelTest, EqualControlWidthsAndRightToLeft) {
  make();
  about->buildAboutPanel();
  for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("de"),
                                                std::optional<std::string>("ja"), std::optional<std::string>("ar")}) {
    SCOPED_TRACE(code.value_or("system"));
    CRSetLanguageChoice(code);
    about->rebuildAboutPanelContent();
    const double w = about->saveSupportButton()->frame().width;
    EXPECT_GE(w, 202);
    EXPECT_EQ(about->languagePopUp()->frame().width, w);
    EXPECT_EQ(about->uninstallButton()->frame().width, w);
    const bool rtl = code == "ar";
    EXPECT_EQ(about->contentRoot()->isRightToLeft(), rtl);
    EXPECT_EQ(ui::isLayoutRightToLeft(*about->panel()->contentView()), rtl);
    // The button sits at the trailing edge of its row: right, or left in Arabic.
    const ui::View* buttonRow = about->saveSupportButton()->superview();
    const ui::Rect b = about->saveSupportButton()->frame();
    if (rtl) EXPECT_EQ(b.x, 0);
    else EXPECT_EQ(b.maxX(), buttonRow->frame().width);
  }
}

// A long copyright line widens the panel; the button keeps its room.
TEST_F(AboutPanelTest, LongCopyrightWidensThePanel) {
  AboutSettings settings = testing::testSettings();
  settings.copyright = "© 2026 Quarrytone Audio Engineering Limited. All rights reserved worldwide.";
  make(settings);
  about->showAboutAndSupport();
  const ui::Rect button = about->uninstallButton()->frame();
  EXPECT_LE(button.maxX(), about->uninstallButton()->superview()->frame().width);
  EXPECT_LE(about->copyrightLabel()->frame().maxX(), button.x);
  EXPECT_GT(about->panel()->frame().width, 480);
}

// No stored choice: the system item, named by the system language's endonym.
// Choosing the system item again or the stored language changes nothing;
// anything else sets the choice once, after the action returned.
TEST_F(AboutPanelTest, LanguagePopUpChoosesOnceAfterTheAction) {
  make();
  about->buildAboutPanel();
  ui::ItemPopUpButton* popUp = about->languagePopUp();
  ASSERT_EQ(popUp->itemCount(), 12);
  EXPECT_EQ(popUp->itemTitle(0), "System Language (English)");
  EXPECT_TRUE(popUp->isSeparator(1));
  EXPECT_EQ(popUp->itemTitle(3), "Deutsch");
  EXPECT_EQ(popUp->itemCode(11), "ar");
  EXPECT_EQ(popUp->selectedIndex(), 0);

  LanguagePosts posts;
  popUp->chooseItem(0);
  ui::testing::processEvents(std::chrono::milliseconds(20));
  EXPECT_EQ(posts.count, 0);

  popUp->chooseItem(3);
  EXPECT_EQ(posts.count, 0);  // not inside the action
  ASSERT_TRUE(runUntil([&] { return posts.count > 0; }));
  ui::testing::processEvents(std::chrono::milliseconds(20));
  EXPECT_EQ(posts.count, 1);
  EXPECT_EQ(CRLanguageChoice(), "de");

  // The panel is rebuilt by the language observer, not by the pop-up.
  about->rebuildAboutPanelContent();
  popUp = about->languagePopUp();
  EXPECT_EQ(popUp->selectedIndex(), 3);
  EXPECT_EQ(popUp->itemTitle(0), "Systemsprache (English)");
  popUp->chooseItem(3);
  ui::testing::processEvents(std::chrono::milliseconds(20));
  EXPECT_EQ(posts.count, 1);

  popUp->chooseItem(0);
  ASSERT_TRUE(runUntil([&] { return posts.count == 2; }));
  EXPECT_EQ(CRLanguageChoice(), std::nullopt);
}

TEST_F(AboutPanelTest, StoredCodeOutsideTheTableSelectsTheSystemItem) {
  LocalizedBundle german({"de-AT"});
  foundation::UserDefaults::standard()->setString(common::kLanguageChoiceKey, "tlh");
  make();
  about->buildAboutPanel();
  EXPECT_EQ(about->languagePopUp()->selectedIndex(), 0);
  EXPECT_EQ(about->languagePopUp()->itemTitle(0), "Systemsprache (Deutsch)");
}

// Rebuilding keeps both status texts, both enabled states and the top edge,
// whether the content grows or shrinks; a showing "Report saved" comes back in
// the new language with its 7 s restarted.
TEST_F(AboutPanelTest, RebuildKeepsStateAndTopEdge) {
  make();
  about->showAboutAndSupport();
  // Moved by the user, away from where it was placed.
  ASSERT_TRUE(ui::testing::moveWindow(*about->panel(), {100, 120}));
  ASSERT_TRUE(runUntil([&] { return about->panel()->frame().x == 100 && about->panel()->frame().y == 120; }));
  const double top = about->panel()->frame().y;
  const double height = about->panel()->frame().height;

  about->setUninstallStatus(std::string(5, ' ') + "A long status line that wraps onto a second and a third line "
                            "because it goes on and on about what happened to the uninstall.");
  about->setUninstallButtonEnabled(false);
  about->finishSupportExport(true);
  // A second report is on its way: Save stays disabled while it is.
  about->saveSupportButton()->performClick();
  ASSERT_TRUE(runUntil([] { return ui::SavePanel::current() && ui::SavePanel::current()->isVisible(); }));
  ui::SavePanel* second = ui::SavePanel::current();
  ASSERT_FALSE(about->saveSupportButton()->isEnabled());
  const double grownHeight = about->panel()->frame().height;
  EXPECT_GT(grownHeight, height);
  EXPECT_EQ(about->panel()->frame().y, top);

  clock->advance(std::chrono::milliseconds(5000));
  CRSetLanguageChoice("de");
  about->rebuildAboutPanelContent();
  ui::testing::processEvents();
  EXPECT_EQ(about->panel()->frame().y, top);
  EXPECT_EQ(about->supportStatus()->stringValue(), "Bericht gesichert");
  EXPECT_TRUE(about->supportSavedShown());
  EXPECT_NE(about->uninstallStatus()->stringValue().find("A long status line"), std::string::npos);
  EXPECT_FALSE(about->saveSupportButton()->isEnabled());
  EXPECT_FALSE(about->uninstallButton()->isEnabled());
  EXPECT_EQ(about->panel()->title(), "Über Corvale");

  // The second report is cancelled, which opens the gate and empties the
  // line; a report saved after it is shown for its 7 s, restarted by a rebuild.
  second->cancel();
  ASSERT_TRUE(runUntil([&] { return about->saveSupportButton()->isEnabled(); }));
  about->finishSupportExport(true);
  clock->advance(std::chrono::milliseconds(5000));
  about->rebuildAboutPanelContent();
  ui::testing::processEvents();
  EXPECT_EQ(about->panel()->frame().y, top);
  EXPECT_EQ(about->supportStatus()->stringValue(), "Bericht gesichert");
  EXPECT_TRUE(about->supportSavedShown());
  EXPECT_TRUE(about->saveSupportButton()->isEnabled());

  // The clear was restarted: 5 s after the rebuild the notice still shows.
  clock->advance(std::chrono::milliseconds(5000));
  ui::testing::processEvents();
  EXPECT_EQ(about->supportStatus()->stringValue(), "Bericht gesichert");
  clock->advance(std::chrono::milliseconds(2100));
  ASSERT_TRUE(runUntil([&] { return about->supportStatus()->stringValue().empty(); }));
  EXPECT_TRUE(about->supportStatus()->isHidden());

  about->setUninstallStatus("");
  CRSetLanguageChoice(std::nullopt);
  about->rebuildAboutPanelContent();
  EXPECT_LT(about->panel()->frame().height, grownHeight);
  EXPECT_EQ(about->panel()->frame().y, top);
}

TEST_F(AboutPanelTest, TooltipsFollowTheSetting) {
  make();
  about->buildAboutPanel();
  const std::vector<ui::View*> controls = {about->websiteButton(),     about->supportAddressButton(),
                                           about->saveSupportButton(), about->uninstallButton(),
                                           about->languagePopUp(),     about->privacyButton()};
  for (ui::View* v : controls) EXPECT_FALSE(ui::toolTip(*v).empty());
  EXPECT_EQ(ui::toolTip(*about->privacyButton()), CRUpdateCheckPolicyURL("en"));
  EXPECT_EQ(ui::toolTip(*about->websiteButton()), buildsettings::kWebsiteToolTip);
  host.tooltips = false;
  about->applyAboutTooltips();
  for (ui::View* v : controls) EXPECT_EQ(ui::toolTip(*v), "");
  host.tooltips = true;
  CRSetLanguageChoice("ar");
  about->rebuildAboutPanelContent();
  EXPECT_EQ(ui::toolTip(*about->privacyButton()), CRUpdateCheckPolicyURL("ar"));
}

TEST_F(AboutPanelTest, UpdateSwitchGoesThroughTheHost) {
  host.updateCheck = false;
  make();
  about->showAboutAndSupport();
  EXPECT_FALSE(about->updateCheckBox()->isChecked());
  host.onSetUpdateCheck = [&](bool) { about->refreshAboutPanel(); };
  about->updateCheckBox()->performClick();
  EXPECT_EQ(host.updateCheckCalls, std::vector<bool>{true});
  EXPECT_TRUE(about->updateCheckBox()->isChecked());
  host.updateCheck = false;
  about->refreshAboutPanel();
  EXPECT_FALSE(about->updateCheckBox()->isChecked());
}

// Lending the content to the introduction window and taking it back.
TEST_F(AboutPanelTest, LendingTable) {
  make();
  int rebuiltPosts = 0;
  std::vector<const void*> rebuiltFor;
  const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(CorvaleAboutContentDidRebuildNotification), [&](const foundation::Notification& n) {
        ++rebuiltPosts;
        rebuiltFor.push_back(n.object);
      });
  auto first = std::make_shared<ui::View>(), second = std::make_shared<ui::View>();

  // Refused: no host, shutting down, the panel on screen unless forced.
  EXPECT_EQ(about->lendAboutContentTo(nullptr, true), (ui::Size{}));
  host.shuttingDownFlag = true;
  EXPECT_EQ(about->lendAboutContentTo(first, true), (ui::Size{}));
  host.shuttingDownFlag = false;
  about->showAboutAndSupport();
  EXPECT_EQ(about->lendAboutContentTo(first, false), (ui::Size{}));
  EXPECT_FALSE(about->contentLent());
  EXPECT_TRUE(about->panel()->isVisible());
  EXPECT_EQ(rebuiltPosts, 0);

  // Forced while visible: the panel hides, the host takes the content's size.
  host.introduction = true;
  const ui::Size lent = about->lendAboutContentTo(first, true);
  EXPECT_GT(lent.width, 0);
  EXPECT_EQ(lent, first->frame().size());
  EXPECT_FALSE(about->panel()->isVisible());
  EXPECT_EQ(about->contentRoot()->superview(), first.get());
  EXPECT_EQ(about->lentAboutUpdateCheckBox(), about->updateCheckBox());
  EXPECT_EQ(rebuiltPosts, 1);

  // The same host again: its size, nothing rebuilt.
  ui::BoxStack* root = about->contentRoot();
  EXPECT_EQ(about->lendAboutContentTo(first, false), lent);
  EXPECT_EQ(about->contentRoot(), root);
  EXPECT_EQ(rebuiltPosts, 1);

  // Showing the panel while the introduction lives brings the introduction forward.
  about->showAboutAndSupport();
  EXPECT_EQ(host.bringForwards, 1);
  EXPECT_FALSE(about->panel()->isVisible());

  // A second host: the content comes back from the first, then goes over; the
  // panel stays hidden while the introduction lives.
  EXPECT_GT(about->lendAboutContentTo(second, false).width, 0);
  EXPECT_EQ(about->contentRoot()->superview(), second.get());
  EXPECT_TRUE(first->subviews().empty());
  EXPECT_FALSE(about->panel()->isVisible());
  EXPECT_EQ(rebuiltPosts, 2);
  // Each post names the host it was built into.
  EXPECT_EQ(rebuiltFor, (std::vector<const void*>{first.get(), second.get()}));

  // Returned with the introduction still there: not shown yet.
  about->returnAboutContent();
  EXPECT_EQ(about->lentAboutUpdateCheckBox(), nullptr);
  EXPECT_EQ(about->contentRoot()->superview(), about->panel()->contentView());
  EXPECT_FALSE(about->panel()->isVisible());
  EXPECT_EQ(rebuiltPosts, 2);
  // Once the introduction is gone, it shows again (it was visible before the first lending).
  host.introduction = false;
  about->returnAboutContent();
  EXPECT_TRUE(about->panel()->isVisible());
  about->returnAboutContent();

  // Hidden before lending: returning does not show it.
  about->panel()->orderOut();
  EXPECT_GT(about->lendAboutContentTo(first, false).width, 0);
  about->returnAboutContent();
  EXPECT_FALSE(about->panel()->isVisible());

  // Lent to an introduction that is gone: showing takes the content back first.
  EXPECT_GT(about->lendAboutContentTo(first, false).width, 0);
  about->showAboutAndSupport();
  EXPECT_FALSE(about->contentLent());
  EXPECT_TRUE(about->panel()->isVisible());
  EXPECT_EQ(about->contentRoot()->superview(), about->panel()->contentView());

  // Visible before lending, but quitting by the time it returns: stays hidden.
  host.introduction = true;
  EXPECT_GT(about->lendAboutContentTo(first, true).width, 0);
  host.introduction = false;
  host.terminationStartedFlag = true;
  about->returnAboutContent();
  EXPECT_FALSE(about->panel()->isVisible());
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// Pictures for a person to look at: English, German, Japanese and Arabic.
TEST_F(AboutPanelTest, RendersInThreeLanguages) {
  make();
  about->showAboutAndSupport();
  for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("de"),
                                                std::optional<std::string>("ja"), std::optional<std::string>("ar")}) {
    CRSetLanguageChoice(code);
    about->rebuildAboutPanelContent();
    about->finishSupportExport(true);
    ui::testing::processEvents(std::chrono::milliseconds(20));
    const ui::Image image = about->panel()->render(2);
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.savePng(testing::picturePath("about-" + code.value_or("en") + ".png")));
  }
}

}  // namespace
}  // namespace ostrel::panels
