// A user-defaults domain file with any contents: the object opens, answers
// every getter and writes without a crash, hang or leak.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cf/tests/fuzz/Fuzz.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// The folder is made on the first call and its path is kept for the rest of the process, so inputs
// share one folder instead of leaving a new one each.
const std::string& folder() {
  static const std::string path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvale-fuzz-defaults-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern becomes the folder's real
    // name.
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  constexpr const char* kDomain = "com.example.fuzz";
  std::error_code ec;
  // Clears what the previous input left, including anything its synchronize() wrote here.
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ec))
    std::filesystem::remove_all(entry.path(), ec);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // UserDefaults opens the file.
  std::ofstream(folder() + "/" + kDomain + ".plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  foundation::UserDefaults defaults(kDomain, folder());
  for (const auto& [key, value] : defaults.persistentDomain()) {
    (void)defaults.boolFor(key);
    (void)defaults.integerFor(key);
    (void)defaults.doubleFor(key);
    (void)defaults.floatFor(key);
    (void)defaults.stringFor(key);
    (void)defaults.arrayFor(key);
    (void)defaults.dictionaryFor(key);
    (void)defaults.dataFor(key);
  }
  defaults.setInteger("written", 1);
  (void)defaults.synchronize();
  return 0;
}
