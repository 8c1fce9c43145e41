// A test fixture shared by the folders whose tests read the application's
// strings: a temporary bundle whose Resources are the real string tables, a
// private standard user defaults domain and Qt drawing offscreen.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::common::testing {

// Opened on construction, undone on destruction. `tag` names the temporary
// folder and the defaults domain ("menu": corvale-menu-…, ….menutest).
class StringTablesBundle {
 public:
  StringTablesBundle(const std::string& tag, std::vector<std::string> systemLanguages);
  ~StringTablesBundle();
  StringTablesBundle(const StringTablesBundle&) = delete;
  StringTablesBundle& operator=(const StringTablesBundle&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace ostrel::common::testing
