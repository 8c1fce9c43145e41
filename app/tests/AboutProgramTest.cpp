// The About panel in the real Corvale program, as a new user tries it (see
// MenuBarHarness.h): opened from the status menu, switched to German, and the
// support report saved into Downloads under the proposed name.
#include <sys/stat.h>

#include "app/tests/MenuBarHarness.h"

namespace ostrel::app {
namespace {

using namespace harness;

class AboutProgramTest : public MenuBarProgram {
 protected:
  // The application's visible window whose title matches `pattern`; empty when none.
  std::string windowNamed(const std::string& pattern) const {
    std::istringstream in(shell("xdotool search --all --onlyvisible --pid " + std::to_string(app_.pid()) +
                                " --name '" + pattern + "' 2>/dev/null"));
    std::string id;
    in >> id;
    return id;
  }
  std::string windowName(const std::string& window) const {
    std::string name = shell("xdotool getwindowname " + window + " 2>/dev/null");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
  }
  // Takes a picture of the screen and reads the text inside `box`.
  ScreenText read(const std::string& name, const Box& box) {
    const std::string picture = screenshot(name);
    shell("import -window root '" + picture + "'");
    return readScreen(picture, box);
  }
  std::vector<std::filesystem::path> savedReports() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_.path() + "/Downloads", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("Corvale-Support-Report-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".txt") == 0)
        out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(AboutProgramTest, AboutInGermanSavesTheSupportReport) {
  std::filesystem::create_directories(home_.path() + "/Downloads");
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(openMenu(screenshot("about-1-status-menu.png")));
  const auto row = menuText_.find("About,");
  ASSERT_TRUE(row.has_value()) << menuText_.text();
  click(*row);

  std::string panel;
  ASSERT_TRUE(waitUntil([&] { return !(panel = windowNamed("^About Corvale$")).empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  const Box before = geometry(panel);
  const ScreenText english = read("about-2-english.png", before);
  EXPECT_TRUE(english.contains("Help, Contact & Language"))
      << english.text() << " in " << before.x << "," << before.y << " " << before.width << "x" << before.height;
  const auto popUp = english.find("System Language");
  ASSERT_TRUE(popUp.has_value()) << english.text();

  // The language list opens over the pop-up; choose Deutsch.
  click(*popUp);
  std::this_thread::sleep_for(800ms);
  const ScreenText list = read("about-3-language-list.png", {0, 0, 1920, 1080});
  const auto german = list.find("Deutsch");
  ASSERT_TRUE(german.has_value()) << list.text();
  click(*german);

  // Rebuilt in German, its top edge where it was.
  ASSERT_TRUE(waitUntil([&] { return windowName(panel) == "Über Corvale"; }, 10s)) << windowName(panel);
  std::this_thread::sleep_for(500ms);
  const Box after = geometry(panel);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(storedString("CorvaleLanguage"), "de");
  const ScreenText deutsch = read("about-4-german.png", after);
  EXPECT_TRUE(deutsch.contains("Hilfe, Kontakt & Sprache")) << deutsch.text();
  const auto button = deutsch.find("Supportbericht sichern");
  ASSERT_TRUE(button.has_value()) << deutsch.text();
  click(*button);

  // The save panel proposes Downloads and the name; Return accepts it.
  std::string dialog;
  ASSERT_TRUE(waitUntil([&] { return !(dialog = windowNamed("Supportbericht sichern")).empty(); }, 10s));
  std::this_thread::sleep_for(800ms);
  shell("import -window root '" + screenshot("about-5-save-panel.png") + "'");
  shell("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool key --clearmodifiers Return");

  std::vector<std::filesystem::path> reports;
  ASSERT_TRUE(waitUntil([&] { return !(reports = savedReports()).empty(); }, 120s));
  ASSERT_EQ(reports.size(), 1u);
  // The notice shows for 7 s.
  std::this_thread::sleep_for(300ms);
  const ScreenText saved = read("about-6-saved.png", geometry(panel));
  EXPECT_TRUE(saved.contains("Bericht gesichert")) << saved.text();

  struct stat st {};
  ASSERT_EQ(::stat(reports.front().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = readAll(reports.front().string());
  EXPECT_EQ(text.rfind("Corvale Support Report", 0), 0u) << text.substr(0, 200);
  EXPECT_TRUE(windowNamed("Supportbericht sichern").empty());
}

}  // namespace
}  // namespace ostrel::app
