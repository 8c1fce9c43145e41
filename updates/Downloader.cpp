/*
 * Streams one manifest's package into a temporary file, renames it once it is complete, has it
 * verified on a background queue and passes it to the opener. The exchange's thread touches only
 * the shared DownloadState; whatever concerns the downloader itself is posted to the main queue
 * through a weak pointer, so a running download does not keep its owner alive. A started download
 * ends in finish(), which reports the outcome, unless the downloader is gone by then. The static
 * helpers name and clean the cache folder, read the running build and open a package.
 */
#include "updates/Downloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/cf/Uuid.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::updates {
namespace {

// What the exchange's thread shares with the downloader.
struct DownloadState {
  // Opened before the exchange starts, then written and closed on the exchange's thread alone.
  fs::Descriptor file;
  std::string tempPath;
  // Atomic, as the exchange's thread updates the figures while the main queue reads them.
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::int64_t> expected{-1};
  std::atomic<bool> progressPosted{false};
};

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<CRUpdateDownloader> CRUpdateDownloader::create(
    std::shared_ptr<const CRUpdateManifest> manifest, Opener opener,
    std::optional<HttpOptions> options, TarRunner tar, std::string publicKeyHex) {
  std::shared_ptr<CRUpdateDownloader> d(new CRUpdateDownloader());
  d->manifest_ = std::move(manifest);
  d->opener_ = opener ? std::move(opener) : installerOpener();
  d->options_ = options ? std::move(*options)
                        : privateConfiguration(kPackageTimeoutSeconds, kMaxPackageBytes);
  d->tar_ = std::move(tar);
  d->publicKeyHex_ = std::move(publicKeyHex);
  // Read once here, so that the background verification later gets a plain number and need not
  // touch the bundle.
  d->installedBuild_ = installedBuild();
  return d;
}

CRUpdateDownloader::~CRUpdateDownloader() {
  // The cancelled exchange still runs its onComplete, which then finds no downloader and removes
  // the temporary file.
  if (session_) session_->cancel();
}

void CRUpdateDownloader::startWithProgress(std::function<void(std::int32_t)> progress,
                                           std::function<void(bool)> completion) {
  // A refused start answers at once and leaves the callbacks of a download already under way in
  // place.
  if (started_ || !manifest_ || !manifest_->packageURL() || !manifest_->sha256()) {
    if (completion) completion(false);
    return;
  }
  started_ = true;
  progress_ = std::move(progress);
  completion_ = std::move(completion);

  auto state = std::make_shared<DownloadState>();
  state->tempPath = updatesDirectory() + "/download.XXXXXX";
  // The temporary file lies in the same folder as the final one, so the later rename stays within
  // one file system.
  state->file.reset(fs::files().makeTemporary(state->tempPath));
  std::weak_ptr<CRUpdateDownloader> weak = weak_from_this();
  HttpHandlers handlers;
  handlers.onResponse = [state](const HttpResponseHead& head) {
    state->expected = head.contentLength;
  };
  handlers.onData = [state, weak](std::string_view piece) {
    // Answering false makes the exchange fail, so a full disk ends the download at once.
    if (!fs::writeAll(state->file.get(), piece)) return false;
    state->written += piece.size();
    // One progress report waits on the main queue at a time; it reads the newest figures.
    if (!state->progressPosted.exchange(true)) {
      dispatch::Queue::main()->async([state, weak] {
        // Cleared before the figures are read: a piece arriving after the read can then post a
        // further report, and the last bytes are not left unreported.
        state->progressPosted = false;
        if (auto self = weak.lock()) self->noteProgress(state->written, state->expected);
      });
    }
    return true;
  };
  handlers.onComplete = [state, weak](bool ok) {
    // A write error may show only when the file is closed, so a failed close counts as a failed
    // download.
    if (state->file.valid() && !fs::close(state->file)) ok = false;
    dispatch::Queue::main()->async([state, weak, ok] {
      auto self = weak.lock();
      if (!self) {
        fs::files().unlink(state->tempPath.c_str());
        return;
      }
      bool kept = false;
      // cancel() may have come after the exchange succeeded but before this block ran, so the flag
      // is checked again.
      if (ok && !self->cancelled_) {
        const std::string target = downloadTargetForVersion(self->manifest_->version());
        kept = fs::files().rename(state->tempPath.c_str(), target.c_str()) == 0;
        if (kept) self->file_ = target;
      }
      if (!kept) fs::files().unlink(state->tempPath.c_str());
      self->downloadEnded(kept);
    });
  };
  // Here the completion runs before startWithProgress returns.
  if (!state->file.valid()) return finish(false, std::nullopt);  // nowhere to write: no traffic
  HttpRequest request;
  request.url = *manifest_->packageURL();
  session_ = HttpExchange::start(std::move(request), options_, std::move(handlers));
}

void CRUpdateDownloader::downloadEnded(bool ok) {
  if (!ok || !file_) return finish(false, std::nullopt);
  // The background job works on copies and a static method, because the members belong to the main
  // queue.
  const std::string file = *file_;
  const std::string sha256 = *manifest_->sha256();
  const std::int64_t installed = installedBuild_;
  const std::string key = publicKeyHex_;
  const TarRunner tar = tar_;
  std::weak_ptr<CRUpdateDownloader> weak = weak_from_this();
  dispatch::Queue::global(dispatch::Priority::Utility)->async([=] {
    const bool verified = verifyPackage(file, sha256, installed, key, tar);
    dispatch::Queue::main()->async([weak, verified, file] {
      if (auto self = weak.lock()) self->finish(verified, file);
    });
  });
}

void CRUpdateDownloader::finish(bool verified, const std::optional<std::string>& file) {
  // The callbacks leave the members before anything is called, so the completion cannot run twice
  // and late progress reports reach nobody.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  progress_ = nullptr;
  if (cancelled_ && file) {
    // Stopped while verifying: nothing is handed on or kept.
    fs::files().unlink(file->c_str());
    verified = false;
  }
  const bool handedOn = verified && file.has_value();
  if (handedOn && opener_) opener_(*file);
  if (completion) completion(handedOn);
}

void CRUpdateDownloader::cancel() {
  // The flag outlives the exchange: it also discards a package that is waiting for its rename or
  // being verified, when there is no transfer left to stop.
  cancelled_ = true;
  if (session_) session_->cancel();
}

void CRUpdateDownloader::noteProgress(std::uint64_t written, std::int64_t expected) {
  if (written > kMaxPackageBytes ||
      (expected > 0 && static_cast<std::uint64_t>(expected) > kMaxPackageBytes)) {
    if (session_) session_->cancel();
    return;
  }
  std::int32_t percent = 0;
  if (expected >= 1 && written >= 1) {
    // Capped at 100 when more arrives than was announced. The product cannot overflow, since
    // written is at most 536870912 here. For example, 50 of 200 bytes give 25; with an unknown
    // total the percent stays 0.
    percent = written >= static_cast<std::uint64_t>(expected)
                  ? 100
                  : static_cast<std::int32_t>(written * 100 / static_cast<std::uint64_t>(expected));
  }
  // lastPercent_ starts at -1, so the first report goes out even when it is 0.
  if (percent != lastPercent_ && progress_) {
    lastPercent_ = percent;
    progress_(percent);
  }
}

std::string CRUpdateDownloader::updatesDirectoryLocation() {
  std::string identifier;
  if (auto bundle = foundation::Bundle::main()) identifier = bundle->identifier();
  if (identifier.empty()) identifier = kBundleIdentifier;
  return fs::cachesFolder() + "/" + identifier + "/Updates";
}

std::string CRUpdateDownloader::updatesDirectory() {
  const std::string folder = updatesDirectoryLocation();
  fs::files().makeFolders(folder, 0700);
  return folder;
}

std::string CRUpdateDownloader::downloadTargetForVersion(const std::string& version) {
  // The first eight characters of a UUID's text are its first hex group, without a dash. Version
  // 2.1 may give "Corvale-2.1-3f2a9c01.pkg", and a repeated download of one version gets a
  // different name.
  std::string id = cf::Uuid::generate().text().substr(0, 8);
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return updatesDirectory() + "/Corvale-" + version + "-" + id + ".pkg";
}

void CRUpdateDownloader::removeStaleDownloads() { removeStaleDownloads(wallNow()); }

void CRUpdateDownloader::removeStaleDownloads(double now) {
  // Uses the location only, so that cleaning up does not create the folder.
  const std::string folder = updatesDirectoryLocation();
  for (const std::string& name : fs::list(folder)) {
    struct stat st {};
    const std::string entry = folder + "/" + name;
    if (fs::files().stat(entry.c_str(), &st) != 0) continue;  // no readable date: a dangling link stays
    const double modified =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // The distance counts in both directions: an entry dated 90000 seconds ahead of now goes just
    // like one 90000 seconds old, so a clock set back does not preserve files.
    if (std::abs(now - modified) < kStaleSeconds) continue;
    fs::removeAll(entry);
  }
}

std::int64_t CRUpdateDownloader::installedBuild() {
  auto bundle = foundation::Bundle::main();
  if (!bundle) return 0;
  const cf::Value value = bundle->infoValue("CFBundleVersion");
  if (!value.is(cf::Type::String)) return 0;
  const std::string& text = value.asString();
  // Eighteen digits fit in 64 bits, so stoll cannot throw; signs, spaces and dots such as "1.2"
  // give 0.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(text);
}

std::string CRUpdateDownloader::downloadPageURL() {
  return std::string("https://") + kWebsiteHost + "/download";
}

void CRUpdateDownloader::openPackage(const std::string& packagePath, Launcher launcher,
                                     std::function<void()> fallback) {
  auto onFailure = [fallback = std::move(fallback)] {
    if (!fallback) return;
    // The launcher may report from another thread, so the fallback runs directly only when already
    // on the main queue.
    if (dispatch::Queue::main()->isCurrent()) {
      fallback();
    } else {
      dispatch::Queue::main()->async(fallback);
    }
  };
  if (!launcher) return onFailure();
  launcher(packagePath, [onFailure](bool started) {
    if (!started) onFailure();
  });
}

}  // namespace ostrel::updates
