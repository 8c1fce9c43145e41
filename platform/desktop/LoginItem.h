// Launch at login. On Linux this is an XDG autostart entry
// (com.quarrytone.corvale.desktop) whose Exec line starts the running bundle's
// executable; "requires approval" never happens here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

enum LoginItemStatus : int {
  kLoginItemNotRegistered = 0,
  kLoginItemEnabled = 1,
  kLoginItemRequiresApproval = 2,
  kLoginItemNotFound = 3,  // the process does not run from a bundle
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // One of LoginItemStatus.
  virtual int status() = 0;
  // Registers the running bundle; nullopt on success, else an error text.
  virtual std::optional<std::string> registerItem() = 0;
  // Removes our entry; nullopt on success, else an error text.
  virtual std::optional<std::string> unregisterItem() = 0;
};

// Where the autostart entry lives and what it starts; empty fields are taken
// at each call from the environment and the main bundle.
struct AutostartOptions {
  std::string autostartFolder;  // else $XDG_CONFIG_HOME/autostart, else ~/.config/autostart
  std::string executablePath;   // else the main bundle's executable
};

inline constexpr std::string_view kAutostartEntryName = "com.quarrytone.corvale.desktop";

// The folder the entry goes into (empty without a home folder).
std::string autostartFolder(const AutostartOptions& options = {});

// The production login item.
std::shared_ptr<LoginItem> makeAutostartLoginItem(AutostartOptions options = {});

// Desktop-entry Exec quoting: each argument in double quotes with '"', '`',
// '$' and '\' escaped, '%' doubled, then the value escape of the key file.
// nullopt when an argument holds a line break or another control character.
std::optional<std::string> quoteExecLine(const std::vector<std::string>& args);
// The inverse of quoteExecLine for a value as read from the file; nullopt when malformed.
std::optional<std::vector<std::string>> parseExecLine(std::string_view value);

// A login item held in memory, for tests.
class FakeLoginItem final : public LoginItem {
 public:
  int statusValue = kLoginItemNotRegistered;
  std::optional<std::string> registerError;    // returned by registerItem when set
  std::optional<std::string> unregisterError;  // returned by unregisterItem when set
  int registerCalls = 0;
  int unregisterCalls = 0;

  int status() override { return statusValue; }
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregisterItem() override;
};

}  // namespace ostrel::desktop
