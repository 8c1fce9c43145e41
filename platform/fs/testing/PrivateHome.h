// A private, empty home folder for as long as the object lives: HOME points at
// it, and afterwards the previous HOME comes back and the folder goes. For
// fixtures whose code reaches files under $HOME (the volume intent journal,
// the preferences) without being handed a folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ostrel::fs::testing {

class PrivateHome {
 public:
  PrivateHome() {
    if (const char* old = ::getenv("HOME")) old_ = old;
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "corvale-home-XXXXXX").string();
    // Without a folder of its own the test gets a home nothing can be written to.
    path_ = !ec && ::mkdtemp(pattern.data()) ? pattern : "/nonexistent/corvale-home";
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~PrivateHome() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ignored;
    if (path_.rfind("/nonexistent/", 0) != 0) std::filesystem::remove_all(path_, ignored);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> old_;
  std::string path_;
};

}  // namespace ostrel::fs::testing
