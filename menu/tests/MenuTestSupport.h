// Shared test fixtures: the application's real string tables in a temporary
// bundle, a private preferences folder, and views for the tests to build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/tests/StringTablesBundle.h"
#include "controller/Types.h"
#include "menu/Snapshot.h"

namespace ostrel::menu::testing {

// Opens a bundle whose Resources are the real string tables, a private
// standard user defaults domain and a private $HOME; undone on destruction.
class LocalizedBundle {
 public:
  LocalizedBundle();
  // nullopt: the system's language (English in tests).
  void setLanguage(const std::optional<std::string>& code);
  const std::filesystem::path& root() const { return bundle_.root(); }

 private:
  common::testing::StringTablesBundle bundle_;
};

// An output target with the usual fields filled.
audio::Target target(const std::string& uid, const std::string& name, std::uint32_t channels,
                      double rate = 48000);

// An active engine snapshot on `devices`, the active one `active`, pair left-right.
MenuSnapshot activeSnapshot(std::vector<audio::Device> devices, const std::string& active,
                            std::uint32_t left = 1, std::uint32_t right = 2);

// Volume control on, the engine route playing on `name`; no devices listed.
MenuSnapshot engineOn(const std::string& uid, const std::string& name);

// Where pictures of what the tests drew go.
std::string picturePath(const std::string& name);

}  // namespace ostrel::menu::testing
