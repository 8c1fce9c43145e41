// The process-wide audio system. For now an in-process model of the default
// machine; the client of the shared server takes its place later.
#include "platform/simaudio/Hal.h"
#include "platform/simaudio/Model.h"

namespace ostrel::simaudio {

std::shared_ptr<Hal> systemHal() {
  static const std::shared_ptr<Hal> hal = [] {
    auto model = std::make_shared<Model>(defaultScenario());
    model->installDriverBundle();  // the machine has the driver installed; failure is not fatal
    return std::shared_ptr<Hal>(model);
  }();
  return hal;
}

}  // namespace ostrel::simaudio
