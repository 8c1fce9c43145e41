/*
 * Gathers descriptive facts about the machine from small text files below a root folder, and from
 * uname for the kernel release. Each file is read into a string, a parser picks out the one value
 * it needs, and oneLine cleans that value for printing. Between the helpers an empty string stands
 * for a missing value, which orUnknown turns into the printed word. Physical memory comes from the
 * reader in Proc.h, which takes the proc folder and not the root.
 */
#include "platform/system/SystemInfo.h"

#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <new>

#include "platform/system/Proc.h"

namespace ostrel::system {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxTextBytes = 128;
constexpr const char* kUnknown = "unknown";

std::string joined(std::string_view root, std::string_view relative) {
  std::string path(root);
  // Adds a slash only where the root lacks one: "/" gives "/etc/os-release", "/tmp/x" gives
  // "/tmp/x/etc/os-release".
  if (path.empty() || path.back() != '/') path += '/';
  path += relative;
  return path;
}

bool readText(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // assign replaces the old content, so one string can serve several files in turn.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (out.size() > kMaxFileBytes) out.resize(kMaxFileBytes);
  return !in.bad();
}

// One line of printable text: control bytes become spaces, blanks are trimmed,
// the rest is cut at kMaxTextBytes without splitting a UTF-8 sequence.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte == 0x7f) ? ' ' : c;
  }
  const auto begin = out.find_first_not_of(' ');
  // Text of blanks alone ends here, so the search for the last non-blank below is sure to find
  // one.
  if (begin == std::string::npos) return {};
  out = out.substr(begin, out.find_last_not_of(' ') - begin + 1);
  if (out.size() > kMaxTextBytes) {
    // A byte of the form 10xxxxxx continues a UTF-8 character. If the first byte to be dropped is
    // one, the cut moves back to the character's lead byte: a three-byte character at bytes 126 to
    // 128 gives a cut at 126.
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// The value of `key` in a file of key=value lines; shell quotes removed.
std::string osReleaseValue(std::string_view file, std::string_view key) {
  std::size_t at = 0;
  while (at < file.size()) {
    std::size_t end = file.find('\n', at);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(at, end - at);
    at = end + 1;
    // The key must be followed directly by '=', so a longer name that begins with the key does not
    // match. The size test comes first because it keeps line[key.size()] in range.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      continue;
    }
    std::string_view value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The backslash is dropped and the character after it is kept as it is; a backslash at the
      // very end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    return oneLine(unescaped);
  }
  return {};
}

// The file repeats its block for each processor, and the first "model name" wins. Names are padded
// with tabs before the colon, so they are trimmed before the comparison.
std::string cpuModel(std::string_view cpuinfo) {
  std::size_t at = 0;
  while (at < cpuinfo.size()) {
    std::size_t end = cpuinfo.find('\n', at);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name == "model name") return oneLine(line.substr(colon + 1));
  }
  return {};
}

std::string orUnknown(std::string text) {
  return text.empty() ? std::string(kUnknown) : text;
}

}  // namespace

SystemInfo readSystemInfo(std::string_view root) {
  SystemInfo info;
  try {
    std::string text;
    std::string pretty;
    if (readText(joined(root, "etc/os-release"), text)) pretty = osReleaseValue(text, "PRETTY_NAME");
    std::string release;
    struct utsname names {};
    // uname asks the running kernel, so this part does not depend on `root`.
    if (uname(&names) == 0) release = oneLine(names.release);
    info.osVersion = orUnknown(pretty) + ", kernel " + orUnknown(release);

    std::string model;
    // `text` still holds the previous file when a read fails to open, so `model` is set only after
    // success and otherwise stays empty.
    if (readText(joined(root, "sys/class/dmi/id/product_name"), text)) model = oneLine(text);
    info.hardwareModel = orUnknown(model);

    std::string processor;
    if (readText(joined(root, "proc/cpuinfo"), text)) processor = cpuModel(text);
    info.processor = orUnknown(processor);

    MemoryInfo memory;
    if (readMemoryInfo(memory, joined(root, "proc")) == 0) {
      info.physicalMemoryBytes = memory.totalBytes;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: whatever was read stays, the rest is unknown.
    if (info.osVersion.empty()) info.osVersion = kUnknown;
    if (info.hardwareModel.empty()) info.hardwareModel = kUnknown;
    if (info.processor.empty()) info.processor = kUnknown;
  }
  return info;
}

// The steady clock counts from an arbitrary point, so only differences between two readings have a
// meaning.
std::uint64_t hostTimeNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The defaults of 1/1 fit because the host clock already counts nanoseconds.
HostTimebase hostTimebase() {
  return {};
}

}  // namespace ostrel::system
