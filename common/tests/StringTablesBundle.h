// A test fixture shared by the folders whose tests read the application's
// strings: a temporary bundle whose Resources are the real string tables, a
// private standard user defaults domain, a private $HOME and Qt drawing offscreen.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::common::testing {

// Opened on construction, undone on destruction. `tag` names the temporary
// folder and the defaults domain ("menu": corvale-menu-…, ….menutest). HOME is
// <root>/home. One opened inside another gives the outer one back when it closes.
class StringTablesBundle {
 public:
  StringTablesBundle(const std::string& tag, std::vector<std::string> systemLanguages);
  ~StringTablesBundle();
  StringTablesBundle(const StringTablesBundle&) = delete;
  StringTablesBundle& operator=(const StringTablesBundle&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  void apply() const;

  std::filesystem::path root_;
  std::string domain_;
  std::vector<std::string> systemLanguages_;
  std::optional<std::string> oldHome_;
};

}  // namespace ostrel::common::testing
