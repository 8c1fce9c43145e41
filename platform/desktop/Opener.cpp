#include "platform/desktop/Opener.h"

namespace ostrel::desktop {

OpenResult Opener::openApplicationAndWait(const std::string&, std::chrono::milliseconds) {
  return {OpenResult::Failed, 0, "not implemented"};
}

bool isOpenableURL(const std::string&) { return false; }

std::shared_ptr<Opener> makeOpener(std::string) { return nullptr; }

}  // namespace ostrel::desktop
