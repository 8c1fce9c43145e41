// "--diagnose": a plain-text picture of the audio system as Corvale sees it,
// for support. It reads everything first, prints to standard output and
// changes nothing; only the exit code carries the verdict.
#pragma once

#include <string>

#include "app/RestoreTarget.h"
#include "platform/cf/Value.h"

namespace ostrel::app {

// Prints the report; 0 when the driver's device and a command-line target were
// both found, else 1.
int diagnose(const CommandLineAudio& audio);

// An object's plain text as the platform describes it: a date as
// "2025-03-14 09:26:53 +0000", a number in its decimal form, a text as itself.
std::string objectDescription(const cf::Value& value);

}  // namespace ostrel::app
