/*
 * Checks the pixel data, opens the file and has libpng write it row by row, reordering each pixel
 * on the way. Failures come back as text, and the libpng structures are released on each path that
 * created them.
 */
#include "programs/demo/PngWriter.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace scm::demo {

std::string writeBgraPng(const std::string& path, std::size_t width, std::size_t height,
                         const std::vector<std::uint8_t>& bgra) {
  // A 1920x1080 frame needs 8294400 bytes; a larger buffer is accepted and its tail ignored.
  if (width == 0 || height == 0 || bgra.size() < width * height * 4) return "no pixel data";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return "cannot open " + path + " for writing";

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // `info` is also null when `png` is, so one test covers both failures.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return "libpng could not start";
  }
  // RGBA rows: the frame's blue and red swapped.
  std::vector<std::uint8_t> row(width * 4);
  // libpng reports errors by jumping back here with a nonzero value. `file` and `row` are declared
  // earlier, so the jump skips no destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "libpng failed while writing " + path;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* in = bgra.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = in[x * 4 + 2];
      row[x * 4 + 1] = in[x * 4 + 1];
      row[x * 4 + 2] = in[x * 4 + 0];
      row[x * 4 + 3] = in[x * 4 + 3];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}

}  // namespace scm::demo
