// The device slide driven through its interface, on the fake status menu.
#include "onboarding/DevicePairSlide.h"

#include <gtest/gtest.h>

#include "onboarding/MenuPictures.h"
#include "onboarding/tests/FakeMenuActions.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {
namespace {

class DevicePairSlideTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }

  // A stage whose menu pictures come from the fake menus; records what was
  // asked. The click is armed with volume control on.
  SlideStage stageWith(bool volumeEnabled) {
    state.volumeEnabled = volumeEnabled;
    SlideStage stage;
    stage.state = &state;
    stage.menus = actions.get();
    stage.targets = actions.get();
    stage.showMenu = [this](ui::Layer& scene, const std::vector<long>& submenus) {
      asked = submenus;
      return pictures.show(scene, submenus, menuPictureSource(actions.get(), nullptr, "Thu 17 Dec 09:00"));
    };
    return stage;
  }

  // The application's target role, as the window hands it to the slide.
  std::function<std::shared_ptr<TargetActions>()> targets() {
    return [a = actions]() -> std::shared_ptr<TargetActions> { return a; };
  }

  std::shared_ptr<testing::FakeMenuActions> actions = std::make_shared<testing::FakeMenuActions>();
  CorvaleOnboardingState state;
  MenuPictures pictures;
  std::vector<long> asked;
};

TEST_F(DevicePairSlideTest, PicturesBothDeviceSubmenusAndRingsTheTargetOnlyForAClickThatHappens) {
  struct Case {
    const char* name;
    bool armed;
    bool suggestCurrent;
    std::size_t rings;
  } cases[] = {
      // The automatic target is picked only when its switch is armed.
      {"armed, another target suggested", true, false, 2},
      {"not armed, another target suggested", false, false, 1},
      // The current target: its click is the one the pointer makes.
      {"not armed, current suggested", false, true, 2},
  };
  for (const Case& c : cases) {
    if (c.suggestCurrent) actions->autoTarget = actions->target->items().back();
    DevicePairSlide slide(targets());
    const LayerPtr scene = slide.buildScene(stageWith(c.armed));
    ASSERT_TRUE(scene) << c.name;
    EXPECT_EQ(slide.clickArmed(), c.armed) << c.name;
    EXPECT_EQ(asked, (std::vector<long>{kOnboardingTargetMenu, kOnboardingOutputPairMenu})) << c.name;
    ASSERT_EQ(slide.menu().submenus.size(), 2u) << c.name;
    EXPECT_TRUE(slide.menu().submenus[0].layer && slide.menu().submenus[1].layer) << c.name;
    EXPECT_EQ(slide.marks().rings.size(), c.rings) << c.name;
    ASSERT_TRUE(slide.marks().pointer) << c.name;
    EXPECT_EQ(slide.marks().pointer->superlayer(), scene.get()) << c.name;
    // The pictures are the window's: the live menu reads the submenus scripted here.
    EXPECT_EQ(pictures.scriptedSubmenus().size(), 2u) << c.name;
  }
}

TEST_F(DevicePairSlideTest, WithoutAStatusMenuOrTheApplicationTheSceneIsTheBarePicture) {
  DevicePairSlide slide(targets());
  SlideStage bare;
  const LayerPtr scene = slide.buildScene(bare);
  ASSERT_TRUE(scene);
  EXPECT_FALSE(slide.marks().pointer);
  EXPECT_TRUE(scene->sublayers().empty());
  // The menus pictured without the application's items: the script rings
  // the current target and pair.
  SlideStage noItems = stageWith(false);
  noItems.menus = nullptr;
  noItems.targets = nullptr;
  slide.buildScene(noItems);
  EXPECT_TRUE(pictures.shown());
  EXPECT_TRUE(slide.marks().pointer);
  EXPECT_EQ(slide.marks().rings.size(), 2u);
}

}  // namespace
}  // namespace ostrel::onboarding
