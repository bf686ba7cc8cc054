#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <string>

#include "receiver/pairing.h"

namespace quorvel {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kQuietZone = 4;
constexpr int kMinImageSize = 220;

}  // namespace

std::string render_pairing_svg(const std::string& link) {
  // The encoder takes a C string; a link with a NUL in it would be cut short
  // and encode something other than the link.
  if (link.empty() || link.find('\0') != std::string::npos) return {};
  // Version 0 asks for the smallest version that holds the text. The 8-bit
  // hint with case sensitivity lets the encoder split the text into numeric,
  // alphanumeric and byte segments as it sees fit, without folding case.
  const std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return {};

  const int n = code->width;
  const int m = std::max(1, (kMinImageSize + n + 2 * kQuietZone - 1) / (n + 2 * kQuietZone));
  const std::string size = std::to_string((n + 2 * kQuietZone) * m);
  const std::string step = std::to_string(m);

  std::string svg;
  svg.reserve(256 + static_cast<std::size_t>(n) * n * 12);
  svg += "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size +
         "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\">\n";
  svg +=
      "<rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size + "\" fill=\"#ffffff\"/>\n";
  svg += "<path fill=\"#0b1220\" d=\"";
  for (int row = 0; row < n; ++row) {
    const std::string y = std::to_string((row + kQuietZone) * m);
    for (int col = 0; col < n; ++col) {
      // Bit 0 of each module byte is its colour; the other bits describe
      // what the module is part of.
      if ((code->data[row * n + col] & 1) == 0) continue;
      const std::string x = std::to_string((col + kQuietZone) * m);
      svg += 'M';
      svg += x;
      svg += ' ';
      svg += y;
      svg += 'h';
      svg += step;
      svg += 'v';
      svg += step;
      svg += 'H';
      svg += x;
      svg += 'V';
      svg += y;
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace quorvel
