/*
 * Keeps the start at login as one desktop entry file in the autostart folder, whose Exec line
 * names this application's executable. registerItem builds that line with quoteExecLine and
 * replaces the file. status and unregisterItem read the file back, and parseExecLine undoes the
 * quoting so that isOurs can compare the first argument with the executable path. The two Exec
 * functions must therefore stay inverse to each other, or a registered item would no longer be
 * recognized. AutostartLoginItem holds only its options, so each call looks at the disk anew;
 * FakeLoginItem keeps its status in a field instead.
 */
#include "platform/desktop/LoginItem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"

namespace ostrel::desktop {
namespace {

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not count as control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// An empty result means there is neither a configured path nor a main bundle; the callers check
// for it before they touch the disk.
std::string executablePath(const AutostartOptions& options) {
  if (!options.executablePath.empty()) return options.executablePath;
  auto bundle = foundation::Bundle::main();
  return bundle ? bundle->executablePath() : std::string();
}

// The value of key in the [Desktop Entry] group; nullopt when absent.
std::optional<std::string> entryValue(const std::string& contents, std::string_view key) {
  bool inEntry = false;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string_view line(contents.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      // Any other group header ends the entry group, so an Exec line in an action group is not
      // taken for the main one.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A matching prefix is not enough: looking for "Exec" in "ExecPath=x" leaves "Path=x", which
    // does not start with an equals sign.
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

class AutostartLoginItem final : public LoginItem {
 public:
  explicit AutostartLoginItem(AutostartOptions options) : options_(std::move(options)) {}

  int status() override {
    std::string exe = executablePath(options_);
    if (exe.empty()) return kLoginItemNotFound;
    std::string folder = autostartFolder(options_);
    if (folder.empty()) return kLoginItemNotRegistered;
    const auto contents = fs::readFile(entryPath(folder), 1 << 20);
    if (!contents) return kLoginItemNotRegistered;
    // An absent Hidden key compares unequal to "true", so only an explicit Hidden=true turns our
    // entry off. An entry that starts another copy counts as not registered.
    return isOurs(*contents, exe) && entryValue(*contents, "Hidden") != "true" ? kLoginItemEnabled
                                                                               : kLoginItemNotRegistered;
  }

  std::optional<std::string> registerItem() override {
    std::string exe = executablePath(options_);
    if (exe.empty()) return std::string("The application does not run from a bundle.");
    // Quoting comes before any folder is made, so a rejected path leaves the disk unchanged.
    auto exec = quoteExecLine({exe});
    if (!exec) return std::string("The application path contains a line break or control character.");
    std::string folder = autostartFolder(options_);
    if (folder.empty()) return std::string("The home folder is not known.");
    if (!fs::makeFolders(folder, 0700))
      return "Could not create " + folder + ": " + std::strerror(errno);
    std::string contents =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Corvale\n"
        "Exec=" + *exec + "\n"
        "X-GNOME-Autostart-enabled=true\n";
    // There is no isOurs check here: registering takes over an entry that another copy wrote, and
    // that copy's status then reads as not registered.
    if (const auto written = fs::replaceFileAtomically(entryPath(folder), contents, 0644); !written)
      return "Could not write the autostart entry: " + written.error();
    return std::nullopt;
  }

  std::optional<std::string> unregisterItem() override {
    std::string exe = executablePath(options_);
    if (exe.empty()) return std::string("The application does not run from a bundle.");
    std::string folder = autostartFolder(options_);
    // Without a folder there can be no entry, so there is nothing to remove and the call succeeds.
    if (folder.empty()) return std::nullopt;
    const auto contents = fs::readFile(entryPath(folder), 1 << 20);
    // Another copy's entry is not ours to remove.
    if (!contents || !isOurs(*contents, exe)) return std::nullopt;
    // An entry that vanished between the read and this call is already in the wanted state, so
    // ENOENT is no error.
    if (unlink(entryPath(folder).c_str()) != 0 && errno != ENOENT)
      return std::string("Could not remove the autostart entry: ") + std::strerror(errno);
    return std::nullopt;
  }

 private:
  static std::string entryPath(const std::string& folder) {
    return folder + "/" + std::string(kAutostartEntryName);
  }
  static bool isOurs(const std::string& contents, const std::string& exe) {
    auto exec = entryValue(contents, "Exec");
    if (!exec) return false;
    auto args = parseExecLine(*exec);
    // The comparison is by text: another spelling of the same file, such as a path through a link,
    // is not ours. Further arguments are ignored.
    return args && !args->empty() && args->front() == exe;
  }

  AutostartOptions options_;
};

}  // namespace

std::string autostartFolder(const AutostartOptions& options) {
  if (!options.autostartFolder.empty()) return options.autostartFolder;
  // A relative value is passed over and the home folder's .config is used instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::string(config) + "/autostart";
  std::string home = fs::homeFolder();
  if (home.empty()) return {};
  return home + "/.config/autostart";
}

std::optional<std::string> quoteExecLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (unsigned char c : arg) {
      // A line break would end the Exec line and turn the rest of the path into a line of its own
      // in the file.
      if (isControl(c)) return std::nullopt;
      switch (c) {
        case '"': case '`': case '$': line += "\\\\"; line += char(c); break;  // \" after the value escape
        // One backslash becomes two for the Exec quoting, and each of these is doubled again by
        // the value escape, which makes four in the file.
        case '\\': line += "\\\\\\\\"; break;
        case '%': line += "%%"; break;
        default: line += char(c);
      }
    }
    line += '"';
  }
  return line;
}

// Returns nullopt for malformed text. For example "/a\\$b" in quotes becomes "/a\$b" after the
// value escapes and /a$b after the quoting, which is what quoteExecLine was given.
std::optional<std::vector<std::string>> parseExecLine(std::string_view value) {
  // First the key file's value escapes, then the Exec quoting, then field codes.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      // An unknown escape rejects the whole value rather than being kept as text.
      default: return std::nullopt;
    }
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = text[i] == '"';
    if (quoted) {
      ++i;
      for (;;) {
        if (i == text.size()) return std::nullopt;
        char c = text[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i == text.size()) return std::nullopt;
          char e = text[i++];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          arg += e;
        } else {
          arg += c;
        }
      }
      // A closing quote has to end the argument, so "a"b is rejected instead of being joined to
      // ab.
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        // Outside quotes, a quote or backslash has no accepted meaning and rejects the line.
        if (text[i] == '"' || text[i] == '\\') return std::nullopt;
        arg += text[i++];
      }
    }
    std::string expanded;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        expanded += arg[k];
      } else if (k + 1 < arg.size()) {
        // 100%% gives 100%, and a%Ub gives ab; a percent sign at the very end rejects the line.
        if (arg[++k] == '%') expanded += '%';  // other field codes expand to nothing here
      } else {
        return std::nullopt;
      }
    }
    // A lone field code such as %U stands for no argument at all.
    if (!expanded.empty() || quoted || arg.empty()) args.push_back(std::move(expanded));
  }
  // A blank value gives an empty list and not nullopt, which is why isOurs checks for both.
  return args;
}

std::shared_ptr<LoginItem> makeAutostartLoginItem(AutostartOptions options) {
  return std::make_shared<AutostartLoginItem>(std::move(options));
}

std::optional<std::string> FakeLoginItem::registerItem() {
  // Calls are counted before the error is looked at, so failed attempts count too, while
  // statusValue changes only on success.
  ++registerCalls;
  if (registerError) return registerError;
  statusValue = kLoginItemEnabled;
  return std::nullopt;
}

std::optional<std::string> FakeLoginItem::unregisterItem() {
  ++unregisterCalls;
  if (unregisterError) return unregisterError;
  statusValue = kLoginItemNotRegistered;
  return std::nullopt;
}

}  // namespace ostrel::desktop
