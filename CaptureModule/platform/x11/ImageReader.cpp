/*
 * Gets pixels from the X server into a capture segment by one of three routes. The constructor
 * asks the server what it supports and stores two XRender formats, or leaves them 0; that pair
 * decides whether read() goes through composite() or falls back to a GetImage request, and whether
 * compose() may be used. On each route the call waits for an answer from the server before it
 * returns success, so the pixels are complete by then.
 */
#include "CaptureModule/platform/x11/ImageReader.h"

#include <xcb/render.h>

#include <cstring>
#include <string>

namespace scm::x11 {

ImageReader::ImageReader(std::shared_ptr<XConnection> connection)
    : connection_(std::move(connection)) {
  // Each early return here leaves both formats at 0, which is a working state: read() then uses
  // GetImage and canCompose() answers false.
  if (!connection_->hasShm() || connection_->lost()) return;
  xcb_connection_t* c = connection_->xcb();
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
  if (!render || !render->present) return;
  // All three questions in one round trip.
  auto shmCookie = xcb_shm_query_version(c);
  auto versionCookie = xcb_render_query_version(c, 0, 11);
  auto formatsCookie = xcb_render_query_pict_formats(c);
  rt::ErrorRef error;
  // The three replies share one error that is not passed on, because a failed query only means the
  // slower route.
  auto shm = connection_->reply<xcb_shm_query_version_reply_t>(shmCookie, &error, "ShmQuery");
  auto version =
      connection_->reply<xcb_render_query_version_reply_t>(versionCookie, &error, "RenderQuery");
  auto formats = connection_->reply<xcb_render_query_pict_formats_reply_t>(formatsCookie, &error,
                                                                           "RenderFormats");
  if (!shm || !shm->shared_pixmaps || shm->pixmap_format != XCB_IMAGE_FORMAT_Z_PIXMAP || !version ||
      !formats)
    return;
  // Stays 0 until a match is found; the server's ids are not fixed, so formats are recognised by
  // their channel layout.
  std::uint32_t argb = 0, rgb = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    const xcb_render_directformat_t& d = f.direct;
    // Red at bit 16, green at 8 and blue at 0 give B, G, R, A in memory when the low byte comes
    // first: opaque red 0x11, green 0x22, blue 0x33 is 0xFF112233, stored as 33 22 11 FF.
    if (f.type != XCB_RENDER_PICT_TYPE_DIRECT || d.red_shift != 16 || d.red_mask != 0xFF ||
        d.green_shift != 8 || d.green_mask != 0xFF || d.blue_shift != 0 || d.blue_mask != 0xFF)
      continue;
    if (f.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xFF) argb = f.id;
    if (f.depth == 24 && d.alpha_mask == 0) rgb = f.id;
  }
  // Both formats are stored together or not at all, so testing argbFormat_ alone is enough
  // elsewhere. Depth 32 is checked because the target pixels have that depth, whatever the depth
  // of the source.
  if (argb && rgb && checkFormat(*connection_, 32) == nullptr) {
    argbFormat_ = argb;
    rgbFormat_ = rgb;
  }
}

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
    // With 32 bits per pixel and rows padded to 32 bits, a row is exactly width × 4 bytes, which
    // is the packed layout read() promises.
    if (it.data->bits_per_pixel != 32 || it.data->scanline_pad != 32)
      return unsupported(std::to_string(it.data->bits_per_pixel) + " bits per pixel");
    return nullptr;
  }
  return unsupported("the server lists no pixmap format for it");
}

rt::ErrorRef ImageReader::read(xcb_drawable_t drawable, std::uint8_t depth, int x, int y, int width,
                               int height, ShmSegment& into, bool* opaque) {
  xcb_connection_t* c = connection_->xcb();
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // The size is computed in size_t because 32767 × 32767 × 4 is 4294705156, too much for a 32-bit
  // int. Two negative sides could multiply to a small number, so the signs are tested as well. The
  // upper limit keeps the later casts to 16 bits from changing the value.
  if (bytes > into.size() || width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF)
    return rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                         "An image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " does not fit the capture buffer");
  *opaque = false;
  // Only depth 24 takes this route, since the source picture is created with the 24-bit format; a
  // depth 32 drawable carries its own alpha and is fetched as it is.
  if (into.shared() && depth == 24 && argbFormat_) {
    auto error = composite(drawable, x, y, width, height, into);
    *opaque = !error;
    return error;
  }
  rt::ErrorRef error;
  const auto x16 = static_cast<std::int16_t>(x);
  const auto y16 = static_cast<std::int16_t>(y);
  const auto w16 = static_cast<std::uint16_t>(width);
  const auto h16 = static_cast<std::uint16_t>(height);
  if (into.shared()) {
    auto cookie = xcb_shm_get_image(c, drawable, x16, y16, w16, h16, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    into.seg(), 0);
    // The reply carries no pixels; its arrival tells that the server has finished writing the
    // segment, so the data must not be used before it.
    auto reply = connection_->reply<xcb_shm_get_image_reply_t>(cookie, &error, "ShmGetImage");
    return reply ? nullptr : error;
  }
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x16, y16, w16, h16, ~0u);
  auto reply = connection_->reply<xcb_get_image_reply_t>(cookie, &error, "GetImage");
  if (!reply) return error;
  // The reply may hold fewer or more bytes than asked for. Taking the smaller count, with a
  // negative length as 0, keeps the copy inside both the reply and the segment.
  const int length = xcb_get_image_data_length(reply.get());
  std::memcpy(into.data(), xcb_get_image_data(reply.get()),
              std::min(bytes, static_cast<std::size_t>(std::max(length, 0))));
  return nullptr;
}

rt::ErrorRef ImageReader::composite(xcb_drawable_t drawable, int x, int y, int width, int height,
                                    ShmSegment& into) {
  xcb_connection_t* c = connection_->xcb();
  rt::ErrorRef error;
  const xcb_render_picture_t target = into.picture(width, height, argbFormat_, &error);
  if (!target) return error;
  // Children are part of what is read, as on the screen.
  const xcb_render_picture_t source = xcb_generate_id(c);
  // Pad: should the drawable have shrunk since its size was asked, the rest is its edge
  // stretched rather than transparent (a Src copy would write alpha 0 there).
  const std::uint32_t values[] = {XCB_RENDER_REPEAT_PAD, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_render_create_picture(c, source, drawable, rgbFormat_,
                            XCB_RENDER_CP_REPEAT | XCB_RENDER_CP_SUBWINDOW_MODE, values);
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, target,
                       static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, 0, 0, 0,
                       static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  auto freed = xcb_render_free_picture_checked(c, source);
  // The server handles requests in order: once the free is done, so is the composite, and the
  // pixels are in our memory. A drawable that is gone fails the picture's creation, and with it
  // this check.
  if (!connection_->check(freed, &error, "XRender read")) return error;
  return nullptr;
}

// Draws the layers bottom to top, so a later one covers an earlier one where they overlap. Call it
// only when canCompose(into) is true, and with sides that fit 16 bits, as neither is tested here.
rt::ErrorRef ImageReader::compose(const std::vector<Layer>& layers, int width, int height,
                                  ShmSegment& into) {
  xcb_connection_t* c = connection_->xcb();
  rt::ErrorRef error;
  const xcb_render_picture_t target = into.picture(width, height, argbFormat_, &error);
  if (!target) return error;
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width),
                            static_cast<std::uint16_t>(height)};
  // Src replaces what the last picture left in the segment, so places that no layer covers come
  // out opaque black.
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target, xcb_render_color_t{0, 0, 0, 0xFFFF},
                             1, &all);
  const xcb_render_picture_t source = xcb_generate_id(c);  // one id, reused for each layer
  for (const Layer& layer : layers) {
    const std::uint32_t pad = XCB_RENDER_REPEAT_PAD;  // as in composite()
    xcb_render_create_picture(c, source, layer.drawable, rgbFormat_, XCB_RENDER_CP_REPEAT, &pad);
    xcb_render_composite(
        c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, target,
        static_cast<std::int16_t>(layer.sourceX), static_cast<std::int16_t>(layer.sourceY), 0, 0,
        static_cast<std::int16_t>(layer.x), static_cast<std::int16_t>(layer.y),
        static_cast<std::uint16_t>(layer.width), static_cast<std::uint16_t>(layer.height));
    // Frees the id for the next layer. If the creation failed because the drawable is gone, the id
    // was never taken, so the next creation still works and only this layer is missing.
    xcb_render_free_picture(c, source);
  }
  // Handled in order: once this is answered, the picture is in our memory.
  auto sync = connection_->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c), &error,
                                                              "XRender compose");
  // The focus is not used; the request serves only because it has a reply, which arrives after the
  // drawing requests before it are done.
  return sync ? nullptr : error;
}

}  // namespace scm::x11
