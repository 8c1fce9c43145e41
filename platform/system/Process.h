// This process as the system sees it, and the system's randomness: the few
// facts system folders need without calling Linux themselves.
#pragma once

#include <cstdint>

namespace ostrel::system {

// This process's id.
std::int32_t processId();
// The user this process acts as (its effective user id).
std::uint32_t effectiveUser();
// Four random bytes from the kernel's source (a library source when that fails).
std::uint32_t randomNumber();
// Hands the pages the allocator holds free back to the system: freed memory
// stays resident otherwise, such as what a large window used once it is gone.
void returnFreedMemory();

}  // namespace ostrel::system
