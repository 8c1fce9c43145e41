#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string variable(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "";
}

// Whatever HOME the runner gives, a test program starts on a home of its own:
// the XDG folders follow it and the runtime folder is private too.
TEST(PrivateTestHomeTest, TheProgramRunsOnAHomeOfItsOwn) {
  const std::string root = variable("CORVALE_PRIVATE_TEST_HOME");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(variable("HOME"), root + "/home");
  EXPECT_EQ(variable("XDG_RUNTIME_DIR"), root + "/run");
  if (const passwd* user = ::getpwuid(::getuid())) {
    EXPECT_NE(variable("HOME"), user->pw_dir);
  }
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    EXPECT_EQ(::getenv(name), nullptr) << name;
  for (const std::string& folder : {root + "/home", root + "/run"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

}  // namespace
