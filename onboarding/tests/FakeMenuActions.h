// A stand-in for the application's onboarding actions: a status menu with the
// real row classes, its two device submenus, help requests and lent content
// that tests record. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding::testing {

// The constructor builds all three menus, so a test can use the fake at once and read its public
// fields afterwards. Calls are answered from those menus, counted or recorded, or passed to the
// hooks lend, giveBack and checkbox, which a test fills in to put a real panel behind the fake.
// With the hooks left empty, nothing is lent and there is no checkbox.
class FakeMenuActions : public QuietActions {
 public:
  std::shared_ptr<ui::Menu> main = std::make_shared<ui::Menu>(), target = std::make_shared<ui::Menu>(),
                            pair = std::make_shared<ui::Menu>();
  std::shared_ptr<ui::MenuItem> volume, targetRoot, pairRoot, bass, mono, login, tooltips, about, quit;
  // Answers both the suggested and the automatic target. It is the Studio 8 row, which is off
  // while Display Audio is on, so a test can tell the suggestion from the selected row.
  std::shared_ptr<ui::MenuItem> autoTarget;
  bool openLeft = true;

  int autoEnables = 0, hides = 0, returns = 0;
  std::vector<std::shared_ptr<ui::MenuItem>> helpRequests;
  // Only the latest request's frames are kept, while helpRequests keeps every item in order.
  HelpFrames lastFrames;
  // Lending: the host it was lent to; the answer and the checkbox given.
  std::function<ui::Size(const std::shared_ptr<ui::View>&, bool)> lend;
  std::function<void()> giveBack;
  std::function<std::shared_ptr<ui::View>()> checkbox;

  FakeMenuActions() {
    volume = add(*main, "Volume Control", ui::ItemState::On);
    main->addItem(ui::MenuItem::separator());
    targetRoot = add(*main, "Target Device");
    targetRoot->setSubmenu(target);
    pairRoot = add(*main, "Output Pair");
    pairRoot->setSubmenu(pair);
    main->addItem(ui::MenuItem::separator());
    bass = add(*main, "Bass Focus");
    mono = add(*main, "Mono");
    main->addItem(ui::MenuItem::separator());
    login = add(*main, "Launch at Login", ui::ItemState::On);
    tooltips = add(*main, "Show Tooltips", ui::ItemState::On);
    about = add(*main, "About, Help & Language");
    quit = add(*main, "Quit Corvale");
    add(*target, "Mac Speakers");
    autoTarget = add(*target, "Studio 8");
    add(*target, "Display Audio", ui::ItemState::On);
    add(*pair, "Outputs 1-2", ui::ItemState::On);
    add(*pair, "Outputs 3-4");
  }

  static std::shared_ptr<ui::MenuItem> add(ui::Menu& m, const std::string& title,
                                           ui::ItemState state = ui::ItemState::Off) {
    auto item = std::make_shared<ui::MenuItem>(title);
    item->setState(state);
    item->setAction([](ui::MenuItem&) {});
    item->setToolTip(title + " help");
    m.addItem(item);
    return item;
  }

  ui::Menu* onboardingMenu(int index) override {
    return index == 0 ? main.get() : index == 1 ? target.get() : index == 2 ? pair.get() : nullptr;
  }
  // The index is a fixed code, not a row position: 3 is Launch at Login, which stands at place 8
  // of the main menu when separators are counted. Bass Focus, Mono and Quit have no code, and an
  // unknown code gives null.
  std::shared_ptr<ui::MenuItem> onboardingMenuItem(int index) override {
    switch (index) {
      case 0: return volume;
      case 1: return targetRoot;
      case 2: return pairRoot;
      case 3: return login;
      case 4: return tooltips;
      case 5: return about;
      default: return nullptr;
    }
  }
  std::shared_ptr<ui::View> onboardingMirrorViewForMenuItem(const std::shared_ptr<ui::MenuItem>& item) override {
    if (!item || item->isSeparator() || item->isHidden()) return nullptr;
    // Tested before the pair menu, so a row with a submenu becomes a root row whatever menu it is
    // in. openLeft is read here: changing it affects only rows made later.
    if (item->submenu()) {
      auto row = std::make_shared<menu::CorvaleSubmenuRootRow>(item->title(), openLeft);
      row->setEnabledAppearance(item->isEnabled());
      return row;
    }
    // The owning menu decides the kind of row: the two output rows get a pair row, while device
    // rows fall through to the plain action row.
    if (item->menu() == pair.get()) {
      menu::CorvaleOutputPairMenuRowSpec spec;
      spec.channels = item->title();
      spec.selected = item->state() == ui::ItemState::On;
      return menu::CorvaleOutputPairMenuRow::create(&spec);
    }
    auto row = std::make_shared<menu::CorvaleMenuActionRow>(item);
    row->syncFromMenuItem();
    return row;
  }
  void onboardingScheduleHelpForItem(const std::shared_ptr<ui::MenuItem>& item, HelpFrames frames) override {
    helpRequests.push_back(item);
    lastFrames = std::move(frames);
  }
  void onboardingHideHelp() override { ++hides; }
  void onboardingAutoEnableCorvale() override { ++autoEnables; }
  std::shared_ptr<ui::MenuItem> onboardingSuggestedTargetItem() override { return autoTarget; }
  std::shared_ptr<ui::MenuItem> onboardingAutoTargetItem() override { return autoTarget; }
  // A zero size stands for a refused lending.
  ui::Size onboardingLendInfoContentTo(const std::shared_ptr<ui::View>& host, bool force) override {
    return lend ? lend(host, force) : ui::Size{};
  }
  // Counted before the hook runs and even without one, so returns tells how often the call came,
  // not whether content was out.
  void onboardingReturnInfoContent() override {
    ++returns;
    if (giveBack) giveBack();
  }
  std::shared_ptr<ui::View> onboardingInfoUpdateCheckBox() override { return checkbox ? checkbox() : nullptr; }
};

}  // namespace ostrel::onboarding::testing
