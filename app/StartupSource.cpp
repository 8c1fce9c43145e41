/*
 * Decides whether a running copy of the application hands over to the installed one, and packs the
 * decision into one result word. runEarlyHandoff asks its port for facts step by step and stops at
 * the first rule that settles the case, so the order of its checks picks the reason reported. The
 * file checks class a bundle by its path as written and its path with links resolved, and take a
 * contract from an Info.plist only if the file stayed the same while it was read. The repair
 * notice is separate: one flag in the user defaults.
 */
#include "app/StartupSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include "app/StartupSourceTesting.h"
#include "platform/cf/PropertyList.h"
#include "platform/cf/Value.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {
namespace {

constexpr std::size_t kMaxTrustedPathBytes = 1023;
// Bounds the buffer that readContract sizes from the file's own length. 262144 bytes is 256 KiB,
// and a file of exactly that size still passes.
constexpr off_t kMaxInfoPlistBytes = 262144;

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& readContractHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void runReadContractHook(const std::string& path) {
  // The hook is copied under the lock and called after its release. A hook that replaces itself
  // would otherwise lock the same mutex twice, and the copy keeps the callable alive if another
  // thread swaps it.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard guard(hookLock());
    hook = readContractHook();
  }
  if (hook) hook(path);
}

// The access time is left out because reading the file may itself change it. Size and modification
// time show a rewrite in place, device and inode a different file.
bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::optional<std::string> resolvedPath(const std::string& path) {
  std::string resolved = fs::files().realPath(path.c_str());
  if (resolved.empty()) return std::nullopt;
  return resolved;
}

// Changes only A to Z, whatever the locale; the bytes of other characters stay as they are.
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// Class 1 with reason 6 gives 0x601. The bits from 16 up stay zero for the caller to add launch
// result and flags.
EarlyHandoffOutcome outcome(BundleClass bundleClass, HandoffReason reason) {
  return EarlyHandoffOutcome(static_cast<std::uint8_t>(bundleClass)) |
         (EarlyHandoffOutcome(reason) << 8);
}

}  // namespace

namespace internal {

std::optional<std::string> fileSystemString(const std::optional<std::string>& path) {
  // A C call would stop at the NUL and look at a shorter path than the string holds.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// Works on the text alone and follows no links. "/Applications/./X/../Corvale.app/" pushes
// Applications, skips ".", pushes X and pops it again, then keeps Corvale.app, giving
// "/Applications/Corvale.app". A ".." at the root is dropped, and nothing left gives "/".
std::string standardizedPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string result;
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  return result.empty() ? std::string("/") : result;
}

bool literalDirectoryTrusted(std::string_view path) {
  if (path.empty() || path.size() > kMaxTrustedPathBytes ||
      path.find('\0') != std::string_view::npos)
    return false;
  const std::string text(path);
  struct stat st {};
  // lstat refuses a path that is itself a link. The realpath comparison below also refuses a link
  // in a parent directory, a ".." or a final slash, since each makes the resolved text differ.
  if (fs::files().lstat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::optional<std::string> resolved = resolvedPath(text);
  return resolved && *resolved == text;
}

bool samePhysicalDirectory(std::string_view a, std::string_view b) {
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos)
    return false;
  struct stat sa {
  }, sb{};
  if (fs::files().stat(std::string(a).c_str(), &sa) != 0 ||
      fs::files().stat(std::string(b).c_str(), &sb) != 0)
    return false;
  // Inode numbers are unique only within one file system, so the device must match too.
  return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The written and the resolved path must both be the installed one. A link /tmp/Corvale.app to the
// installed bundle resolves correctly but has another written path, so it counts as
// noncanonicalDevelopment.
BundleClass classifyBundleURL(const std::optional<std::string>& path) {
  const std::optional<std::string> given = fileSystemString(path);
  if (!given || given->empty() || given->front() != '/') return BundleClass::unresolved;
  const std::string standard = standardizedPath(*given);
  const std::optional<std::string> resolved = resolvedPath(*given);
  const std::size_t slash = standard.rfind('/');
  const std::string_view name = std::string_view(standard).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that is only ".app" has its dot at 0 and is refused, while "Corvale.APP" passes after
  // lowering.
  const bool appExtension =
      dot != std::string_view::npos && dot > 0 && lowerAscii(name.substr(dot + 1)) == "app";
  if (!appExtension || !resolved || resolved->empty()) return BundleClass::unresolved;
  const std::string canonical = fs::systemPath(kCanonicalAppPath);
  if (standard == canonical && *resolved == canonical)
    return literalDirectoryTrusted(canonical) ? BundleClass::canonicalInstalled
                                              : BundleClass::unresolved;
  // Named by the installed path but not that directory itself (a link there):
  // the canonical path without being trusted.
  if (standard == canonical) return BundleClass::unresolved;
  return BundleClass::noncanonicalDevelopment;
}

std::optional<std::string> readContract(std::string_view bundlePath, std::string_view key) {
  if (bundlePath.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string path = std::string(bundlePath) + "/Contents/Info.plist";
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  fs::Files& calls = fs::files();
  const fs::Descriptor fd(calls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat first {};
  // fstat asks about the opened file, whatever the path names by now. The size test comes before
  // the buffer is allocated, and a link count other than 1 means the file can also be reached
  // under another name.
  if (calls.fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_nlink != 1 ||
      first.st_size < 1 || first.st_size > kMaxInfoPlistBytes)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(first.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = calls.read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read may return fewer bytes than asked, hence the loop. Zero before the buffer is full
    // means the file became shorter, and the contract is refused.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  runReadContractHook(path);
  struct stat second {
  }, link{};
  // Both calls are needed after the last read: fstat shows a change to the open file, while lstat
  // shows another file renamed into its place, which the descriptor would not notice.
  if (calls.fstat(fd.get(), &second) != 0 || calls.lstat(path.c_str(), &link) != 0) return std::nullopt;
  if (!sameIdentity(first, second) || !sameIdentity(first, link)) return std::nullopt;

  const auto plist = cf::plist::read(std::span<const std::uint8_t>(bytes));
  if (!plist || !plist->is(cf::Type::Dictionary)) return std::nullopt;
  const cf::Value* value = plist->find(key);
  if (!value || !value->is(cf::Type::String)) return std::nullopt;
  std::optional<std::string> contract = value->asString();
  return validDriverContract(contract) ? contract : std::nullopt;
}

void setReadContractHookForTesting(std::function<void(const std::string& plistPath)> hook) {
  std::lock_guard guard(hookLock());
  readContractHook() = std::move(hook);
}

}  // namespace internal

std::string_view bundleClassText(BundleClass bundleClass) {
  switch (bundleClass) {
    case BundleClass::canonicalInstalled:
      return "canonical-installed";
    case BundleClass::noncanonicalDevelopment:
      return "noncanonical-development";
    default:
      return "unresolved";
  }
}

bool validDriverContract(const std::optional<std::string>& contract) {
  if (!contract || contract->size() != 64) return false;
  // Upper case is refused, so two valid contracts can be compared byte for byte, as
  // runEarlyHandoff does.
  for (char c : *contract)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

BundleClass classifyRunningBundle() noexcept {
  try {
    const auto bundle = foundation::Bundle::main();
    return internal::classifyBundleURL(bundle ? std::optional<std::string>(bundle->path())
                                              : std::nullopt);
  } catch (const std::exception&) {
    return BundleClass::unresolved;
  }
}

std::optional<std::string> bundledExpectedDriverContractID() noexcept {
  try {
    const auto bundle = foundation::Bundle::main();
    if (!bundle) return std::nullopt;
    const cf::Value value = bundle->infoValue(kExpectedDriverContractKey);
    if (!value.is(cf::Type::String)) return std::nullopt;
    std::optional<std::string> contract = value.asString();
    return validDriverContract(contract) ? contract : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

EarlyHandoffOutcome runEarlyHandoff(EarlyHandoffPort& port,
                                    const std::optional<std::string>& expectedContract,
                                    bool handoffEnabled) noexcept {
  // Kept outside the try so that the handler can report the class already learned; it classifies
  // anew only if currentBundleClass itself threw.
  std::optional<BundleClass> known;
  try {
    const BundleClass bundleClass = port.currentBundleClass();
    known = bundleClass;
    const bool expectedValid = validDriverContract(expectedContract);
    // The && chain puts the question to the port only for an enabled development copy with a valid
    // contract.
    const bool explicitRun = expectedValid && handoffEnabled &&
                             bundleClass == BundleClass::noncanonicalDevelopment &&
                             port.explicitNoncanonicalRunRequested();
    // Tested first, so a disabled hand-off reports kReasonNotEnabled even for the installed copy.
    if (!handoffEnabled) return outcome(bundleClass, kReasonNotEnabled);
    if (bundleClass == BundleClass::canonicalInstalled)
      return outcome(bundleClass, kReasonCanonical);
    if (bundleClass != BundleClass::noncanonicalDevelopment)
      return outcome(bundleClass, kReasonUnresolved);
    if (!expectedValid) return outcome(bundleClass, kReasonNoExpectedContract);
    if (explicitRun) return outcome(bundleClass, kReasonExplicitRun);

    const ResidentDriverProof driver = port.proveResidentDriver();
    if (!driver.trustedLocation || !driver.signatureValid || !validDriverContract(driver.contract))
      return outcome(bundleClass, kReasonDriverNotProven);

    const CanonicalAppProof app = port.proveCanonicalApp();
    // The installed app must expect exactly the contract the driver carries. Both strings have
    // passed validDriverContract before they are dereferenced.
    if (!validDriverContract(app.expectedContract) || *app.expectedContract != *driver.contract ||
        !app.trustedLocation || !app.signatureValid || !app.separateFromRunning)
      return outcome(bundleClass, kReasonCanonicalNotProven) | kHandoffTroubleBit;

    // Asked before the claim, so a busy installer does not use up the one attempt this process
    // has.
    if (!port.installerStillClear()) return outcome(bundleClass, kReasonInstallerBusy);

    // Read before the claim as well: if it throws, the attempt is not spent.
    const bool loginItemEnabled = port.currentLoginItemEnabled();
    const bool claimed = port.claimProcessAttempt();
    if (!claimed) return outcome(bundleClass, kReasonAlreadyAttempted) | kHandoffTroubleBit;

    // An enabled login item outranks the contract comparison, which only chooses the reason
    // recorded and does not alter the launch.
    const HandoffReason reason = loginItemEnabled                        ? kReasonMoveLoginItem
                                : *expectedContract == *driver.contract ? kReasonSameContract
                                                                        : kReasonDifferentContract;
    const LaunchResult launch = port.launchOrActivateCanonical(loginItemEnabled);
    // Launch result 0 means success, so the attempted bit is what tells it from no launch at all.
    // Class 1, reason 6 and a running canonical copy end as 0x10001000601; a timeout ends as
    // 0x101010601.
    EarlyHandoffOutcome result =
        outcome(bundleClass, reason) | kLaunchAttemptedBit | (EarlyHandoffOutcome(launch) << 16);
    // Only a canonical copy seen running lets this one exit; an open that did
    // not answer in time is trouble, and this copy goes on to the instance lock.
    if (launch == kLaunchCanonicalRuns) {
      result |= kHandedOffBit;
    } else {
      result |= kHandoffTroubleBit;
    }
    return result;
  } catch (const std::exception&) {
    return outcome(known ? *known : classifyRunningBundle(), kReasonDriverNotProven);
  }
}

bool consumeLoginRegistrationRepairNotice() noexcept {
  try {
    const auto defaults = foundation::UserDefaults::standard();
    const bool pending = defaults->boolFor(kRepairNoticeKey);
    // The value was read before the removal, so a published notice is reported once and then gone.
    if (pending) {
      defaults->remove(kRepairNoticeKey);
      defaults->synchronize();
    }
    return pending;
  } catch (const std::exception&) {
    return false;
  }
}

void publishLoginRegistrationRepairNotice(bool pending) noexcept {
  try {
    const auto defaults = foundation::UserDefaults::standard();
    if (pending) {
      defaults->setBool(kRepairNoticeKey, true);
    } else {
      // Clearing removes the key instead of storing false, which is the same state consume leaves
      // behind.
      defaults->remove(kRepairNoticeKey);
    }
    // The copy may exit right after the hand-off: write it out now.
    defaults->synchronize();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "login registration repair notice not saved: %s\n", error.what());
  }
}

}  // namespace ostrel::app
