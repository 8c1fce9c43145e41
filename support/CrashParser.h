// Reads one crash report of the program's own processes, in the JSON form
// (".ips": a header line, then the body) or the older text form (".crash"),
// into crash details: checked versions, exception and termination codes,
// thread and frame counts, image classes and offsets inside images. Paths,
// foreign image names, load addresses and free text stay behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::support {

// The largest report read whole.
inline constexpr std::size_t kMaxReportBytes = 4194304;

// One crash record's content: its date and its details.
struct Entry {
  cf::Value date;
  cf::Value details;
};

// The report's capture time (else `fileDate`, in seconds since 2001) and
// details for the scan to validate; nullopt when the bytes are no crash report
// of the program, break a format limit, or `extension` is neither "ips" nor
// "crash".
std::optional<Entry> parse(std::span<const std::uint8_t> bytes, std::string_view extension,
                           double fileDate);

// The date a report writes ("2024-03-01 12:34:56.789012 +0100", or an
// internet date and time with or without fractional seconds) in seconds since
// 2001; nullopt for anything else or more than 64 characters.
std::optional<double> reportDate(const cf::Value* value);

}  // namespace ostrel::support
