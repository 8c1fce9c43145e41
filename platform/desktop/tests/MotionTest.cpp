// The desktop's motion setting through the keyfile GSettings backend in a
// private home. GLib keeps its settings state for the life of a process, so
// each case reads in a child of its own.
#include "platform/desktop/Motion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ostrel::desktop {
namespace {

class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvale-motion-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // What reduceMotion() answers in a child whose keyfile holds `animations`
  // (none: no keyfile); without the schema when `schema` is false. -1: the child failed.
  int readInChild(std::optional<bool> animations, bool schema) {
    const std::string home = root_ + "/home";
    std::filesystem::create_directories(home + "/.config/glib-2.0/settings");
    if (animations) {
      std::ofstream(home + "/.config/glib-2.0/settings/keyfile")
          << "[org/gnome/desktop/interface]\nenable-animations=" << (*animations ? "true" : "false") << "\n";
    }
    const std::string empty = root_ + "/empty";
    std::filesystem::create_directories(empty);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::setenv("XDG_DATA_HOME", empty.c_str(), 1);
      ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
      if (schema) {
        ::unsetenv("GSETTINGS_SCHEMA_DIR");
        ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
      } else {
        ::setenv("GSETTINGS_SCHEMA_DIR", empty.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
      }
      ::_exit(reduceMotion() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string root_;
};

TEST_F(MotionTest, AnimationsOffMeansReducedMotion) {
  if (!std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml"))
    GTEST_SKIP() << "the desktop schemas are not installed";
  struct Case {
    const char* name;
    std::optional<bool> animations;
    bool schema;
    int want;
  };
  const Case cases[] = {
      {"animations off", false, true, 1},
      {"animations on", true, true, 0},
      {"nothing set: the schema's default (on)", std::nullopt, true, 0},
      {"no schema", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readInChild(c.animations, c.schema), c.want);
  }
}

TEST(FakeMotionPreference, AnswersAndCounts) {
  FakeMotionPreference fake;
  EXPECT_FALSE(fake.reduceMotion());
  fake.reduced = true;
  EXPECT_TRUE(fake.reduceMotion());
  EXPECT_EQ(fake.reads, 2);
}

}  // namespace
}  // namespace ostrel::desktop
