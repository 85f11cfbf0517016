/*
 * Turns a pattern id and a PaintMark into BGRA bytes, and reads the mark back out of captured
 * bytes. rowsOf packs a mark into one 32-bit word per mark row; painting draws each bit of those
 * words as a square, and decodeMark samples the middle of each square to rebuild them. Both
 * directions share the sync word and checkOf, so the layout must change on both sides together. No
 * state is kept between calls.
 */
#include "programs/harness/Pattern.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace scm::harness::pattern {
namespace {

// Half of these bits are ones, so an all-black area (0) or an all-white one (0xFFFFFFFF) fails at
// the sync row.
constexpr std::uint32_t kSyncBits = 0xA5A5'5A5Au;

std::uint32_t checkOf(const PaintMark& mark) {
  // A mix that changes with every bit of both numbers.
  std::uint64_t h = mark.frame * 0x9E37'79B9'7F4A'7C15ull;
  // For frame 0 the hash is still zero here; the added constant keeps frame 0 at time 0 from
  // hashing to zero.
  h ^=
      static_cast<std::uint64_t>(mark.paintTimeNs) + 0xC2B2'AE3D'27D4'EB4Full + (h << 6) + (h >> 2);
  h ^= h >> 29;
  h *= 0xBF58'476D'1CE4'E5B9ull;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

// The 32-bit word of each mark row.
std::array<std::uint32_t, kMarkRows> rowsOf(const PaintMark& mark) {
  // Unsigned, so that the shift brings in zeros and decodeMark can rebuild the exact bit pattern,
  // even of a negative time.
  auto time = static_cast<std::uint64_t>(mark.paintTimeNs);
  return {kSyncBits,
          static_cast<std::uint32_t>(mark.frame >> 32),
          static_cast<std::uint32_t>(mark.frame),
          static_cast<std::uint32_t>(time >> 32),
          static_cast<std::uint32_t>(time),
          checkOf(mark)};
}

// Column 0 is the most significant bit. Pixel (5, 0) is in column 1, so the sync word is shifted
// by 30 and gives 0, black. The pixel must lie inside the mark, or the row index or the shift runs
// out of range.
bool markBit(const std::array<std::uint32_t, kMarkRows>& rows, int x, int y) {
  int column = x / kCell, row = y / kCell;
  return ((rows[static_cast<std::size_t>(row)] >> (kMarkColumns - 1 - column)) & 1u) != 0;
}

void store(std::uint8_t* p, Bgra c) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = c.a;
}

}  // namespace

Bgra baseColour(std::uint32_t pattern) {
  // Hues a golden angle apart, so that neighbouring ids look clearly different.
  double hue = std::fmod(static_cast<double>(pattern) * 0.618033988749895, 1.0) * 6.0;
  const double value = 200.0, chroma = 140.0;
  // The second strongest channel, between 0 and chroma. Pattern 1 has hue 3.708, so x is about
  // 40.9 and case 3 applies; with the 60 added below, the result is red 60, green 101, blue 200.
  double x = chroma * (1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hue)) {
    case 0:
      r = chroma, g = x;
      break;
    case 1:
      r = x, g = chroma;
      break;
    case 2:
      g = chroma, b = x;
      break;
    case 3:
      g = x, b = chroma;
      break;
    case 4:
      r = x, b = chroma;
      break;
    default:
      r = chroma, b = x;
      break;
  }
  double m = value - chroma;
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(v)); };
  return {byte(b + m), byte(g + m), byte(r + m), 0xFF};
}

Bgra fieldPixel(std::uint32_t pattern, int x, int y) {
  Bgra c = baseColour(pattern);
  // Blue follows the column, red the row, green the 16-pixel tile: a copy shifted by a pixel or
  // by a tile, mirrored, or with channels swapped no longer matches.
  auto ux = static_cast<unsigned>(x), uy = static_cast<unsigned>(y);
  // XOR with at most 15 touches only the low four bits, so the hue stays recognisable. With
  // pattern 1, pixel (17, 2) turns blue 200 into 201 and red 60 into 62.
  c.b = static_cast<std::uint8_t>(c.b ^ (ux & 15u));
  c.r = static_cast<std::uint8_t>(c.r ^ (uy & 15u));
  c.g = static_cast<std::uint8_t>(c.g ^ (((ux >> 4) ^ (uy >> 4) ^ pattern) & 7u));
  return c;
}

Bgra pixel(std::uint32_t pattern, const PaintMark& mark, int x, int y) {
  if (!inMark(x, y)) return fieldPixel(pattern, x, y);
  return markBit(rowsOf(mark), x, y) ? Bgra{0xFF, 0xFF, 0xFF, 0xFF} : Bgra{0, 0, 0, 0xFF};
}

void paint(std::uint32_t pattern, const PaintMark& mark, int width, int height, std::uint8_t* bgra,
           std::size_t stride) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x)
      store(row + 4 * static_cast<std::size_t>(x), fieldPixel(pattern, x, y));
  }
  // Must come after the loop, which has also filled the mark's area with the field.
  paintMark(mark, width, height, bgra, stride);
}

void paintMark(const PaintMark& mark, int width, int height, std::uint8_t* bgra,
               std::size_t stride) {
  auto rows = rowsOf(mark);
  for (int y = 0; y < std::min(height, kMarkHeight); ++y) {
    std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < std::min(width, kMarkWidth); ++x)
      store(row + 4 * static_cast<std::size_t>(x),
            markBit(rows, x, y) ? Bgra{0xFF, 0xFF, 0xFF, 0xFF} : Bgra{0, 0, 0, 0xFF});
  }
}

std::optional<PaintMark> decodeMark(const std::uint8_t* bgra, std::size_t stride, int width,
                                    int height, double scale) {
  // Written as a negation so that a NaN scale is refused too.
  if (!bgra || !(scale > 0)) return std::nullopt;
  std::array<std::uint32_t, kMarkRows> rows{};
  for (int row = 0; row < kMarkRows; ++row) {
    for (int column = 0; column < kMarkColumns; ++column) {
      // The centre of the cell, where scaling blurs it least.
      auto x = static_cast<int>(std::floor((column * kCell + kCell / 2.0) * scale));
      auto y = static_cast<int>(std::floor((row * kCell + kCell / 2.0) * scale));
      // At scale 1 the last centre is (126, 22), so the picture needs at least 127 × 23 pixels.
      if (x >= width || y >= height) return std::nullopt;
      const std::uint8_t* p =
          bgra + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x);
      // The fourth byte is left out because a plain GetImage does not define it.
      int level = (p[0] + p[1] + p[2]) / 3;
      bool bit = level >= 128;
      // Mid grey is no cell of ours.
      if (level > 64 && level < 192) return std::nullopt;
      // After 32 shifts column 0 has reached bit 31, the order that markBit reads.
      rows[static_cast<std::size_t>(row)] =
          (rows[static_cast<std::size_t>(row)] << 1) | (bit ? 1u : 0u);
    }
  }
  if (rows[0] != kSyncBits) return std::nullopt;
  PaintMark mark;
  mark.frame = (static_cast<std::uint64_t>(rows[1]) << 32) | rows[2];
  mark.paintTimeNs =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(rows[3]) << 32) | rows[4]);
  if (rows[5] != checkOf(mark)) return std::nullopt;
  return mark;
}

}  // namespace scm::harness::pattern
