/*
 * Makes, reads and writes UUIDs as 16 bytes. Random bytes come from getrandom, with
 * std::random_device filling whatever it could not deliver.
 */
#include "platform/cf/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace ostrel::cf {
namespace {

void fillRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n > 0) {
      // A short read just moves the start forward, and an interrupted call (EINTR) goes round
      // again; other errors leave the loop.
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == size) return;
  std::random_device device;  // getrandom unavailable: still not a predictable source
  for (; done < size; ++done) out[done] = static_cast<std::uint8_t>(device());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

Uuid Uuid::generate() {
  Uuid uuid;
  fillRandom(uuid.bytes.data(), uuid.bytes.size());
  // Only the upper half changes: AB becomes 4B.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits, so FF becomes BF and this byte's first digit is 8, 9, A or B.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int high = hexDigit(text[i]);
    // Cannot run past the end: each group between dashes has an even number of digits, so pairs
    // never straddle a dash and the last one sits at 34 and 35.
    const int low = hexDigit(text[++i]);
    if (high < 0 || low < 0 || isDashPosition(i)) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return uuid;
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits a byte put the dashes after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace ostrel::cf
