// The process-wide audio system: the client of the shared audio server. It
// finds the server's socket through $CORVALE_SYSTEM_ROOT when set (so that a
// test can point a program at a server of its own), else through the system root.
#include "platform/simaudio/Client.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio {

std::shared_ptr<Hal> systemHal() {
  static const std::shared_ptr<Hal> hal = connectToServer();
  return hal;
}

}  // namespace ostrel::simaudio
