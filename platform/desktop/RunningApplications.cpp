#include "platform/desktop/RunningApplications.h"

#include "platform/dispatch/Queue.h"

namespace ostrel::desktop {

struct ActivationListener::Impl {
  std::string path;
};

std::string defaultActivationFolder() { return {}; }
std::shared_ptr<RunningApplications> makeRunningApplications(std::string, std::string) { return nullptr; }
std::unique_ptr<ActivationListener> ActivationListener::start(std::function<void()>, std::string*,
                                                              std::shared_ptr<dispatch::Queue>,
                                                              std::string) {
  return nullptr;
}
ActivationListener::ActivationListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActivationListener::~ActivationListener() = default;
const std::string& ActivationListener::socketPath() const { return impl_->path; }

}  // namespace ostrel::desktop
