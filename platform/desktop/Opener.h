// Starting programs detached from us: a bundle's executable as a new instance,
// any program, or a URL through xdg-open. The child runs in its own session
// with stdio on /dev/null, default signal dispositions, an empty signal mask
// and no descriptor above 2; it is never our zombie. Success means exec succeeded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::desktop {

struct OpenResult {
  enum Status { Opened, Failed, TimedOut };
  Status status = Failed;
  int pid = 0;        // the new process when Opened
  std::string error;  // why, when not Opened

  bool ok() const { return status == Opened; }
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the bundle's executable; completion runs once, on another thread.
  virtual void openApplication(const std::string& bundlePath,
                               std::function<void(OpenResult)> completion) = 0;
  // openApplication, waiting at most timeout for its completion (TimedOut then).
  virtual OpenResult openApplicationAndWait(const std::string& bundlePath,
                                            std::chrono::milliseconds timeout);
  // Starts the program at path with args (not counting argv[0], which is path).
  virtual OpenResult spawnDetached(const std::string& path, const std::vector<std::string>& args) = 0;
  // Runs xdg-open with the URL as its one argument; only https, mailto and file URLs.
  virtual OpenResult openURL(const std::string& url) = 0;
};

// The production opener; xdgOpen is the program openURL runs (tests swap it).
std::shared_ptr<Opener> makeOpener(std::string xdgOpen = "xdg-open");

// True for https:, mailto: and file: URLs without control characters.
bool isOpenableURL(const std::string& url);

// Records calls; answers what tests set.
class FakeOpener final : public Opener {
 public:
  std::vector<std::string> openedBundles;
  std::vector<std::vector<std::string>> spawned;  // path then args
  std::vector<std::string> openedURLs;
  OpenResult answer{OpenResult::Opened, 4242, {}};

  void openApplication(const std::string& bundlePath,
                       std::function<void(OpenResult)> completion) override {
    openedBundles.push_back(bundlePath);
    if (completion) completion(answer);
  }
  OpenResult spawnDetached(const std::string& path, const std::vector<std::string>& args) override {
    std::vector<std::string> call{path};
    call.insert(call.end(), args.begin(), args.end());
    spawned.push_back(std::move(call));
    return answer;
  }
  OpenResult openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return answer;
  }
};

}  // namespace ostrel::desktop
