/*
 * Passes the command line and the process id to run(), connecting to the audio server only for
 * modes that read it, and exits with the status run() returns.
 */
#include <unistd.h>
#include <iostream>
#include <string>
#include <vector>

#include "sonicount/Inventory.h"

int main(int argc, char** argv) {
  using namespace ostrel::sonicount;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Mode mode = modeFor(arguments);
  // Only the two reading modes reach the audio server.
  std::shared_ptr<ostrel::simaudio::Hal> hal;
  if (mode == Mode::Listing || mode == Mode::ReloadScan) hal = ostrel::simaudio::systemHal();
  return run(hal.get(), arguments, static_cast<int>(getpid()), std::cout, std::cerr);
}
