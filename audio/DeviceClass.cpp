/*
 * Gives a device a generic label by its transport and swaps secrets in free text for labels. A
 * text starts as one plain piece; each secret splits the plain pieces around its occurrences, and
 * the inserted labels are marked so that later secrets skip them. UIDs are applied before names,
 * and joining the pieces in order gives the result.
 */
#include "audio/DeviceClass.h"

#include <algorithm>

namespace ostrel::audio {

namespace {
using simaudio::fourCC;

// A text cut at the labels put in so far: only plain pieces are searched.
struct Piece {
  std::string text;
  bool label;
};

void replaceEverywhere(std::vector<Piece>& pieces, const Redaction& redaction) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    if (piece.label) {
      out.push_back(std::move(piece));
      continue;
    }
    // A view into the old piece, which stays alive because the old vector is replaced only after
    // the loop.
    std::string_view rest = piece.text;
    for (std::size_t at; (at = rest.find(redaction.secret)) != std::string_view::npos;) {
      // With the secret "AB" labelled "L", "xABy" becomes "x", "L", "y"; a match at position 0
      // adds no empty piece in front.
      if (at > 0) out.push_back({std::string(rest.substr(0, at)), false});
      out.push_back({redaction.label, true});
      rest.remove_prefix(at + redaction.secret.size());
    }
    if (!rest.empty()) out.push_back({std::string(rest), false});
  }
  pieces = std::move(out);
}

void replaceLongestFirst(std::vector<Piece>& pieces, const std::vector<Redaction>& group) {
  std::vector<const Redaction*> order;
  order.reserve(group.size());
  for (const Redaction& redaction : group) {
    // An empty secret would match at position 0 without shortening the rest, so the search loop
    // would not end.
    if (!redaction.secret.empty()) order.push_back(&redaction);
  }
  std::stable_sort(order.begin(), order.end(), [](const Redaction* a, const Redaction* b) {
    return a->secret.size() > b->secret.size();
  });
  for (const Redaction* redaction : order) replaceEverywhere(pieces, *redaction);
}

}  // namespace

std::string deviceClass(const Device& device) {
  // Asked before the switch, which sees only the transport and would give a built-in device the
  // broader label.
  if (isBuiltInSpeakerOutput(device)) return "Mac speakers";
  switch (device.transportType) {
    case fourCC("1394"):
      return "FireWire interface";
    case fourCC("airp"):
      return "AirPlay output";
    case fourCC("blue"):
    case fourCC("blea"):
      return "Bluetooth output";
    case fourCC("bltn"):
      return "built-in output";
    case fourCC("dprt"):
    case fourCC("hdmi"):
      return "display output";
    case fourCC("grup"):
      return "aggregate device";
    case fourCC("pci "):
      return "PCI interface";
    case fourCC("thun"):
      return "Thunderbolt interface";
    case fourCC("usb "):
      return "USB interface";
    case fourCC("virt"):
      return "virtual device";
    default:
      return "audio output";
  }
}

std::string redacted(std::string_view text, const std::vector<Redaction>& uids,
                     const std::vector<Redaction>& names) {
  std::vector<Piece> pieces;
  if (!text.empty()) pieces.push_back({std::string(text), false});
  replaceLongestFirst(pieces, uids);
  replaceLongestFirst(pieces, names);
  std::string out;
  out.reserve(text.size());
  for (const Piece& piece : pieces) out += piece.text;
  return out;
}

}  // namespace ostrel::audio
