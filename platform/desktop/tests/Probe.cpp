// A program the tests put into fixture bundles.
//   Probe self-satisfies   exit 0 when the running code meets the own-process requirement
//   Probe [sleep]          waits a minute
#include <unistd.h>

#include <string>

#include "platform/desktop/CodeSignature.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "sleep";
  if (mode == "self-satisfies")
    return ostrel::desktop::makeBuildCodeSignature()->selfSatisfies(ostrel::desktop::ownProcessRequirement()) ? 0 : 1;
  if (mode == "sleep") {
    for (int i = 0; i < 600; ++i) usleep(100000);
    return 0;
  }
  return 64;
}
