/*
 * Finds localisable texts by reading C++ sources as plain characters: comments are stripped, calls
 * are matched by function name, and their arguments are split and decoded. The directory scan
 * first loads the files and gathers their named constants, since a call may use a constant defined
 * in another file. Texts that reach a lookup as data come next, through fixed patterns, and then
 * the calls of each file. Results go into one map from key to English, where the first entry for a
 * key stays, so this order decides which file a message names.
 */
#include "app/tests/SourceTexts.h"

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/cf/Text.h"

namespace ostrel::app::testing {

namespace {

namespace fsys = std::filesystem;

// Texts keyed by themselves: the function and the index of the English text.
// A notice is looked up whole when the status card shows it.
const std::map<std::string, std::size_t> kSelfKeyed = {
    {"CRL", 0}, {"CRLStd", 0}, {"CRLFormat", 0}, {"setUiNotice", 0}, {"applyBassMode", 2},
    {"formatWithCharacter", 0}};
// (key, English default) calls: the function and the index of the key argument.
const std::map<std::string, std::size_t> kKeyed = {
    {"CRLKey", 0}, {"restartPromptString", 0}, {"text", 0}, {"CRLocalizedStringInBundle", 2}};

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error, so it simply adds no texts.
std::string readFile(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The cast matters for UTF-8 bytes: where char is signed they are negative, and std::isalnum is
// undefined for negative values other than EOF.
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the string or character literal opening at `i` (one past the closing quote).
std::size_t literalEnd(const std::string& s, std::size_t i) {
  const char quote = s[i];
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == quote) return i + 1;
  }
  // An unclosed literal runs to the end of the text, which lets the callers' loops finish.
  return s.size();
}

// Comments blanked out; literals kept as written.
std::string withoutComments(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Literals are copied whole so that "//" inside a quoted text isn't taken for a comment. An
    // apostrophe right after a hex digit counts as a digit separator, as in 1'000, and opens no
    // literal.
    if (s[i] == '"' || (s[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
      const std::size_t end = literalEnd(s, i);
      out.append(s, i, end - i);
      i = end;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 2;
      out += ' ';
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The texts of one argument: each run of adjacent literals is one text, and
// each named constant another.
std::vector<std::string> textsOf(const std::string& arg, const std::map<std::string, std::string>& constants) {
  std::vector<std::string> texts;
  // Tells whether the next literal continues the last text. Whitespace leaves it set; another word
  // or an operator clears it. So `on ? "Mono " "on" : "Off"` gives "Mono on" and "Off".
  bool inRun = false;
  for (std::size_t i = 0; i < arg.size();) {
    const char c = arg[i];
    if (c == '"') {
      const std::size_t end = literalEnd(arg, i);
      const std::string value = unescapeLiteral(arg.substr(i + 1, end - i - 2));
      if (inRun) texts.back() += value;
      else texts.push_back(value);
      inRun = true;
      i = end;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (isIdentChar(c)) {
      std::size_t end = i;
      while (end < arg.size() && isIdentChar(arg[end])) ++end;
      const std::string word = arg.substr(i, end - i);
      // u8"..." continues as a literal.
      if (!(word == "u8" && end < arg.size() && arg[end] == '"')) {
        inRun = false;
        // A name after a dot is a member that merely shares the constant's name, so it isn't
        // resolved.
        if (const auto found = constants.find(word); found != constants.end() && (i == 0 || arg[i - 1] != '.'))
          texts.push_back(found->second);
      }
      i = end;
    } else {
      inRun = false;
      ++i;
    }
  }
  return texts;
}

// The top-level arguments of the call whose "(" is at `open`.
std::vector<std::string> argumentsAt(const std::string& s, std::size_t open) {
  // Starts with one empty argument, so a call with empty parentheses still yields one entry, not
  // zero.
  std::vector<std::string> args(1);
  int depth = 0;
  for (std::size_t i = open; i < s.size();) {
    const char c = s[i];
    // Literals are copied whole, so commas and brackets inside them neither split an argument nor
    // change the depth.
    if (c == '"' || c == '\'') {
      const std::size_t end = literalEnd(s, i);
      args.back().append(s, i, end - i);
      i = end;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      // Only the outermost bracket is dropped; inner ones stay in the argument. For `("a", f(b,
      // c))` the comma inside f is at depth 2, so the result is two arguments: `"a"` and ` f(b,
      // c)`.
      if (depth++ == 0) {
        ++i;
        continue;
      }
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      args.emplace_back();
      ++i;
      continue;
    }
    args.back() += c;
    ++i;
  }
  return args;
}

// Texts that reach a lookup as data (CRLStd(card.title), CRLStd(notice.detail),
// the route help): where they are written, and the assignment that writes them.
struct DataTextOrigin {
  const char* file;
  const char* assignment;  // group 1: the literals
};
// Paths are relative to the scanned root. Most patterns capture a run of literals up to the
// semicolon; the last captures the whole expression, from which textsOf picks out each literal
// run.
constexpr DataTextOrigin kDataTextOrigins[] = {
    {"menu/StatusCard.cpp", R"re((?:return|card\.title =)\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re"},
    {"controller/ConnectionCue.cpp", R"re(notice\.detail =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re"},
    {"menu/Snapshot.h", R"re(k\w+TargetHelp =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re"},
    // Notices the status card shows.
    {"app/AppDelegate.cpp", R"re((?:uiNotice_ =|launchAtLoginUnavailableText\(\) \{\s*return)\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re"},
    {"menu/StatusMenuActions.cpp", R"re(launchAtLoginUnavailableText\(\) \{\s*return\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re"},
    {"menu/LevelEdits.cpp", R"re(Failed\) return\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re"},
    {"menu/OutputPairMenu.cpp", R"re(if \(notice\.empty\(\)\) notice =([^;]*);)re"},
};

bool callsALookup(const std::string& arg) {
  static const std::regex nested(R"(\b(CRL|CRLStd|CRLFormat|CRLKey|restartPromptString|text)\s*\()");
  return std::regex_search(arg, nested);
}

}  // namespace

// Works on the text between the quotes. An escape without a case of its own yields the escaped
// character, which covers \" and \\; a lone backslash at the end is kept.
std::string unescapeLiteral(const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        out += cf::text::fromCodePoint(static_cast<char32_t>(std::stoul(body.substr(i + 1, digits), nullptr, 16)));
        i += digits;
        break;
      }
      case 'x': {
        // \x takes every hex digit that follows, as in C++, and yields one byte, so a UTF-8
        // character needs several: \xC3\xA9 gives the two bytes of é.
        std::size_t end = i + 1;
        while (end < body.size() && std::isxdigit(static_cast<unsigned char>(body[end]))) ++end;
        out += static_cast<char>(std::stoul(body.substr(i + 1, end - i - 1), nullptr, 16));
        i = end - 1;
        break;
      }
      default: out += e;
    }
  }
  return out;
}

std::map<std::string, std::string> scanConstants(const std::string& source) {
  const std::string code = withoutComments(source);
  std::map<std::string, std::string> out;
  auto skipSpace = [&](std::size_t i) {
    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
    return i;
  };
  // kName = "..." "...";   kName[] = "...";
  for (std::size_t at = code.find('k'); at != std::string::npos; at = code.find('k', at + 1)) {
    // Accepts k only at the start of an identifier and before a capital, so the k inside "break"
    // or "mark" is passed over.
    if ((at > 0 && isIdentChar(code[at - 1])) || at + 1 >= code.size() || !std::isupper(static_cast<unsigned char>(code[at + 1])))
      continue;
    std::size_t i = at;
    while (i < code.size() && isIdentChar(code[i])) ++i;
    const std::string name = code.substr(at, i - at);
    i = skipSpace(i);
    if (code.compare(i, 2, "[]") == 0) i = skipSpace(i + 2);
    // A second equals sign means a comparison such as kName == "x", not a definition.
    if (i >= code.size() || code[i] != '=' || (i + 1 < code.size() && code[i + 1] == '=')) continue;
    const std::size_t valueStart = skipSpace(i + 1);
    std::size_t valueEnd = valueStart;
    while (valueEnd < code.size() && (code[valueEnd] == '"' || code.compare(valueEnd, 3, "u8\"") == 0)) {
      if (code[valueEnd] == 'u') valueEnd += 2;
      valueEnd = skipSpace(literalEnd(code, valueEnd));
    }
    // The literals must be the whole value. With `kName = "a" + other` the next character is a
    // plus sign, so the constant is left out and not recorded as just "a".
    if (valueEnd == valueStart || valueEnd >= code.size() || std::string(";,})").find(code[valueEnd]) == std::string::npos)
      continue;
    const auto texts = textsOf(code.substr(valueStart, valueEnd - valueStart), {});
    if (texts.size() == 1) out.emplace(name, texts.front());
  }
  return out;
}

std::map<std::string, SourceText> scanText(const std::string& source, const std::string& where,
                                           const std::map<std::string, std::string>& constants) {
  const std::string code = withoutComments(source);
  std::map<std::string, SourceText> out;
  for (std::size_t at = 0; at < code.size();) {
    // Skipping literals keeps a function name quoted inside a text from being read as a call.
    if (code[at] == '"' || (code[at] == '\'' && !(at > 0 && std::isxdigit(static_cast<unsigned char>(code[at - 1]))))) {
      at = literalEnd(code, at);
      continue;
    }
    if (!isIdentChar(code[at]) || (at > 0 && isIdentChar(code[at - 1]))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < code.size() && isIdentChar(code[end])) ++end;
    const std::string name = code.substr(at, end - at);
    std::size_t open = end;
    while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
    const bool lookup = (kSelfKeyed.count(name) || kKeyed.count(name)) && open < code.size() && code[open] == '(';
    // A member function named like a lookup (label->text()) is not one.
    const bool member =
        name == "text" && at > 0 && (code[at - 1] == '.' || code[at - 1] == '>' || code[at - 1] == ':');
    // Moves on past the name only, not past the arguments, so lookups nested inside this call are
    // found in their own right.
    at = end;
    if (!lookup || member) continue;
    const auto args = argumentsAt(code, open);
    if (const auto selfKeyed = kSelfKeyed.find(name); selfKeyed != kSelfKeyed.end()) {
      if (args.size() <= selfKeyed->second) continue;
      const std::string& arg = args[selfKeyed->second];
      // A text looked up first, or one put together at run time, is not a key of its own.
      if (callsALookup(arg) || arg.find('+') != std::string::npos) continue;
      for (const auto& text : textsOf(arg, constants))
        if (!text.empty()) out.emplace(text, SourceText{text, where});
      continue;
    }
    const std::size_t keyAt = kKeyed.at(name);
    // The English default must follow the key: CRLKey needs at least two arguments,
    // CRLocalizedStringInBundle, with its key at index 2, at least four.
    if (args.size() <= keyAt + 1) continue;
    const auto keys = textsOf(args[keyAt], constants);
    // A key picked by a condition gives several texts and one held in a variable gives none;
    // neither can be paired with a default.
    if (keys.size() != 1) continue;
    const auto defaults = textsOf(args[keyAt + 1], constants);
    // When the default isn't exactly one text, the key itself serves as the English.
    out.emplace(keys.front(), SourceText{defaults.size() == 1 ? defaults.front() : keys.front(), where});
  }
  return out;
}

std::map<std::string, SourceText> scanSourceTexts(const fsys::path& root) {
  std::vector<std::pair<fsys::path, std::string>> files;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Skipping the directory entry alone would still descend into it, so recursion is switched off
    // as well. The root isn't an entry itself, so its own name is not tested.
    if (it->is_directory() &&
        (name == "build" || name == "tests" || name == "bench" || name == "tools" || name.front() == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".mm"))
      files.emplace_back(it->path(), readFile(it->path()));
  }
  // Runs parallel to `files`: the constants at index i belong to the file at index i, which the
  // last loop relies on.
  std::vector<std::map<std::string, std::string>> own;
  std::map<std::string, std::string> shared;
  for (const auto& [path, text] : files) {
    own.push_back(scanConstants(text));
    // The first value of a name stays. Directory order is unspecified, so which of two differing
    // definitions becomes the shared one isn't fixed.
    shared.insert(own.back().begin(), own.back().end());
  }
  std::map<std::string, SourceText> out;
  for (const auto& origin : kDataTextOrigins) {
    const std::string code = withoutComments(readFile(root / origin.file));
    // Both the regex and the code need names here: the match iterator refers to them for the whole
    // loop and would dangle on temporaries.
    const std::regex assignment(origin.assignment);
    for (std::sregex_iterator m(code.begin(), code.end(), assignment), end; m != end; ++m)
      for (const auto& text : textsOf((*m)[1], {})) out.emplace(text, SourceText{text, origin.file});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto constants = own[i];
    constants.insert(shared.begin(), shared.end());  // the file's own constants win
    // merge leaves keys already present untouched, so a text found by the patterns above keeps
    // that file as its origin.
    out.merge(scanText(files[i].second, fsys::relative(files[i].first, root).string(), constants));
  }
  return out;
}

}  // namespace ostrel::app::testing
