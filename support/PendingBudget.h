// The store's pending budget in one atomic word: the low 32 bits count records
// admitted and not yet written, the high 32 bits the payload bytes reserved for
// them. Admission is lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel::support {

inline constexpr std::uint64_t kBudgetRecords = 64;
inline constexpr std::uint64_t kBudgetBytes = 2097152;

inline std::uint64_t budgetRecords(std::uint64_t word) {
  return word & 0xFFFFFFFFull;
}
inline std::uint64_t budgetBytes(std::uint64_t word) {
  return word >> 32;
}

// Reserves one record of `cost` bytes; false when the budget has no room.
inline bool admitToBudget(std::atomic<std::uint64_t>& budget, std::uint64_t cost) {
  const std::uint64_t charge = (cost << 32) + 1;
  std::uint64_t word = budget.load();
  while (budgetRecords(word) < kBudgetRecords && cost <= kBudgetBytes &&
         budgetBytes(word) <= kBudgetBytes - cost) {
    // On failure `word` holds the current value and the limits are checked again.
    if (budget.compare_exchange_weak(word, word + charge)) return true;
  }
  return false;
}

// Gives back what admitToBudget reserved for a record of `cost` bytes.
inline void releaseBudget(std::atomic<std::uint64_t>& budget, std::uint64_t cost) {
  budget.fetch_sub((cost << 32) + 1);
}

}  // namespace ostrel::support
