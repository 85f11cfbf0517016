/*
 * Gets pixels of X drawables into a capture segment, whole or by their changed parts. Construction
 * settles which XRender formats, if any, can be used, and that choice steers the later reads. A
 * changed read takes the damage into a server-side region while the server is grabbed, then copies
 * by clipped drawing or by bands of rows, and reports both the damage and what was written.
 * Composing layers shares the same clipped path. The two server regions and the segment's target
 * picture are reused between calls, so each changed read empties the damage region first and
 * removes its clip from the picture afterwards.
 */
#include "CaptureModule/platform/x11/ImageReader.h"

#include <xcb/render.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace scm::x11 {

namespace {

// The casts narrow to the X protocol's fields, so positions must lie in -32768..32767 and sizes in
// 0..65535; a larger value would wrap silently.
std::vector<xcb_rectangle_t> xRectangles(const frames::Region& region) {
  std::vector<xcb_rectangle_t> out;
  out.reserve(region.rects().size());
  for (const frames::Rect& r : region.rects())
    out.push_back({static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                   static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
  return out;
}

// Bands of rows the row copy reads: few, each the picture's whole width.
constexpr std::size_t kMostRowBands = 8;
// Rows a merge of two bands may add before they stay two (a request costs about as much).
constexpr std::int64_t kRowBandSlack = 16;

}  // namespace

// An unset variable gives null, which is tested before a string_view is made of it. The
// constructor asks once, so a later change of the variable does not reach an existing reader.
ImageReader::RegionCopy ImageReader::regionCopyFromEnvironment() {
  const char* value = std::getenv("SCM_X11_REGION_COPY");
  return value && std::string_view(value) == "shm-rows" ? RegionCopy::shmRows
                                                         : RegionCopy::composite;
}

ImageReader::~ImageReader() {
  // A lost connection takes no more requests, and the server frees a client's regions itself when
  // its connection closes.
  if (connection_->lost()) return;
  if (damaged_) xcb_xfixes_destroy_region(connection_->xcb(), damaged_);
  if (clip_) xcb_xfixes_destroy_region(connection_->xcb(), clip_);
  // XCB buffers requests; without the flush the regions would stay on the server until something
  // else is sent.
  if (damaged_ || clip_) xcb_flush(connection_->xcb());
}

// The row copy needs no XRender format, only the composite does. Both need XFixes, because the
// damage is collected in a server region either way.
bool ImageReader::readsChanges(std::uint8_t depth, bool shared) const {
  if (!shared || depth != 24 || !connection_->hasXfixes()) return false;
  return regionCopy_ == RegionCopy::shmRows || argbFormat_ != 0;
}

rt::ErrorRef ImageReader::readChanged(const ChangedRead& what, ShmSegment& into,
                                      const frames::Region& stale,
                                      const std::function<void(std::uint32_t)>& takeDamage,
                                      frames::Region* damaged, frames::Region* written,
                                      bool* opaque) {
  xcb_connection_t* c = connection_->xcb();
  const frames::Rect picture{0, 0, what.width, what.height};
  // Each side is widened before multiplying, so the product is not computed in int. 1920x1080
  // gives 8294400 bytes.
  const std::size_t bytes =
      static_cast<std::size_t>(what.width) * static_cast<std::size_t>(what.height) * 4;
  // The 0x7FFF limit keeps every position inside the picture within the protocol's signed 16-bit
  // coordinates.
  if (bytes > into.size() || what.width <= 0 || what.height <= 0 || what.width > 0x7FFF ||
      what.height > 0x7FFF)
    return rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                         "An image of " + std::to_string(what.width) + "x" +
                             std::to_string(what.height) + " does not fit the capture buffer");
  *opaque = false;
  // Refusing here, before takeDamage runs and before the grab, leaves the damage uncollected and
  // the server free.
  if (!into.shared() || !readsChanges(24, true))
    return rt::makeError(std::string(kErrorDomain), kErrorUnsupported,
                         "The server cannot copy a changed region into this buffer");
  makeRegions();
  rt::ErrorRef error;
  // From here on other clients' requests wait, so none can draw between taking the damage and
  // copying. Every way out below must ungrab, here or in drawClipped(), or the whole display stays
  // frozen.
  xcb_grab_server(c);
  // The region outlives the call. Were it not emptied, a takeDamage that adds nothing would leave
  // the previous read's damage to be reported again.
  xcb_xfixes_set_region(c, damaged_, 0, nullptr);
  takeDamage(damaged_);
  // Moves the damage into picture coordinates: with damageX 100, a change at x 130 lands at x 30.
  if (what.damageX || what.damageY)
    xcb_xfixes_translate_region(c, damaged_, static_cast<std::int16_t>(-what.damageX),
                                static_cast<std::int16_t>(-what.damageY));

  if (regionCopy_ == RegionCopy::shmRows) {
    // The region must be known before the copy: a round trip with the server grabbed.
    if (!fetchDamage(what.width, what.height, damaged, &error)) {
      xcb_ungrab_server(c);
      // The ungrab would otherwise sit in XCB's buffer with the server still grabbed.
      xcb_flush(c);
      return error;
    }
    frames::Region wanted = stale;
    wanted.add(*damaged);
    wanted.intersect(picture);
    std::vector<frames::Rect> rows;
    // Each rectangle is widened to whole rows because GetImage packs its rows by the width
    // requested. Only a full-width band has the same stride as the buffer; a narrower one would
    // land on the wrong pixels.
    for (const frames::Rect& r : wanted.rects()) rows.push_back({0, r.y, what.width, r.height});
    *written = frames::Region(rows);
    // The slack is handed over as an area: 16 rows at width 1920 are 30720 pixels. Merged bands
    // may cover unchanged rows, so *written can be larger than stale plus damage.
    written->simplify(kMostRowBands, kRowBandSlack * what.width);
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    // The requests go out together and are answered later. Each band is written at its own row
    // offset: one starting at y 100 in a picture 1920 wide goes to byte 100 * 1920 * 4 = 768000.
    for (const frames::Rect& r : written->rects())
      cookies.push_back(xcb_shm_get_image(
          c, what.drawable, static_cast<std::int16_t>(what.x),
          static_cast<std::int16_t>(what.y + r.y), static_cast<std::uint16_t>(what.width),
          static_cast<std::uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg(),
          static_cast<std::uint32_t>(static_cast<std::size_t>(r.y) * what.width * 4)));
    // Queued behind the copies, and the server works in order, so the bands are read before
    // another client can draw.
    xcb_ungrab_server(c);
    bool ok = true;
    // The reply is fetched on the left of &&, so a failed band does not stop the remaining replies
    // from being collected.
    for (auto cookie : cookies)
      ok = connection_->reply<xcb_shm_get_image_reply_t>(cookie, &error, "ShmGetImage") && ok;
    return ok ? nullptr : error;
  }

  // Stays empty until draw runs, so there is a cookie to check only once a source picture was
  // requested.
  std::optional<xcb_void_cookie_t> freed;
  auto draw = [&](xcb_render_picture_t target) {
    const xcb_render_picture_t source = xcb_generate_id(c);
    const std::uint32_t values[] = {XCB_RENDER_REPEAT_PAD, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_render_create_picture(c, source, what.drawable, rgbFormat_,
                              XCB_RENDER_CP_REPEAT | XCB_RENDER_CP_SUBWINDOW_MODE, values);
    // Asks for the whole picture; the clip that drawClipped() puts on the target limits it to the
    // stale and damaged pixels.
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, target,
                         static_cast<std::int16_t>(what.x), static_cast<std::int16_t>(what.y), 0,
                         0, 0, 0, static_cast<std::uint16_t>(what.width),
                         static_cast<std::uint16_t>(what.height));
    // Checked, but not waited for here: this runs with the server grabbed, and a wait would
    // lengthen the grab by a round trip.
    freed = xcb_render_free_picture_checked(c, source);
  };
  if (auto failed = drawClipped(into, what.width, what.height, stale, draw, damaged, &error))
    return failed;
  // A drawable that is gone fails the picture's creation, and with it this check.
  if (freed && !connection_->check(*freed, &error, "XRender read")) return error;
  *written = stale;
  // The same union the server clipped to. It is set only on success, whereas *damaged may already
  // be filled when the check above fails.
  written->add(*damaged);
  written->intersect(picture);
  *opaque = true;
  return nullptr;
}

// The caller grabs the server, and this method releases it on both the failing and the drawing
// path, so callers must not ungrab again.
rt::ErrorRef ImageReader::drawClipped(ShmSegment& into, int width, int height,
                                      const frames::Region& stale,
                                      const std::function<void(std::uint32_t)>& draw,
                                      frames::Region* damaged, rt::ErrorRef* error) {
  // Called with the server grabbed and the damage in damaged_ (picture coordinates).
  xcb_connection_t* c = connection_->xcb();
  const xcb_render_picture_t target = into.picture(width, height, argbFormat_, error);
  if (!target) {
    xcb_ungrab_server(c);
    xcb_flush(c);
    return *error;
  }
  const std::vector<xcb_rectangle_t> staleRects = xRectangles(stale);
  // With no stale rectangles this empties the clip, and the union below then leaves just the
  // damage.
  xcb_xfixes_set_region(c, clip_, static_cast<std::uint32_t>(staleRects.size()), staleRects.data());
  // The result goes to clip_, not damaged_, since fetchDamage() still has to read the damage
  // alone.
  xcb_xfixes_union_region(c, clip_, damaged_, clip_);
  xcb_xfixes_set_picture_clip_region(c, target, clip_, 0, 0);
  draw(target);
  xcb_ungrab_server(c);
  // The target serves whole reads too: it goes back to unclipped.
  const std::uint32_t noClip = XCB_NONE;
  // Left clipped, the next composite() or compose() into this segment would update only the old
  // region.
  xcb_render_change_picture(c, target, XCB_RENDER_CP_CLIP_MASK, &noClip);
  // Answered after the drawing, so once it is here the pixels are in our memory.
  if (!fetchDamage(width, height, damaged, error)) return *error;
  return nullptr;
}

// Reads damaged_ without changing it. On failure *damaged is left as it was.
bool ImageReader::fetchDamage(int width, int height, frames::Region* damaged,
                              rt::ErrorRef* error) {
  xcb_connection_t* c = connection_->xcb();
  auto cookie = xcb_xfixes_fetch_region(c, damaged_);
  auto reply = connection_->reply<xcb_xfixes_fetch_region_reply_t>(cookie, error, "damage");
  if (!reply) return false;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
  std::vector<frames::Rect> list;
  // A negative count cast straight to size_t would ask for an enormous reservation.
  list.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i)
    list.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  *damaged = frames::Region(list);
  // Damage may reach past the picture: a rectangle at x -10 with width 30 becomes x 0 with width
  // 20. It must already be in picture coordinates.
  damaged->intersect({0, 0, width, height});
  return true;
}

// The row copy setting plays no part here, as composed changes go through the clipped drawing
// only.
bool ImageReader::composesChanges(const ShmSegment& into) const {
  return canCompose(into) && connection_->hasXfixes();
}

// Unlike readChanged(), nothing is translated: takeDamage has to deliver the damage in picture
// coordinates already.
rt::ErrorRef ImageReader::composeChanged(const std::vector<Layer>& layers, int width, int height,
                                         ShmSegment& into, const frames::Region& stale,
                                         const std::function<void(std::uint32_t)>& takeDamage,
                                         frames::Region* damaged, frames::Region* written) {
  xcb_connection_t* c = connection_->xcb();
  if (!composesChanges(into))
    return rt::makeError(std::string(kErrorDomain), kErrorUnsupported,
                         "The server cannot compose a changed region into this buffer");
  makeRegions();
  xcb_grab_server(c);
  xcb_xfixes_set_region(c, damaged_, 0, nullptr);
  takeDamage(damaged_);
  // All layers are requested again, but the clip also bounds the black fill, so pixels outside the
  // region keep their earlier contents.
  auto draw = [&](xcb_render_picture_t target) { composeInto(target, layers, width, height); };
  rt::ErrorRef error;
  if (auto failed = drawClipped(into, width, height, stale, draw, damaged, &error)) return failed;
  *written = stale;
  written->add(*damaged);
  written->intersect({0, 0, width, height});
  return nullptr;
}

void ImageReader::makeRegions() {
  // Both regions are made together, so one id stands for both. Callers confirm XFixes before
  // coming here.
  if (damaged_) return;
  xcb_connection_t* c = connection_->xcb();
  damaged_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, damaged_, 0, nullptr);
  clip_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, clip_, 0, nullptr);
}

// Never fails for want of an extension: each early return leaves the formats at zero, which makes
// read() use GetImage and canCompose() answer false.
ImageReader::ImageReader(std::shared_ptr<XConnection> connection)
    : connection_(std::move(connection)), regionCopy_(regionCopyFromEnvironment()) {
  if (!connection_->hasShm() || connection_->lost()) return;
  xcb_connection_t* c = connection_->xcb();
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
  if (!render || !render->present) return;
  // All three questions in one round trip.
  auto shmCookie = xcb_shm_query_version(c);
  auto versionCookie = xcb_render_query_version(c, 0, 11);
  auto formatsCookie = xcb_render_query_pict_formats(c);
  rt::ErrorRef error;
  auto shm = connection_->reply<xcb_shm_query_version_reply_t>(shmCookie, &error, "ShmQuery");
  auto version =
      connection_->reply<xcb_render_query_version_reply_t>(versionCookie, &error, "RenderQuery");
  auto formats = connection_->reply<xcb_render_query_pict_formats_reply_t>(formatsCookie, &error,
                                                                           "RenderFormats");
  // The target picture is a pixmap laid over the segment, so shared pixmaps are required, and in Z
  // format so that whole pixels lie side by side.
  if (!shm || !shm->shared_pixmaps || shm->pixmap_format != XCB_IMAGE_FORMAT_Z_PIXMAP || !version ||
      !formats)
    return;
  std::uint32_t argb = 0, rgb = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    const xcb_render_directformat_t& d = f.direct;
    // Accepts only blue in the low byte, then green, then red. Opaque orange with red 255, green
    // 128 and blue 0 is 0xFFFF8000, stored little-endian as the bytes 00 80 FF FF.
    if (f.type != XCB_RENDER_PICT_TYPE_DIRECT || d.red_shift != 16 || d.red_mask != 0xFF ||
        d.green_shift != 8 || d.green_mask != 0xFF || d.blue_shift != 0 || d.blue_mask != 0xFF)
      continue;
    // The source format must have no alpha: XRender then takes its pixels as opaque, and a Src
    // composite writes alpha 255 into the target.
    if (f.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xFF) argb = f.id;
    if (f.depth == 24 && d.alpha_mask == 0) rgb = f.id;
  }
  // The two formats are set together or not at all. Other methods test argbFormat_ alone and rely
  // on this before using rgbFormat_.
  if (argb && rgb && checkFormat(*connection_, 32) == nullptr) {
    argbFormat_ = argb;
    rgbFormat_ = rgb;
  }
}

// Works from the setup data received on connecting, so it costs no round trip. The first format
// listed for the depth decides.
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
    // With 32 bits per pixel and rows padded to 32 bits, a row is exactly width * 4 bytes, the
    // stride the rest of this class counts on.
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
  if (bytes > into.size() || width <= 0 || height <= 0 || width > 0x7FFF || height > 0x7FFF)
    return rt::makeError(std::string(kErrorDomain), kErrorRequestFailed,
                         "An image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " does not fit the capture buffer");
  *opaque = false;
  if (into.shared() && depth == 24 && argbFormat_) {
    auto error = composite(drawable, x, y, width, height, into);
    *opaque = !error;
    // A failed composite is final; there is no second attempt through GetImage.
    return error;
  }
  rt::ErrorRef error;
  const auto x16 = static_cast<std::int16_t>(x);
  const auto y16 = static_cast<std::int16_t>(y);
  const auto w16 = static_cast<std::uint16_t>(width);
  const auto h16 = static_cast<std::uint16_t>(height);
  if (into.shared()) {
    // The plane mask ~0u asks for all bit planes, and offset 0 puts the first row at the segment's
    // start.
    auto cookie = xcb_shm_get_image(c, drawable, x16, y16, w16, h16, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    into.seg(), 0);
    auto reply = connection_->reply<xcb_shm_get_image_reply_t>(cookie, &error, "ShmGetImage");
    return reply ? nullptr : error;
  }
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x16, y16, w16, h16, ~0u);
  auto reply = connection_->reply<xcb_get_image_reply_t>(cookie, &error, "GetImage");
  if (!reply) return error;
  const int length = xcb_get_image_data_length(reply.get());
  // Copies no more than the reply holds and no more than the picture needs. After a shorter reply
  // the remaining bytes keep what the segment held before.
  std::memcpy(into.data(), xcb_get_image_data(reply.get()),
              std::min(bytes, static_cast<std::size_t>(std::max(length, 0))));
  return nullptr;
}

// Draws over the whole target, which depends on drawClipped() having taken its clip off again.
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

// Needs canCompose() to be true for this segment, since the target picture is made with
// argbFormat_.
rt::ErrorRef ImageReader::compose(const std::vector<Layer>& layers, int width, int height,
                                  ShmSegment& into) {
  xcb_connection_t* c = connection_->xcb();
  rt::ErrorRef error;
  const xcb_render_picture_t target = into.picture(width, height, argbFormat_, &error);
  if (!target) return error;
  composeInto(target, layers, width, height);
  // Handled in order: once this is answered, the picture is in our memory.
  auto sync = connection_->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c), &error,
                                                              "XRender compose");
  // Only a missing answer counts as failure. The drawing requests are unchecked, so a vanished
  // layer does not fail the call.
  return sync ? nullptr : error;
}

void ImageReader::composeInto(std::uint32_t target, const std::vector<Layer>& layers, int width,
                              int height) {
  xcb_connection_t* c = connection_->xcb();
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width),
                            static_cast<std::uint16_t>(height)};
  // Colour channels are 16 bits wide here, so 0xFFFF is full alpha and is stored as 255. Src
  // replaces the old pixels, and areas no layer covers stay black.
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target, xcb_render_color_t{0, 0, 0, 0xFFFF},
                             1, &all);
  const xcb_render_picture_t source = xcb_generate_id(c);  // one id, reused for each layer
  for (const Layer& layer : layers) {
    const std::uint32_t pad = XCB_RENDER_REPEAT_PAD;  // as in composite()
    // If the drawable is gone, this fails and so do the two requests after it, leaving the id
    // unused and the target untouched for the next layer.
    xcb_render_create_picture(c, source, layer.drawable, rgbFormat_, XCB_RENDER_CP_REPEAT, &pad);
    // Later layers overwrite earlier ones where they overlap, so the vector runs from bottom to
    // top.
    xcb_render_composite(
        c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, target,
        static_cast<std::int16_t>(layer.sourceX), static_cast<std::int16_t>(layer.sourceY), 0, 0,
        static_cast<std::int16_t>(layer.x), static_cast<std::int16_t>(layer.y),
        static_cast<std::uint16_t>(layer.width), static_cast<std::uint16_t>(layer.height));
    // Frees the id for the next turn; creating a picture under an id still in use would be an
    // error.
    xcb_render_free_picture(c, source);
  }
}

}  // namespace scm::x11
