// Restart-required mode: the level the pinned Mac speakers are brought down to,
// what a lowering leaves saved, and the prompt with the window layer's alerts
// answered by button, a fake restart request and a manual clock.
#include "app/RestartRequired.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/Localization.h"
#include "platform/desktop/RestartRequest.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// A bundle with the application's string tables, preferences in a temporary
// folder and English as the system's language.
class RestartRequiredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fsys::temp_directory_path() / "corvale-restart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const fsys::path resources = root_ / "Corvale.app" / "Contents" / "Resources";
    fsys::create_directories(resources);
    fsys::create_directories(root_ / "Preferences");
    // The table folders are linked under their own names, not copied. remove_all in TearDown takes
    // away a link without following it, so the source tables stay in place.
    for (const auto& entry : fsys::directory_iterator(CORVALE_STRING_TABLES))
      fsys::create_directory_symlink(entry.path(), resources / entry.path().filename());
    // The domain moves to the temporary folder before standard() is asked for below, so that
    // defaults_ is the store under root_ and the user's own preferences are left alone.
    foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.restarttest",
                                                (root_ / "Preferences").string());
    common::setSystemLanguagesSourceForTesting([] { return std::vector<std::string>{"en"}; });
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((root_ / "Corvale.app").string()));
    // The chosen language is set through a global function and not held by the fixture, and one
    // prompt test sets "de". It is cleared here and in TearDown so that texts follow the system
    // language again.
    CRSetLanguageChoice(std::nullopt);
    defaults_ = foundation::UserDefaults::standard();
  }
  void TearDown() override {
    CRSetLanguageChoice(std::nullopt);
    common::setSystemLanguagesSourceForTesting({});
    foundation::UserDefaults::setStandardDomain({});
    foundation::Bundle::setMainForTesting(nullptr);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown. TearDown also
    // runs when mkdtemp failed; root_ is then empty and there is nothing to remove.
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }

  fsys::path root_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Without a muted scalar, a native level from 0.1 to 1 is expected back as it is, and 0.05, 1.5,
// -0.4, NaN and an absent one become 0.1. With a muted scalar the lower of that result and the
// scalar is expected: 0.8 with 0.3 gives 0.3, 0.2 with 0.5 gives 0.2, and absent with 0.05 gives
// min(0.1, 0.05) = 0.05. The 0.1 floor thus does not apply to the muted scalar.
TEST_F(RestartRequiredTest, PinnedSpeakersAreLoweredToTheSavedLevelOrAFloor) {
  struct Case {
    const char* name;
    bool pin;
    std::optional<float> native;  // written as is
    std::optional<float> muted;
    std::optional<RestartRequiredLowering> expected;
  };
  const Case cases[] = {
      {"pin inactive", false, 0.8f, 0.3f, std::nullopt},
      {"native 0.05", true, 0.05f, std::nullopt, RestartRequiredLowering{0.1f, false}},
      {"native absent", true, std::nullopt, std::nullopt, RestartRequiredLowering{0.1f, false}},
      {"native 0.1", true, 0.1f, std::nullopt, RestartRequiredLowering{0.1f, false}},
      {"native 1", true, 1.0f, std::nullopt, RestartRequiredLowering{1.0f, false}},
      {"native 1.5", true, 1.5f, std::nullopt, RestartRequiredLowering{0.1f, false}},
      {"native negative", true, -0.4f, std::nullopt, RestartRequiredLowering{0.1f, false}},
      {"native NaN", true, kNaN, std::nullopt, RestartRequiredLowering{0.1f, false}},
      {"native 0.8", true, 0.8f, std::nullopt, RestartRequiredLowering{0.8f, false}},
      {"native 0.8, muted 0.3", true, 0.8f, 0.3f, RestartRequiredLowering{0.3f, true}},
      {"native 0.2, muted 0.5", true, 0.2f, 0.5f, RestartRequiredLowering{0.2f, true}},
      {"absent, muted 0.05", true, std::nullopt, 0.05f, RestartRequiredLowering{0.05f, true}},
  };
  for (const Case& c : cases) {
    // The rows share one store, so the levels of the row before are removed first; otherwise
    // "native absent" would read the 0.05 written just before it.
    defaults_->remove("builtInNativeListeningScalar");
    ASSERT_TRUE(settings::saveBuiltInMutedScalar(defaults_.get(), std::nullopt));
    ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults_.get(), c.pin));
    if (c.native) defaults_->setFloat("builtInNativeListeningScalar", *c.native);
    if (c.muted) {
      ASSERT_TRUE(settings::saveBuiltInMutedScalar(defaults_.get(), *c.muted));
    }
    const auto lowering = restartRequiredLowering(defaults_.get());
    // Once this passes, both sides agree on presence, so after the continue c.expected can be
    // dereferenced too.
    ASSERT_EQ(lowering.has_value(), c.expected.has_value()) << c.name;
    if (!lowering) continue;
    EXPECT_FLOAT_EQ(lowering->level, c.expected->level) << c.name;
    EXPECT_EQ(lowering->muted, c.expected->muted) << c.name;
  }
}

// An unchanged level counts as done, like a lowered one, and clears both values. After a failure
// both stay saved, so a later attempt can still read them.
TEST_F(RestartRequiredTest, OnlyAFailedLoweringKeepsThePinAndTheMutedScalar) {
  const std::pair<audio::PinnedLowering, bool> cases[] = {
      {audio::PinnedLowering::unchanged, false},
      {audio::PinnedLowering::lowered, false},
      {audio::PinnedLowering::failed, true},
  };
  for (const auto& [result, kept] : cases) {
    ASSERT_TRUE(settings::saveBuiltInUnityPinActive(defaults_.get(), true));
    ASSERT_TRUE(settings::saveBuiltInMutedScalar(defaults_.get(), 0.3f));
    recordRestartRequiredLowering(result, defaults_.get());
    EXPECT_EQ(settings::builtInUnityPinActive(defaults_.get()), kept) << int(result);
    EXPECT_EQ(settings::builtInMutedScalar(defaults_.get()).has_value(), kept) << int(result);
  }
}

// What one alert showed.
struct Shown {
  ui::AlertStyle style;
  std::string title, message;
  std::vector<std::string> buttons;
};

// Answers the alerts that come up, in order, with the given buttons (then
// "Restart Later"); looks on the main queue until it is destroyed.
class AlertAnswers {
 public:
  // The first look is posted at once, so the object has to exist before the prompt comes up: the
  // alert runs modally inside reachPrompt(), where the test's own code cannot answer it.
  explicit AlertAnswers(std::deque<int> buttons) : state_(std::make_shared<State>()) {
    state_->buttons = std::move(buttons);
    post(state_);
  }
  // A block still in the queue is left there; it finds active false, returns without posting
  // another, and so ends the chain.
  ~AlertAnswers() { state_->active = false; }
  const std::vector<Shown>& shown() const { return state_->shown; }

 private:
  struct State {
    std::deque<int> buttons;
    std::vector<Shown> shown;
    // The alert answered last. Its modal run may still be ending at the next look, and without
    // this check it would be recorded twice and use up a second button.
    ui::Alert* last = nullptr;
    bool active = true;
  };
  // Each look posts the next one, so the polling goes on inside an alert's modal run, which has to
  // serve the main queue for this to work. The block holds the state by shared_ptr and not the
  // AlertAnswers, so it may outlive that object.
  static void post(std::shared_ptr<State> state) {
    (void)dispatch::Queue::main()->async([state] {
      if (!state->active) return;
      ui::Alert* alert = ui::Alert::running();
      if (alert && alert != state->last) {
        state->last = alert;
        state->shown.push_back({alert->style(), alert->messageText(), alert->informativeText(),
                                alert->buttonTitles()});
        // With no answers left the second button is pressed, so an unexpected alert is recorded
        // and closed and does not hang the test.
        const int button = state->buttons.empty() ? ui::kAlertSecondButton : state->buttons.front();
        if (!state->buttons.empty()) state->buttons.pop_front();
        alert->stopModal(button);
      }
      post(state);
    });
  }
  std::shared_ptr<State> state_;
};

class RestartPromptTest : public RestartRequiredTest {
 protected:
  // Starts the delegate; the prompt comes 0.8 s later on the manual clock.
  void launch() {
    RestartRequiredPorts ports;
    ports.defaults = defaults_;
    // state_ is read when the delegate asks, not when launch() runs, so a test can change it
    // between launch() and reachPrompt().
    ports.installerStartupState = [this] { return state_; };
    ports.restartRequest = request_;
    ports.terminate = [this] { ++terminations_; };
    ports.clock = clock_;
    ports.activationListener = false;
    delegate_ = std::make_shared<CorvaleRestartRequiredDelegate>(std::move(ports));
    delegate_->applicationDidFinishLaunching();
    clock_->advance(799ms);
    EXPECT_EQ(terminations_, 0) << "nothing before 0.8 s";
  }
  // Completes 799 ms + 1 ms = 800 ms. If an alert comes up, the call returns after its answer,
  // which is why the tests can check the results straight away.
  void reachPrompt() { clock_->advance(1ms); }

  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
  std::shared_ptr<desktop::FakeRestartRequest> request_ = std::make_shared<desktop::FakeRestartRequest>();
  std::shared_ptr<CorvaleRestartRequiredDelegate> delegate_;
  // 1 is the value with which the prompt appears; the marker test changes it to 0 and 2 and
  // expects a quit.
  std::int32_t state_ = 1;
  int terminations_ = 0;
};

TEST_F(RestartPromptTest, MarkerGoneOrChangedByThePromptQuitsWithoutAnAlert) {
  for (const std::int32_t state : {0, 2}) {
    terminations_ = 0;
    AlertAnswers answers({});
    launch();
    state_ = state;
    reachPrompt();
    ui::testing::processEvents(20ms);
    EXPECT_EQ(terminations_, 1) << state;
    EXPECT_TRUE(answers.shown().empty()) << state;
    EXPECT_EQ(request_->calls, 0) << state;
  }
}

TEST_F(RestartPromptTest, RestartLaterQuits) {
  AlertAnswers answers({ui::kAlertSecondButton});
  launch();
  reachPrompt();
  EXPECT_EQ(terminations_, 1);
  EXPECT_EQ(request_->calls, 0);
  ASSERT_EQ(answers.shown().size(), 1u);
  const Shown& prompt = answers.shown()[0];
  EXPECT_EQ(prompt.style, ui::AlertStyle::Informational);
  EXPECT_EQ(prompt.title, "Installation Complete. Restart Required");
  // rfind with position 0 can match at the start alone, so this checks the opening words and
  // leaves the rest of the text free.
  EXPECT_EQ(prompt.message.rfind("Corvale was installed successfully. Restart your Mac once", 0), 0u)
      << prompt.message;
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Restart Now", "Restart Later"}));
}

TEST_F(RestartPromptTest, RestartNowSendsTheRequestOnceThenQuits) {
  AlertAnswers answers({ui::kAlertFirstButton});
  launch();
  reachPrompt();
  EXPECT_EQ(request_->calls, 1);
  EXPECT_EQ(terminations_, 1);
  // The prompt uses up the one given answer; a further alert would get the second button and still
  // be counted here.
  EXPECT_EQ(answers.shown().size(), 1u) << "no second alert";
}

TEST_F(RestartPromptTest, AFailedRestartRequestIsToldThenQuitsWithoutRetry) {
  // With this result the request counts as failed. The first answer picks Restart Now and the
  // second closes the warning; calls staying at 1 shows that closing it does not send the request
  // again.
  request_->result = -13;
  AlertAnswers answers({ui::kAlertFirstButton, ui::kAlertFirstButton});
  launch();
  reachPrompt();
  EXPECT_EQ(request_->calls, 1);
  EXPECT_EQ(terminations_, 1);
  ASSERT_EQ(answers.shown().size(), 2u);
  const Shown& warning = answers.shown()[1];
  EXPECT_EQ(warning.style, ui::AlertStyle::Warning);
  EXPECT_EQ(warning.title, "Restart Could Not Be Opened");
  EXPECT_EQ(warning.message, "Restart your Mac from the Apple menu before using Corvale audio.");
  EXPECT_EQ(warning.buttons, std::vector<std::string>{"OK"});
}

TEST_F(RestartPromptTest, TheChosenLanguageTitlesThePrompt) {
  // The system language is still "en", so German titles show that the choice takes precedence.
  CRSetLanguageChoice("de");
  AlertAnswers answers({ui::kAlertSecondButton});
  launch();
  reachPrompt();
  ASSERT_EQ(answers.shown().size(), 1u);
  EXPECT_EQ(answers.shown()[0].title, "Installation abgeschlossen. Neustart erforderlich");
  EXPECT_EQ(answers.shown()[0].buttons, (std::vector<std::string>{"Jetzt neu starten", "Später neu starten"}));
}

// Every language but English holds the prompt's seven keyed texts.
TEST(RestartPromptTables, EveryLanguageTranslatesThePrompt) {
  const char* const keys[] = {"RestartPromptTitle",      "RestartPromptMessage",
                              "RestartPromptNow",        "RestartPromptLater",
                              "RestartPromptErrorTitle", "RestartPromptErrorMessage",
                              "RestartPromptErrorButton"};
  for (const std::string& code : CRSupportedLanguageCodes()) {
    if (code == "en") continue;
    std::ifstream in(std::string(CORVALE_STRING_TABLES) + "/" + code + ".lproj/Localizable.strings",
                     std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const auto table = foundation::parseStringTable(bytes.str());
    ASSERT_TRUE(table) << code;
    for (const char* key : keys) {
      const auto found = table->find(key);
      // A missing key ends the test at once, since found could not be dereferenced; an empty text
      // is noted and the loop goes on.
      ASSERT_NE(found, table->end()) << code << ": " << key;
      EXPECT_FALSE(found->second.asString().empty()) << code << ": " << key;
    }
  }
}

}  // namespace
}  // namespace ostrel::app
