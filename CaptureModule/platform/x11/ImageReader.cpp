#include "CaptureModule/platform/x11/ImageReader.h"

#include <cstring>
#include <string>

namespace scm::x11 {

ImageReader::ImageReader(std::shared_ptr<XConnection> connection)
    : connection_(std::move(connection)) {}

rt::ErrorRef ImageReader::checkFormat(const XConnection& connection, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(connection.xcb());
  auto unsupported = [&](const std::string& what) {
    return rt::makeError(
        std::string(kErrorDomain), kErrorUnsupported,
        "The X server's pixels of depth " + std::to_string(depth) + " cannot be captured: " + what);
  };
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return unsupported("the server sends images most significant byte first");
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth != depth) continue;
    if (it.data->bits_per_pixel != 32 || it.data->scanline_pad != 32)
      return unsupported(std::to_string(it.data->bits_per_pixel) + " bits per pixel");
    return nullptr;
  }
  return unsupported("the server lists no pixmap format for it");
}

rt::ErrorRef ImageReader::read(xcb_drawable_t drawable, int x, int y, int width, int height,
                               ShmSegment& into) {
  xcb_connection_t* c = connection_->xcb();
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (bytes > into.size() || width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF)
    return rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                         "An image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " does not fit the capture buffer");
  rt::ErrorRef error;
  const auto x16 = static_cast<std::int16_t>(x);
  const auto y16 = static_cast<std::int16_t>(y);
  const auto w16 = static_cast<std::uint16_t>(width);
  const auto h16 = static_cast<std::uint16_t>(height);
  if (into.shared()) {
    auto cookie = xcb_shm_get_image(c, drawable, x16, y16, w16, h16, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    into.seg(), 0);
    auto reply = connection_->reply<xcb_shm_get_image_reply_t>(cookie, &error, "ShmGetImage");
    return reply ? nullptr : error;
  }
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x16, y16, w16, h16, ~0u);
  auto reply = connection_->reply<xcb_get_image_reply_t>(cookie, &error, "GetImage");
  if (!reply) return error;
  const int length = xcb_get_image_data_length(reply.get());
  std::memcpy(into.data(), xcb_get_image_data(reply.get()),
              std::min(bytes, static_cast<std::size_t>(std::max(length, 0))));
  return nullptr;
}

}  // namespace scm::x11
