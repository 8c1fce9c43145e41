/*
 * Keeps typed settings in memory and in one property-list file per domain. The setters funnel into
 * setObject, which changes the in-memory values and notes the change as pending; the typed getters
 * take a copy through objectFor and convert it. Lookups try the domain's values first and the
 * registered defaults second. synchronize() takes a lock file, rereads the domain file, lays the
 * pending changes over it and replaces the file, so what other processes wrote to other keys
 * survives. One mutex per object guards this state; another guards the shared standard object.
 */
#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ctime>
#include <limits>
#include <map>
#include <atomic>
#include <mutex>
#include <span>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::foundation {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Only an allocation, a lock or a file operation can throw here; each failure
// keeps the answer the caller would get without the value, and says so.
void reportFailure(const char* where, const std::exception& error) noexcept {
  std::fprintf(stderr, "user defaults: %s failed: %s\n", where, error.what());
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the process locale; other bytes must
// match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The leading decimal integer of a string after white space ("42abc" -> 42,
// "3.9" -> 3, "abc" -> 0), saturated at the 64-bit range.
std::int64_t leadingInteger(std::string_view s) {
  s = skipSpace(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (!overflow) {
      unsigned digit = unsigned(c - '0');
      // Tested before multiplying, so the product cannot wrap: after 1844674407370955161 a digit 5
      // still gives the unsigned maximum 18446744073709551615, while a digit 6 sets overflow. The
      // remaining digits are then skipped.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + digit;
      }
    }
  }
  if (negative) {
    if (overflow || magnitude > std::uint64_t(kInt64Max) + 1) return kInt64Min;
    // The negative range reaches one further than the positive. A magnitude of 9223372036854775808
    // is the minimum itself and is returned as a constant, since no positive int64 exists to
    // negate.
    return magnitude == std::uint64_t(kInt64Max) + 1 ? kInt64Min : -std::int64_t(magnitude);
  }
  if (overflow || magnitude > std::uint64_t(kInt64Max)) return kInt64Max;
  return std::int64_t(magnitude);
}

// The leading decimal number of a string after white space ("2.5kg" -> 2.5,
// "1e3" -> 1000, ".5" -> 0.5); 0 without one. Overflow gives infinity, underflow 0.
double leadingDouble(std::string_view s) {
  s = skipSpace(s);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::size_t mantissaStart = i;
  std::size_t digits = 0;
  long integerDigits = 0;  // significant digits before the point
  bool seenNonZero = false;
  long leadingFractionZeros = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (s[i] != '0') seenNonZero = true;
    if (seenNonZero) ++integerDigits;
    ++digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (s[i] != '0') seenNonZero = true;
      if (!seenNonZero) ++leadingFractionZeros;
      ++digits;
      ++i;
    }
  }
  if (digits == 0) return 0.0;
  std::size_t mantissaEnd = i;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    bool expNegative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
      expNegative = s[j] == '-';
      ++j;
    }
    // An e counts as an exponent only when a digit follows, with or without a sign between. "2em"
    // therefore ends after the 2, and mantissaEnd stays before the e.
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Stops growing once it reaches 100000, so a long run of digits cannot overflow the long.
        // The largest result is 999999, still far outside the range of a double.
        if (exponent < 100000) exponent = exponent * 10 + (s[j] - '0');
        ++j;
      }
      if (expNegative) exponent = -exponent;
      mantissaEnd = j;
    }
  }
  // A zero mantissa is settled here whatever its exponent, so "0e999" is 0 and not an overflow.
  // The sign is kept: "-0" gives negative zero.
  if (!seenNonZero) return negative ? -0.0 : 0.0;
  std::string_view number = s.substr(mantissaStart, mantissaEnd - mantissaStart);
  double value = 0.0;
  // from_chars accepts no plus sign and would accept words such as "inf". The scan above has
  // stripped the sign and insisted on a digit, so only a plain number arrives here.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    // The error does not say which end of the range was passed, so the decimal position of the
    // first non-zero digit decides. "1e999" gives 1 + 999, hence infinity; "0.001e-400" gives -2 -
    // 400, hence zero.
    long magnitude = (integerDigits > 0 ? integerDigits : -leadingFractionZeros) + exponent;
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (error != std::errc()) {
    value = 0.0;
  }
  (void)end;
  return negative ? -value : value;
}

// The words must match the whole string; anything else is judged by its leading integer. "YES" and
// "12 items" are true, while "0", "maybe" and "yes " with a trailing space are false.
bool stringIsTrue(std::string_view s) {
  if (equalsIgnoringCase(s, "yes") || equalsIgnoringCase(s, "true")) return true;
  if (equalsIgnoringCase(s, "no") || equalsIgnoringCase(s, "false")) return false;
  return leadingInteger(s) != 0;
}

// Casting a double outside the int64 range is undefined, so those values saturate first. The upper
// test uses >= because 2^63 is one past the maximum; the lower uses < because -2^63 is exactly the
// minimum. NaN gives 0, and 3.9 gives 3.
std::int64_t truncatedToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return kInt64Max;
  if (d < -9223372036854775808.0) return kInt64Min;
  return std::int64_t(d);
}

float narrowedToFloat(double d) {
  // Rounds as the hardware would, without the undefined conversion of an
  // out-of-range double: beyond the largest float plus half an ulp is infinite.
  constexpr double kOverflow = double(FLT_MAX) + 0x1p103;
  // The limit is 2^128 - 2^103, and a value exactly on it also rounds to infinity, hence >=. So
  // 1e39 becomes infinite and 3.4e38 stays finite; NaN and infinities skip the test and convert
  // directly.
  if (std::isfinite(d) && std::fabs(d) >= kOverflow)
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Searches arrays and dictionaries to any depth, so [1, {a: null}] counts as holding null.
// Property lists have no null, and here a top-level null means removal, so the setters use this to
// refuse nested ones.
bool holdsNull(const cf::Value& value) {
  switch (value.type()) {
    case cf::Type::Null:
      return true;
    case cf::Type::Array:
      for (const auto& item : value.asArray())
        if (holdsNull(item)) return true;
      return false;
    case cf::Type::Dictionary:
      for (const auto& [key, item] : value.asDictionary())
        if (holdsNull(item)) return true;
      return false;
    default:
      return false;
  }
}

// Keys are stored as valid UTF-8, so that one bad key can never make every write fail.
std::string keyName(std::string_view key) {
  // Used for storing and for lookup alike, so a key with bad bytes still finds the value saved
  // under it.
  return cf::text::isValidUtf8(key) ? std::string(key) : cf::text::sanitizeUtf8(key);
}

// The domain becomes a file name. A slash could lead out of the preferences folder and a NUL would
// cut the path short in C calls; the explicit length 2 is what puts the NUL into the searched set.
bool isStorableDomain(std::string_view domain) {
  return !domain.empty() && domain != "." && domain != ".." &&
         domain.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string domainPath(const std::string& folder, std::string_view domain) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += domain;
  path += ".plist";
  return path;
}

// Unreadable: the file is there but could not be read (no permission, not a
// regular file): not damaged, so never moved. Corrupt: read, but no dictionary.
enum class ReadResult { Missing, Loaded, Unreadable, Corrupt };

// Clears out first, so each result except Loaded leaves it empty. The reason in error is filled
// for Unreadable only.
ReadResult readDomain(const std::string& path, cf::Dictionary& out, std::string* error = nullptr) {
  out.clear();
  struct stat st {};
  if (fs::files().stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. Another stat failure may hide an existing file, and treating
    // that as missing would let a later write replace it.
    if (errno == ENOENT) return ReadResult::Missing;
    if (error) *error = "cannot examine " + path + ": " + std::strerror(errno);
    return ReadResult::Unreadable;
  }
  const auto bytes = fs::readFile(path);
  if (!bytes) {
    if (error) *error = bytes.error();
    return ReadResult::Unreadable;
  }
  auto value =
      cf::plist::read(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!value || !value->is(cf::Type::Dictionary)) return ReadResult::Corrupt;
  out = value->asDictionary();
  return ReadResult::Loaded;
}

// Moves a damaged domain file aside under a name no other file has, so that the
// next write never destroys what a user may still want to recover.
bool moveAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  std::string base = path + ".corrupt-" + stamp;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The first try uses the bare time stamp, later ones add "-1", "-2" and so on, for files
    // damaged within the same second. After 1000 taken names it gives up and the damaged file
    // stays in place.
    std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (fs::files().renameNoReplace(path.c_str(), target.c_str()) == 0) return true;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link never replaces either.
    if (fs::files().link(path.c_str(), target.c_str()) == 0)
      return fs::files().unlink(path.c_str()) == 0;
    if (errno != EEXIST) return false;
  }
  return false;
}

// An exclusive flock on the domain's side lock file, held for its lifetime.
class FileLock {
 public:
  // Blocks until the lock is granted, retrying when a signal interrupts the wait. On failure no
  // descriptor is kept, so callers must check held(). Closing the descriptor drops the lock, while
  // the lock file itself stays on disk.
  explicit FileLock(const std::string& path) {
    fs::Files& calls = fs::files();
    file_.reset(calls.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file_.valid()) return;
    while (calls.flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        file_.reset();
        return;
      }
    }
  }
  bool held() const { return file_.valid(); }

 private:
  fs::Descriptor file_;
};

// What standard() and setStandardDomain() share, guarded by lock. An empty shared pointer means
// the object is built at the next standard() call.
struct StandardState {
  std::mutex lock;
  std::string domain;
  std::string folder;
  std::shared_ptr<UserDefaults> shared;
};

StandardState& standardState() {
  // Destroyed at exit, so changes of the shared object that were never synchronized
  // are written then.
  static StandardState state;
  return state;
}

}  // namespace

// The names, paths and storable are set in the constructor and then stay fixed, so they are read
// without the lock. The dictionaries, pending, lastError and reportedUnreadable change under it;
// changes is atomic so that it can be read without waiting.
struct UserDefaults::Impl {
  std::string domain;
  std::string folder;
  std::string path;
  std::string lockPath;
  // False for a domain name or folder that gives no usable file; the object then works in memory
  // only and each synchronize fails.
  bool storable = false;

  mutable std::mutex lock;
  // Moves at every change that may alter an answer (see changeCount).
  std::atomic<std::uint64_t> changes{0};
  cf::Dictionary values;        // the persistent domain with this object's changes
  cf::Dictionary registration;  // answers for keys the domain lacks
  // Changes since the last successful write: a null value is a removal.
  std::map<std::string, cf::Value, std::less<>> pending;
  std::string lastError;  // why the last synchronize failed
  bool reportedUnreadable = false;

  // A domain file that cannot be read is left alone and never written over:
  // said once on standard error, and each refused write says why.
  void unreadable(const std::string& why) {
    lastError = why + "; the domain runs without its saved values and is not written";
    if (reportedUnreadable) return;
    reportedUnreadable = true;
    std::fprintf(stderr, "user defaults %s: %s\n", domain.c_str(), lastError.c_str());
  }

  // Call it under the lock. The pointer leads into one of the two dictionaries and holds only
  // until the next change, so callers copy the value before unlocking.
  const cf::Value* find(std::string_view key) const {
    std::string name = keyName(key);
    if (auto it = values.find(name); it != values.end()) return &it->second;
    if (auto it = registration.find(name); it != registration.end()) return &it->second;
    return nullptr;
  }

  // Call it under the lock. Removing a key uncovers its registered default: with 5 registered and
  // 9 set, a removal makes lookups answer 5 again.
  void put(std::string_view key, const cf::Value& value) {
    std::string name = keyName(key);
    if (value.isNull()) {
      values.erase(name);
    } else {
      values[name] = value;
    }
    // The null of a removal is recorded too; without it the next merge would bring the key back
    // from the file. This line comes last because it moves name away.
    pending[std::move(name)] = value;
  }

  // Under `lock`.
  bool synchronizeLocked() {
    lastError.clear();
    if (!storable) {
      lastError = "the domain has no file";
      return false;
    }
    if (!fs::files().makeFolders(folder, 0700)) {
      lastError = "cannot create " + folder + ": " + std::strerror(errno);
      return false;
    }
    FileLock fileLock(lockPath);
    if (!fileLock.held()) {
      lastError = "cannot lock " + lockPath + ": " + std::strerror(errno);
      return false;
    }
    // The merge starts from the file as it is now, not from values, so other processes' writes are
    // kept. With {a: 1, b: 2, c: 4} on disk and pending {a: null, b: 3}, the result is {b: 3, c:
    // 4}. For a key changed on both sides, the pending change wins.
    cf::Dictionary merged;
    std::string why;
    switch (readDomain(path, merged, &why)) {
      case ReadResult::Unreadable:
        unreadable(why);
        return false;
      case ReadResult::Corrupt:
        // The damaged file must be out of the way before anything is written; if it cannot be
        // moved, the write is refused and the pending changes are kept.
        if (!moveAside(path)) {
          lastError = "cannot move the damaged " + path + " aside: " + std::strerror(errno);
          return false;
        }
        merged.clear();
        break;
      case ReadResult::Missing:
      case ReadResult::Loaded:
        break;
    }
    for (const auto& [key, value] : pending) {
      if (value.isNull()) {
        merged.erase(key);
      } else {
        merged[key] = value;
      }
    }
    // With nothing to save this is only a refresh: the file's content becomes the new values and
    // the file is not rewritten.
    if (pending.empty()) {
      values = std::move(merged);
      return true;
    }
    auto bytes = cf::plist::writeBinary(cf::Value::dictionary(merged));
    bool written = false;
    if (bytes) {
      const auto replaced = fs::replaceFileAtomically(
          path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), 0600);
      written = replaced.ok();
      why = replaced.error();
    }
    // Taken over even when the write failed: merged already contains the pending changes, so
    // lookups keep answering with them.
    values = std::move(merged);
    if (written) pending.clear();  // otherwise kept, so the next synchronize tries again
    if (!bytes)
      lastError = "the values cannot be written as a property list";
    else if (!written)
      lastError = why;
    return written;
  }
};

// Loads the domain but does not fail when that goes wrong: with a missing, unreadable or damaged
// file the object starts with empty values. An empty preferencesFolder selects the default folder.
UserDefaults::UserDefaults(std::string domain, std::string preferencesFolder)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  try {
    d.domain = std::move(domain);
    d.folder = preferencesFolder.empty() ? fs::preferencesFolder() : std::move(preferencesFolder);
    d.storable = isStorableDomain(d.domain) && !d.folder.empty();
    if (!d.storable) return;
    d.path = domainPath(d.folder, d.domain);
    d.lockPath = d.path + ".lock";
    std::string why;
    // This first read takes no lock, so opening a domain with a sound file neither waits for
    // writers nor creates a lock file.
    const ReadResult read = readDomain(d.path, d.values, &why);
    if (read == ReadResult::Unreadable) d.unreadable(why);
    if (read != ReadResult::Corrupt) return;
    // Damaged: look again under the writers' lock, since another process may have
    // just replaced it, and keep a still-damaged file aside.
    FileLock fileLock(d.lockPath);
    if (!fileLock.held()) return;
    switch (readDomain(d.path, d.values, &why)) {
      case ReadResult::Corrupt:
        moveAside(d.path);
        d.values.clear();
        break;
      case ReadResult::Unreadable:
        d.unreadable(why);
        break;
      case ReadResult::Missing:
      case ReadResult::Loaded:
        break;
    }
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    d.values.clear();
  }
}

// Saves only when changes are pending, so an object that was merely read leaves the file
// untouched. Exceptions are caught because one leaving a destructor would end the process.
UserDefaults::~UserDefaults() {
  try {
    std::lock_guard guard(impl_->lock);
    if (!impl_->pending.empty()) impl_->synchronizeLocked();
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
}

// Builds the shared object on first use. The domain is the one from setStandardDomain, else the
// main bundle's identifier, else kFallbackDomain. Returns nullptr when building it throws, so
// callers need to check.
std::shared_ptr<UserDefaults> UserDefaults::standard() {
  try {
    StandardState& state = standardState();
    std::lock_guard guard(state.lock);
    if (!state.shared) {
      std::string domain = state.domain;
      if (domain.empty()) {
        if (auto bundle = Bundle::main()) domain = bundle->identifier();
      }
      if (domain.empty()) domain = std::string(kFallbackDomain);
      state.shared = std::make_shared<UserDefaults>(std::move(domain), state.folder);
    }
    return state.shared;
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return nullptr;
  }
}

// Drops the shared object, and the next standard() call builds one for the new domain. Code still
// holding the old object goes on using the old domain, whose pending changes are written when the
// last holder lets go.
void UserDefaults::setStandardDomain(std::string domain, std::string preferencesFolder) {
  StandardState& state = standardState();
  std::shared_ptr<UserDefaults> previous;
  {
    std::lock_guard guard(state.lock);
    state.domain = std::move(domain);
    state.folder = std::move(preferencesFolder);
    previous = std::move(state.shared);
  }
  // The last holder's destruction writes its changes; never under the state lock.
}

const std::string& UserDefaults::domain() const {
  return impl_->domain;
}

// Empty when the domain is not storable.
const std::string& UserDefaults::filePath() const {
  return impl_->path;
}

// Adds to what was registered before, with a later value replacing an earlier one for the same
// key. Values holding null are skipped one by one. Registered values are not marked pending, so
// they do not reach the file.
void UserDefaults::registerDefaults(const cf::Dictionary& defaults) {
  try {
    std::lock_guard guard(impl_->lock);
    for (const auto& [key, value] : defaults)
      if (!holdsNull(value)) impl_->registration[keyName(key)] = value;
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
  // Counted even after a failure, since some of the keys may already have been registered.
  ++impl_->changes;
}

// A null value removes the key, while an array or dictionary with a null inside is ignored as a
// whole and leaves the old value in place. The change stays in memory until synchronize() or
// destruction.
void UserDefaults::setObject(std::string_view key, const cf::Value& value) {
  try {
    if (!value.isNull() && holdsNull(value)) return;
    std::lock_guard guard(impl_->lock);
    impl_->put(key, value);
    // Raised after the change and under the lock, so a reader that sees the new count also finds
    // the new value.
    ++impl_->changes;
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
}

void UserDefaults::setBool(std::string_view key, bool value) {
  setObject(key, cf::Value::boolean(value));
}
void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  setObject(key, cf::Value::integer(value));
}
void UserDefaults::setFloat(std::string_view key, float value) {
  setObject(key, cf::Value::real32(value));
}
void UserDefaults::setDouble(std::string_view key, double value) {
  setObject(key, cf::Value::real(value));
}
// The value is built before setObject is entered, outside that method's own try block, so a failed
// allocation has to be caught here. The data, array and dictionary setters do the same.
void UserDefaults::setString(std::string_view key, std::string_view value) {
  try {
    setObject(key, cf::Value::string(value));
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
}
void UserDefaults::setData(std::string_view key, const cf::Bytes& value) {
  try {
    setObject(key, cf::Value::data(value));
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
}
void UserDefaults::setDate(std::string_view key, double secondsSince2001) {
  setObject(key, cf::Value::date(secondsSince2001));
}
void UserDefaults::setArray(std::string_view key, const cf::Array& value) {
  try {
    setObject(key, cf::Value::array(value));
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
}
void UserDefaults::setDictionary(std::string_view key, const cf::Dictionary& value) {
  try {
    setObject(key, cf::Value::dictionary(value));
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
  }
}
void UserDefaults::remove(std::string_view key) {
  setObject(key, cf::Value());
}

// Returns a copy made under the lock, so the typed getters can convert it without holding the
// lock. A failure reads like an absent key.
cf::Value UserDefaults::objectFor(std::string_view key) const {
  try {
    std::lock_guard guard(impl_->lock);
    const cf::Value* found = impl_->find(key);
    return found ? *found : cf::Value();
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return cf::Value();
  }
}

// True for a key that only has a registered default as well, because objectFor falls back to
// those.
bool UserDefaults::has(std::string_view key) const {
  return !objectFor(key).isNull();
}

// Numbers are true when non-zero and strings follow stringIsTrue. An absent key, data, a date, an
// array or a dictionary gives false.
bool UserDefaults::boolFor(std::string_view key) const {
  cf::Value value = objectFor(key);
  switch (value.type()) {
    case cf::Type::Boolean:
      return value.asBool().value_or(false);
    case cf::Type::Integer:
      return value.asInt64().value_or(1) != 0;  // beyond int64 is non-zero
    case cf::Type::Real:
      return value.asDouble().value_or(0.0) != 0.0;
    case cf::Type::String:
      return stringIsTrue(value.asString());
    default:
      return false;
  }
}

// Reals lose their fraction and saturate, so 3.9 gives 3 and 1e30 the int64 maximum; the string
// "42abc" gives 42. An unsigned 18446744073709551615 reads as -1, unlike a string with the same
// digits, which saturates.
std::int64_t UserDefaults::integerFor(std::string_view key) const {
  cf::Value value = objectFor(key);
  switch (value.type()) {
    case cf::Type::Boolean:
      return value.asBool().value_or(false) ? 1 : 0;
    case cf::Type::Integer:
      if (auto v = value.asInt64()) return *v;
      // An unsigned value beyond int64 reads as the platform's number does: its bits.
      return static_cast<std::int64_t>(value.asUInt64().value_or(0));
    case cf::Type::Real:
      return truncatedToInt64(value.asDouble().value_or(0.0));
    case cf::Type::String:
      return leadingInteger(value.asString());
    default:
      return 0;
  }
}

double UserDefaults::doubleFor(std::string_view key) const {
  cf::Value value = objectFor(key);
  switch (value.type()) {
    case cf::Type::Boolean:
      return value.asBool().value_or(false) ? 1.0 : 0.0;
    case cf::Type::Integer:
    case cf::Type::Real:
      return value.asDouble().value_or(0.0);
    case cf::Type::String:
      return leadingDouble(value.asString());
    default:
      return 0.0;
  }
}

// Goes through the double conversion, so strings and booleans work here too; "1e39" becomes
// infinity because it exceeds the float range.
float UserDefaults::floatFor(std::string_view key) const {
  return narrowedToFloat(doubleFor(key));
}

// Scalars are turned into text, with a boolean giving "1" or "0" and not a word. Data, dates,
// arrays, dictionaries and absent keys give nullopt.
std::optional<std::string> UserDefaults::stringFor(std::string_view key) const {
  try {
    cf::Value value = objectFor(key);
    switch (value.type()) {
      case cf::Type::String:
        return value.asString();
      case cf::Type::Boolean:
        return std::string(value.asBool().value_or(false) ? "1" : "0");
      case cf::Type::Integer:
      case cf::Type::Real:
        return value.numberText();
      default:
        return std::nullopt;
    }
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return std::nullopt;
  }
}

// This getter and the array and data ones convert nothing: a value of another type gives nullopt,
// just like an absent key.
std::optional<cf::Dictionary> UserDefaults::dictionaryFor(std::string_view key) const {
  try {
    cf::Value value = objectFor(key);
    if (!value.is(cf::Type::Dictionary)) return std::nullopt;
    return value.asDictionary();
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return std::nullopt;
  }
}

std::optional<cf::Array> UserDefaults::arrayFor(std::string_view key) const {
  try {
    cf::Value value = objectFor(key);
    if (!value.is(cf::Type::Array)) return std::nullopt;
    return value.asArray();
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return std::nullopt;
  }
}

std::optional<cf::Bytes> UserDefaults::dataFor(std::string_view key) const {
  try {
    cf::Value value = objectFor(key);
    if (!value.is(cf::Type::Data)) return std::nullopt;
    return value.asData();
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return std::nullopt;
  }
}

// The values as this object sees them, including changes not yet written but without the
// registered defaults.
cf::Dictionary UserDefaults::persistentDomain() const {
  try {
    std::lock_guard guard(impl_->lock);
    return impl_->values;
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return {};
  }
}

// Reads the file directly, without the lock file and without moving a damaged one aside, so it
// changes nothing on disk. Changes that a live object has not yet written do not show up. Missing,
// unreadable and damaged files all give nullopt.
std::optional<cf::Dictionary> UserDefaults::persistentDomainFor(std::string_view domain,
                                                                std::string preferencesFolder) {
  try {
    if (!isStorableDomain(domain)) return std::nullopt;
    std::string folder = preferencesFolder.empty() ? fs::preferencesFolder() : preferencesFolder;
    if (folder.empty()) return std::nullopt;
    cf::Dictionary values;
    if (readDomain(domainPath(folder, domain), values) != ReadResult::Loaded) return std::nullopt;
    return values;
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return std::nullopt;
  }
}

// Each synchronize clears the text first, so it is empty after a successful one. It can also be
// set before the first synchronize, when the constructor found the file unreadable.
std::string UserDefaults::lastError() const {
  try {
    std::lock_guard guard(impl_->lock);
    return impl_->lastError;
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return {};
  }
}

// Takes no lock, so callers can compare it often to learn whether cached answers may be stale. A
// changed count means that values may differ, not that they do.
std::uint64_t UserDefaults::changeCount() const {
  return impl_->changes.load();
}

bool UserDefaults::synchronize() {
  try {
    // The count below rises before the merge but under this lock, so a reader that sees it waits
    // here for the merged values.
    std::lock_guard guard(impl_->lock);
    // A synchronize may merge what another process wrote.
    ++impl_->changes;
    return impl_->synchronizeLocked();
  } catch (const std::exception& error) {
    reportFailure(__func__, error);
    return false;
  }
}

}  // namespace ostrel::foundation
