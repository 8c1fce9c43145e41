// CorvaleUninstallWorker: see uninstallworker/Worker.h for its roles.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs/Paths.h"
#include "uninstallworker/Worker.h"

int main(int argc, char** argv) {
  // Must come before the worker builds its paths with systemPath. An unset or empty variable
  // changes nothing.
  if (const char* root = std::getenv("CORVALE_SYSTEM_ROOT"); root && *root) {
    ostrel::fs::setSystemRoot(root);
  }
  // An argc of 0 has no program name to skip.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ostrel::uninstallworker::runWorker(arguments, ostrel::uninstallworker::productionServices());
}
