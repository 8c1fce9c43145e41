// The audio-client inventory: which processes the audio server reports as its
// clients, and whether anything but this tool and the application uses audio.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/simaudio/Hal.h"

namespace ostrel::sonicount {

inline constexpr const char* kApplicationBundleId = "com.quarrytone.corvale";

inline constexpr int kExitOk = 0;
inline constexpr int kExitListUnreadable = 2;
inline constexpr int kExitStateUnknown = 3;
inline constexpr int kExitUsage = 64;

// Runs the tool with its arguments (without the program name) against an audio
// server (null when none could be reached); ownPid is the tool's own process id.
// Returns the exit status.
int run(simaudio::Hal* hal, const std::vector<std::string>& arguments, int ownPid,
        std::ostream& out, std::ostream& err);

// The mode an argument list selects; the self-test never touches the audio server.
enum class Mode { Listing, ReloadScan, SelfTest, Usage };
Mode modeFor(const std::vector<std::string>& arguments);

}  // namespace ostrel::sonicount
