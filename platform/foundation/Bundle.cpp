/*
 * Opens an application bundle folder, reads its Info.plist and answers questions about its
 * resources and localized strings. Bundle::atPath works out the folder layout once and stores it
 * in an Impl, and Bundle::main does the same for the running process and remembers the outcome
 * under a global lock. String lookups walk a list of language folders and load each table on first
 * use through parseStringTable, which accepts binary, XML and plain text forms. Parsed tables stay
 * in a per-bundle cache that is guarded by that bundle's own mutex. Failures inside these loaders
 * and lookups turn into null, nullopt or a fallback string instead of exceptions.
 */
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"
#include "platform/fs/AtomicFile.h"

namespace ostrel::foundation {
namespace {

// Size limits handed to fs::readFile: 4 MiB for an Info.plist and 16 MiB for one string table.
constexpr std::size_t kMaxInfoBytes = 4u * 1024 * 1024;
constexpr std::size_t kMaxTableBytes = 16u * 1024 * 1024;

bool isFolder(const std::string& path) {
  struct stat st {};
  // The empty check comes first, and stat follows symbolic links, so a link to a folder counts as
  // a folder. Any stat error reads as "not a folder".
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // The root has to stay "/": for "/usr" the slash is at 0, and a plain substr would give an empty
  // string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A resource name or language code that stays one component of its folder.
bool isPlainName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would stop after the slash. A NUL has to be refused because c_str() paths end there, so the
  // file opened would differ from the name checked.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Encodes one code point as one to four bytes. Surrogates and values above 0x10FFFF become U+FFFD
// first, so the output stays valid UTF-8. For example 0xE9 takes the two-byte branch and gives C3
// A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The slash is part of this set, so an unquoted a//b is read as one word; "//" starts a comment
// only where a token could begin.
bool isUnquotedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// The text form of a string table over UTF-8.
class StringsParser {
 public:
  explicit StringsParser(std::string_view text) : text_(text) {}

  std::optional<cf::Dictionary> parse() {
    cf::Dictionary out;
    for (;;) {
      if (!skipSpaceAndComments()) return std::nullopt;
      // Running out of text between entries is the normal end, so an empty or comment-only file
      // gives an empty table rather than a failure.
      if (pos_ >= text_.size()) return out;
      std::string key;
      if (!readString(key)) return std::nullopt;
      if (!skipSpaceAndComments()) return std::nullopt;
      std::string value;
      if (peek() == '=') {
        ++pos_;
        if (!skipSpaceAndComments() || !readString(value)) return std::nullopt;
        if (!skipSpaceAndComments()) return std::nullopt;
      } else {
        value = key;  // "key"; stands for "key" = "key";
      }
      if (peek() == ';') {
        ++pos_;
      } else if (pos_ < text_.size()) {
        return std::nullopt;
      }
      // Assignment through operator[] means that a key given twice keeps its last value.
      out[cf::text::sanitizeUtf8(key)] = cf::Value::string(value);
    }
  }

 private:
  // Returns NUL at the end of the text, which matches none of the characters the callers compare
  // with, so they need no bounds check of their own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // Returns false only for a block comment that never closes; reaching the end of the text is
  // success.
  bool skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;  // unterminated comment
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool readString(std::string& out) {
    if (peek() == '"') return readQuoted(out);
    std::size_t start = pos_;
    while (pos_ < text_.size() && isUnquotedChar(text_[pos_])) ++pos_;
    // An empty bare word is an error, which also stops parse from looping without progress on a
    // stray character.
    if (pos_ == start) return false;
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool readQuoted(std::string& out) {
    ++pos_;  // opening quote
    // Holds a high surrogate from one \U escape until the next character shows whether its low
    // half follows. Zero means none is waiting, which is unambiguous because high surrogates start
    // at 0xD800.
    char32_t pendingHigh = 0;
    // Has to run before anything else is appended, so that an unpaired high surrogate becomes
    // U+FFFD in its proper place.
    auto flushHigh = [&] {
      if (pendingHigh) appendUtf8(out, 0xFFFD);
      pendingHigh = 0;
    };
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        flushHigh();
        return true;
      }
      if (c != '\\') {
        flushHigh();
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      if (e == 'U' || e == 'u') {
        char32_t unit = 0;
        int digits = 0;
        // Takes one to four hex digits and stops at the first other character, so \U41 followed by
        // a space is the letter A.
        while (digits < 4 && pos_ < text_.size() && hexDigit(text_[pos_]) >= 0) {
          unit = unit * 16 + char32_t(hexDigit(text_[pos_++]));
          ++digits;
        }
        if (digits == 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh) {
          // Joins the two halves: \Ud83d\Ude00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
        } else {
          flushHigh();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            pendingHigh = unit;
          } else {
            // A low surrogate with no high half before it also lands here, and appendUtf8 replaces
            // it with U+FFFD.
            appendUtf8(out, unit);
          }
        }
        continue;
      }
      flushHigh();
      if (e >= '0' && e <= '7') {
        char32_t value = char32_t(e - '0');
        // Up to two more octal digits follow the first, so \101 is 65, the letter A. The result is
        // treated as a code point, so values from 128 up take two bytes.
        for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
             ++i)
          value = value * 8 + char32_t(text_[pos_++] - '0');
        appendUtf8(out, value);
        continue;
      }
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          out += e;
          break;  // \" \\ \' and any other character stand for themselves
      }
    }
    return false;  // unterminated string
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Converts file bytes to UTF-8 according to the byte order mark; without a mark the bytes are
// passed on unchanged. UTF-16 with an odd byte count is rejected.
std::optional<std::string> decodeText(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  bool little = starts("\xFF\xFE");
  if (little || starts("\xFE\xFF")) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    // The mark guarantees at least two bytes, so the subtraction cannot wrap below zero.
    units.reserve(bytes.size() / 2 - 1);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      auto a = static_cast<unsigned char>(bytes[i]);
      auto b = static_cast<unsigned char>(bytes[i + 1]);
      // With the mark FF FE, the bytes 41 00 combine as 0x0041; with FE FF the same unit is stored
      // as 00 41.
      units += char16_t(little ? (b << 8 | a) : (a << 8 | b));
    }
    return cf::text::fromUtf16(units);
  }
  return std::string(bytes);
}

// The text form cannot begin with '<', which is neither a quote nor a bare-word character, so this
// test does not take tables away from StringsParser.
bool looksLikeXmlPlist(std::string_view text) {
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  return text.starts_with("<?xml") || text.starts_with("<!DOCTYPE") || text.starts_with("<plist");
}

// Keeps only the entries whose value is a string; nested dictionaries and other types are silently
// dropped. A root that is not a dictionary is a failure.
std::optional<cf::Dictionary> stringsOf(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  cf::Dictionary out;
  for (const auto& [key, item] : value.asDictionary())
    if (item.is(cf::Type::String)) out.emplace(key, item);
  return out;
}

std::mutex& mainLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by mainLock. The resolved flag tells "not looked up yet" apart from "looked up and there
// is no bundle", since both have a null pointer.
struct MainState {
  bool resolved = false;
  std::shared_ptr<const Bundle> bundle;
};

// Never destroyed: background queues may still ask for it while the process exits.
MainState& mainState() {
  static auto* state = new MainState();
  return *state;
}

std::string executableOfProcess() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts long targets without an error, so a completely filled
  // buffer is treated as a failure rather than a possibly shortened path.
  if (n <= 0 || std::size_t(n) >= buffer.size()) return {};
  buffer.resize(std::size_t(n));
  return buffer;
}

}  // namespace

std::optional<cf::Dictionary> parseStringTable(std::string_view bytes) {
  try {
    // The binary check has to see the raw bytes, before decodeText could treat them as text.
    if (bytes.starts_with("bplist00")) {
      auto value = cf::plist::readBinary(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      return value ? stringsOf(*value) : std::nullopt;
    }
    auto text = decodeText(bytes);
    if (!text) return std::nullopt;
    if (looksLikeXmlPlist(*text)) {
      auto value = cf::plist::readXml(*text);
      return value ? stringsOf(*value) : std::nullopt;
    }
    return StringsParser(*text).parse();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Bundle::Impl {
  std::string path;
  std::string resources;
  std::string executableFolder;
  cf::Dictionary info;
  // Parsed tables by (language folder, table name); an empty language is the
  // resources folder itself. A table that is missing or unreadable caches as nullopt.
  mutable std::mutex tablesLock;
  mutable std::map<std::pair<std::string, std::string>, std::optional<cf::Dictionary>> tables;

  // The caller must hold tablesLock. The returned reference stays valid afterwards because
  // std::map does not move its nodes and nothing here erases them. Failed loads are cached as
  // well, so a file added later is not noticed by this Bundle.
  const std::optional<cf::Dictionary>& table(const std::string& language,
                                             const std::string& name) const {
    auto key = std::make_pair(language, name);
    if (auto it = tables.find(key); it != tables.end()) return it->second;
    std::string folder = language.empty() ? resources : joined(resources, language + ".lproj");
    std::optional<cf::Dictionary> parsed;
    if (const auto contents = fs::readFile(joined(folder, name + ".strings"), kMaxTableBytes))
      parsed = parseStringTable(*contents);
    return tables.emplace(std::move(key), std::move(parsed)).first->second;
  }
};

Bundle::Bundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bundle::~Bundle() = default;

// Returns null when the path is not a folder. A missing or unparsable Info.plist is not fatal: the
// bundle is still created, with an empty info dictionary.
std::shared_ptr<const Bundle> Bundle::atPath(const std::string& path) {
  try {
    // Trailing slashes are removed so that path() has one form, while a lone "/" is kept.
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (!isFolder(clean)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->path = clean;
    std::string infoPath;
    std::string contents = joined(clean, "Contents");
    // A Contents subfolder selects the nested layout; otherwise everything is looked up directly
    // in the bundle folder.
    if (isFolder(contents)) {
      infoPath = joined(contents, "Info.plist");
      impl->resources = joined(contents, "Resources");
      impl->executableFolder = joined(contents, "MacOS");
    } else {
      infoPath = joined(clean, "Info.plist");
      impl->resources = clean;
      impl->executableFolder = clean;
    }
    if (const auto bytes = fs::readFile(infoPath, kMaxInfoBytes)) {
      auto value = cf::plist::read(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
      if (value) impl->info = value->asDictionary();
    }
    return std::shared_ptr<const Bundle>(new Bundle(std::move(impl)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard guard(mainLock());
  MainState& state = mainState();
  if (!state.resolved) {
    // Set before the attempt, so a failed lookup is remembered and not repeated on each call.
    state.resolved = true;
    try {
      std::string exe = executableOfProcess();
      std::string macos = parentOf(exe);
      std::string contents = parentOf(macos);
      // For /Apps/X.app/Contents/MacOS/X the two parents are the MacOS and Contents folders, and
      // the bundle is /Apps/X.app. An executable in any other layout has no main bundle.
      if (lastComponent(macos) == "MacOS" && lastComponent(contents) == "Contents")
        state.bundle = atPath(parentOf(contents));
    } catch (const std::exception&) {
      state.bundle = nullptr;
    }
  }
  return state.bundle;
}

void Bundle::setMainForTesting(std::shared_ptr<const Bundle> bundle) {
  // Marking the state resolved makes even a null bundle stick, so main() will not go on to search
  // for the real one. Callers that already hold the earlier bundle keep it alive through their
  // shared_ptr.
  std::lock_guard guard(mainLock());
  mainState().resolved = true;
  mainState().bundle = std::move(bundle);
}

const std::string& Bundle::path() const {
  return impl_->path;
}

std::string Bundle::identifier() const {
  return infoValue("CFBundleIdentifier").asString();
}

// The reference points into this Bundle and must not outlive it.
const cf::Dictionary& Bundle::infoDictionary() const {
  return impl_->info;
}

cf::Value Bundle::infoValue(std::string_view key) const {
  auto it = impl_->info.find(std::string(key));
  return it == impl_->info.end() ? cf::Value() : it->second;
}

std::string Bundle::executablePath() const {
  const std::string& name = infoValue("CFBundleExecutable").asString();
  if (!isPlainName(name)) return {};
  return joined(impl_->executableFolder, name);
}

std::string Bundle::resourcePath() const {
  return impl_->resources;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name,
                                                   std::string_view type) const {
  try {
    std::string file(name);
    if (!type.empty()) {
      file += '.';
      file += type;
    }
    // Checked after the type is added, so a slash in either part is refused, as is an empty name
    // with type ".", which together make "..".
    if (!isPlainName(file)) return std::nullopt;
    std::string full = joined(impl_->resources, file);
    if (!exists(full)) return std::nullopt;
    return full;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tries the given languages in order, then the development region, then the resources folder
// itself, and returns the first match. Language codes are matched exactly: "en-GB" does not lead
// to "en" unless the caller lists both. Without a match the result is defaultValue, or the key
// when that is empty.
std::string Bundle::localizedString(std::string_view key, std::string_view defaultValue,
                                    std::string_view table,
                                    const std::vector<std::string>& languages) const {
  try {
    std::string tableName = table.empty() ? std::string("Localizable") : std::string(table);
    std::string fallback = defaultValue.empty() ? std::string(key) : std::string(defaultValue);
    if (key.empty() || !isPlainName(tableName)) return fallback;

    std::vector<std::string> order;
    for (const auto& language : languages)
      if (isPlainName(language)) order.push_back(language);
    std::string region = infoValue("CFBundleDevelopmentRegion").asString();
    order.push_back(isPlainName(region) ? region : std::string("en"));
    order.emplace_back();  // the resources folder itself

    // Held across the whole search, including file reads on a cache miss, because table() changes
    // the map. The found string is copied out before the lock is released.
    std::lock_guard guard(impl_->tablesLock);
    std::string keyText(key);
    for (const auto& language : order) {
      const auto& strings = impl_->table(language, tableName);
      if (!strings) continue;
      if (auto it = strings->find(keyText); it != strings->end()) return it->second.asString();
    }
    return fallback;
  } catch (const std::exception&) {
    return std::string(defaultValue.empty() ? key : defaultValue);
  }
}

}  // namespace ostrel::foundation
