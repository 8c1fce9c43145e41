/*
 * Decides whether a saved output device and a present one are the same hardware, even when their
 * UIDs differ. An equal UID settles it at once; otherwise USB engine UIDs are split into fields
 * and their product, channels and maker are compared. When either UID does not parse, that side's
 * device name and manufacturer stand in for the missing fields. The classifier runs this test over
 * a device list and hands back a device only when exactly one matches.
 */
#include "audio/Identity.h"

namespace ostrel::audio {

namespace {

constexpr std::string_view kUSBEnginePrefix = "appleusbaudioengine:";

// Folds ASCII letters only, whatever the locale; other bytes, such as those of accented UTF-8
// letters, must match exactly.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// Fields between colons; consecutive colons give empty fields.
std::vector<std::string_view> splitAtColons(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

}  // namespace

PhysicalTargetIdentity physicalTargetIdentity(const Device& device) {
  return {device.name, device.manufacturer, device.uid};
}

bool textEqualsInsensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An empty channel field means unknown and agrees with anything.
bool usbChannelsAgree(std::string_view a, std::string_view b) {
  return a.empty() || b.empty() || textEqualsInsensitive(a, b);
}

bool isUSBAudioEngineUID(std::string_view uid) {
  return uid.size() >= kUSBEnginePrefix.size() &&
         textEqualsInsensitive(uid.substr(0, kUSBEnginePrefix.size()), kUSBEnginePrefix);
}

USBAudioEngineUID parseUSBAudioEngineUID(std::string_view uid) {
  USBAudioEngineUID parsed;
  if (!isUSBAudioEngineUID(uid)) return parsed;
  try {
    const std::vector<std::string_view> fields = splitAtColons(uid);
    // The prefix counts as field 0: "AppleUSBAudioEngine:Maker:Box:14:2" has five fields and gives
    // vendor Maker, product Box, location 14 and channels 2. An extra colon inside a name can make
    // six, which is refused.
    if (fields.size() != 4 && fields.size() != 5) return parsed;
    parsed.vendor = fields[1];
    parsed.product = fields[2];
    parsed.location = fields[3];
    if (fields.size() == 5) parsed.channels = fields[4];
    // Fields may be filled while `valid` is false, so callers test `valid` before using vendor or
    // product.
    parsed.valid = !parsed.vendor.empty() && !parsed.product.empty();
    return parsed;
  } catch (const std::exception&) {
    return USBAudioEngineUID{};
  }
}

// Compares case-sensitively, so callers fold both texts first. Each word must supply one letter:
// "ma" fits "maker audio" but not "maker audio ltd".
bool isAcronymOf(std::string_view shortText, std::string_view longText) {
  if (shortText.size() < 2) return false;
  // Compared as we go instead of building the initials.
  std::size_t matched = 0;
  for (std::size_t i = 0; i < longText.size(); ++i) {
    const bool startsWord = longText[i] != ' ' && (i == 0 || longText[i - 1] == ' ');
    if (!startsWord) continue;
    if (matched == shortText.size() || shortText[matched] != longText[i]) return false;
    ++matched;
  }
  return matched == shortText.size();
}

bool manufacturerAgrees(std::string_view a, std::string_view b) {
  // An unknown maker agrees with nothing, not even another unknown one.
  if (a.empty() || b.empty()) return false;
  try {
    const std::string x = folded(a);
    const std::string y = folded(b);
    if (x == y) return true;
    // Equal texts have already returned, so a longer text that starts with the shorter has a
    // character after it and the index below stays in range.
    const std::string& shorter = x.size() < y.size() ? x : y;
    const std::string& longer = x.size() < y.size() ? y : x;
    // "Maker" agrees with "Maker Audio Ltd", not with "Makers".
    if (longer.starts_with(shorter) && longer[shorter.size()] == ' ') return true;
    return isAcronymOf(x, y) || isAcronymOf(y, x);
  } catch (const std::exception&) {
    return false;
  }
}

bool samePhysicalTargetByHALIdentity(const PhysicalTargetIdentity& saved,
                                     const PhysicalTargetIdentity& candidate,
                                     const USBAudioEngineUID& parsedSaved,
                                     const USBAudioEngineUID& parsedCandidate) {
  // Each side picks its source on its own, so a parsed product can be compared with the other
  // side's plain device name.
  const std::string& savedName = parsedSaved.valid ? parsedSaved.product : saved.name;
  const std::string& savedMaker = parsedSaved.valid ? parsedSaved.vendor : saved.manufacturer;
  const std::string& candidateName =
      parsedCandidate.valid ? parsedCandidate.product : candidate.name;
  const std::string& candidateMaker =
      parsedCandidate.valid ? parsedCandidate.vendor : candidate.manufacturer;
  if (savedName.empty() || savedMaker.empty() || candidateName.empty() || candidateMaker.empty()) {
    return false;
  }
  return textEqualsInsensitive(savedName, candidateName) &&
         manufacturerAgrees(savedMaker, candidateMaker) &&
         usbChannelsAgree(parsedSaved.channels, parsedCandidate.channels);
}

bool samePhysicalTargetIdentity(const PhysicalTargetIdentity& saved,
                                const PhysicalTargetIdentity& candidate) {
  if (saved.uid.empty() || candidate.uid.empty()) return false;
  if (saved.uid == candidate.uid) return true;
  const USBAudioEngineUID s = parseUSBAudioEngineUID(saved.uid);
  const USBAudioEngineUID c = parseUSBAudioEngineUID(candidate.uid);
  // With both UIDs parsed, product and known channels must agree, then any one pairing of UID
  // vendor and reported manufacturer is enough.
  if (s.valid && c.valid) {
    if (!textEqualsInsensitive(s.product, c.product)) return false;
    if (!s.channels.empty() && !c.channels.empty() &&
        !textEqualsInsensitive(s.channels, c.channels)) {
      return false;
    }
    // The location is never compared: the same interface on another port matches.
    return manufacturerAgrees(s.vendor, c.vendor) ||
           manufacturerAgrees(s.vendor, candidate.manufacturer) ||
           manufacturerAgrees(saved.manufacturer, c.vendor) ||
           manufacturerAgrees(saved.manufacturer, candidate.manufacturer);
  }
  return samePhysicalTargetByHALIdentity(saved, candidate, s, c);
}

PhysicalTargetClassification classifyMatchingPhysicalTarget(const std::vector<Device>& devices,
                                                            std::string_view savedUID) {
  PhysicalTargetClassification result;
  try {
    // Only the UID is known here. A saved UID that does not parse therefore matches by equality
    // alone, since its empty name and maker fail the fallback.
    PhysicalTargetIdentity saved;
    saved.uid = savedUID;
    const Device* first = nullptr;
    for (const Device& d : devices) {
      if (!samePhysicalTargetIdentity(saved, physicalTargetIdentity(d))) continue;
      if (!first) first = &d;
      // An equal UID gets no priority: if a similar second device also matches, the count is 2 and
      // the result is `several`, with no device chosen.
      ++result.matches;
    }
    if (result.matches == 1) {
      result.kind = PhysicalTargetMatch::one;
      result.device = *first;
    } else if (result.matches > 1) {
      result.kind = PhysicalTargetMatch::several;
    }
    return result;
  } catch (const std::exception&) {
    return PhysicalTargetClassification{};
  }
}

}  // namespace ostrel::audio
