// Corvale: the menu-bar application and its command-line modes.
#include <cstdlib>

#include "app/CommandLine.h"
#include "platform/fs/Paths.h"

int main(int argc, char const** argv) {
  // The simulated audio clients find their system under this root; so do our fixed paths.
  if (const char* root = std::getenv("CORVALE_SYSTEM_ROOT"); root && *root)
    ostrel::fs::setSystemRoot(root);
  return ostrel::app::runMain(argc, argv);
}
