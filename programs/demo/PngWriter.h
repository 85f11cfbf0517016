#pragma once
// Writes a packed BGRA frame (rows of width × 4 bytes, no padding) as an 8-bit RGBA PNG.

#include <cstdint>
#include <string>
#include <vector>

namespace scm::demo {

// Returns an empty string on success, else what went wrong.
std::string writeBgraPng(const std::string& path, std::size_t width, std::size_t height,
                         const std::vector<std::uint8_t>& bgra);

}  // namespace scm::demo
