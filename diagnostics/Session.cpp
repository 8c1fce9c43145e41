// The texts of the session-start event: application, driver and contract versions.
#include <sys/stat.h>

#include "diagnostics/internal/DiagnosticsImpl.h"
#include "diagnostics/internal/ReportFields.h"
#include "platform/cf/PropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"
#include "support/EventRecord.h"

namespace ostrel::diagnostics {

namespace {

// An Info.plist larger than this is not read.
constexpr std::size_t kMaxInfoBytes = 1024 * 1024;
constexpr std::size_t kContractMaxUnits = 16;

// Without a main bundle the result is a null value, which versionField prints as "?" and
// contractText as "none".
cf::Value mainBundleValue(std::string_view key) {
  const auto bundle = foundation::Bundle::main();
  return bundle ? bundle->infoValue(key) : cf::Value::null();
}

}  // namespace

std::string driverText() {
  const std::string path = fs::systemPath(kDriverInfoPath);
  if (const auto bytes = fs::readFile(path, kMaxInfoBytes)) {
    const auto info = cf::plist::read(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    const cf::Value* build = info ? info->find("CFBundleVersion") : nullptr;
    if (build != nullptr) {
      // Only the build number is required. A missing short version becomes null and prints as "?",
      // for example "? (310)".
      const cf::Value* shortVersion = info->find("CFBundleShortVersionString");
      return versionField(shortVersion ? *shortVersion : cf::Value::null()) + " (" +
             versionField(*build) + ")";
    }
  }
  struct stat st {};
  // Reached when the plist could not be read, was over the size limit, did not parse or had no
  // CFBundleVersion. The stat call then tells a file that exists from none at all.
  return fs::files().stat(path.c_str(), &st) == 0 ? "unreadable" : "not installed";
}

std::string contractText() {
  const cf::Value contract = mainBundleValue(kContractKey);
  // A string that is empty or blank gives "?" here, so "none" means that the value is absent or
  // not a string.
  const std::string text = contract.is(cf::Type::String) ? versionField(contract) : "none";
  // versionField allows 24 units, so the text is cut a second time: 64 letters become 24 and then
  // 16.
  return support::textLimitedTo(text, kContractMaxUnits);
}

std::string sessionStartMessage() {
  return "Corvale session started; app " +
         versionField(mainBundleValue("CFBundleShortVersionString")) + " (" +
         versionField(mainBundleValue("CFBundleVersion")) + "), driver " + driverText() +
         ", contract " + contractText();
}

}  // namespace ostrel::diagnostics
