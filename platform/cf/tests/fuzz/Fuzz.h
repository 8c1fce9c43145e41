// The one entry point every fuzz target defines: libFuzzer calls it with each
// input; the regression driver (FuzzMain.cpp) calls it with each seed file.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
