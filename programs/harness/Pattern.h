#pragma once
// The known pictures that the test client paints, so that tests and benchmarks can check what
// a capture delivered byte by byte, and measure when a frame was painted.
//
// A window painting pattern `p` shows a colour field of its own (a hue per pattern id) with a
// fine texture in every channel, so that a shifted, swapped or scaled copy differs in its bytes.
// Its top-left corner carries the mark: a block of black and white cells that encodes the frame
// number and the paint time (steady_clock nanoseconds, the clock is shared by every process of
// the machine), with a sync row and a check row so that a decoder rejects anything else.
//
// Bytes are BGRA in memory order with opaque alpha, as the capture module delivers them. An X
// server of depth 24 keeps no alpha: a plain GetImage of the window returns the same blue, green
// and red bytes and an undefined fourth byte.
//
// Pure functions; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace scm::harness {

struct Bgra {
  std::uint8_t b = 0, g = 0, r = 0, a = 0xFF;
  friend bool operator==(const Bgra&, const Bgra&) = default;
};

// What the mark of one painted frame says.
struct PaintMark {
  std::uint64_t frame = 0;       // 0: the first paint; the animation counts up from there
  std::int64_t paintTimeNs = 0;  // steady_clock time since its epoch, taken just before painting
  friend bool operator==(const PaintMark&, const PaintMark&) = default;
};

namespace pattern {

inline constexpr int kCell = 4;  // a mark bit is a kCell × kCell square
inline constexpr int kMarkColumns = 32;
inline constexpr int kMarkRows = 6;  // sync, frame (2 rows), paint time (2 rows), check
inline constexpr int kMarkWidth = kCell * kMarkColumns;
inline constexpr int kMarkHeight = kCell * kMarkRows;

// The field's own colour, without texture (a person sees this colour).
Bgra baseColour(std::uint32_t pattern);

// Pixel (x, y) of the field, window coordinates; the value everywhere outside the mark.
Bgra fieldPixel(std::uint32_t pattern, int x, int y);

// True where the mark covers pixel (x, y) (the top-left kMarkWidth × kMarkHeight).
constexpr bool inMark(int x, int y) {
  return x >= 0 && y >= 0 && x < kMarkWidth && y < kMarkHeight;
}

// Pixel (x, y) of a window painting `pattern` with `mark`.
Bgra pixel(std::uint32_t pattern, const PaintMark& mark, int x, int y);

// Paints a whole window of width × height into `bgra` (rows of `stride` bytes).
void paint(std::uint32_t pattern, const PaintMark& mark, int width, int height, std::uint8_t* bgra,
           std::size_t stride);

// Repaints only the mark (clipped to width × height) of a picture that paint() made.
void paintMark(const PaintMark& mark, int width, int height, std::uint8_t* bgra,
               std::size_t stride);

// Reads the mark from a picture whose top-left pixel is `bgra` and which extends width × height
// from there (rows of `stride` bytes). `scale` is the picture's size over the painted window's
// (1 at 1:1, 0.5 when shown at half size). Nothing when no intact mark is there.
std::optional<PaintMark> decodeMark(const std::uint8_t* bgra, std::size_t stride, int width,
                                    int height, double scale = 1.0);

}  // namespace pattern
}  // namespace scm::harness
