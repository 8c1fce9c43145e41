#include "app/Diagnose.h"

#include <gtest/gtest.h>

#include <iostream>

#include "app/tests/CommandLineAudioFixture.h"

namespace ostrel::app {
namespace {

using namespace testing;

class DiagnoseTest : public CommandLineAudioTest {};

TEST_F(DiagnoseTest, Print) {
  load(simaudio::defaultScenario());
  std::cout << diagnose(audio()) << "\n" << out_;
}

}  // namespace
}  // namespace ostrel::app
