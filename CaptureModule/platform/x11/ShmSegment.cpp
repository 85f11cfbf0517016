/*
 * Obtains the memory that frames are read into, mapped into both this process and the X server
 * where that works and an ordinary vector otherwise. On the shared path it can also lay a pixmap
 * and picture over the same bytes, kept until another size is asked for. Teardown runs in reverse:
 * picture and pixmap, then the server's attachment, then the local mapping.
 */
#include "CaptureModule/platform/x11/ShmSegment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/render.h>

#include <atomic>

#include "CaptureModule/platform/runtime/Log.h"

namespace scm::x11 {

namespace {

void sayPlainImagesOnce() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    rt::log(
        "⚠️ X11: MIT-SHM shared memory is not available on this display (a remote display?); "
        "frames are read with plain GetImage, which is slower");
}

}  // namespace

std::shared_ptr<ShmSegment> ShmSegment::make(std::shared_ptr<XConnection> connection,
                                             std::size_t size, bool* useShm) {
  connection->throwIfLost();
  auto segment = std::make_shared<ShmSegment>(std::move(connection), size);
  // The flag works both ways: once cleared here, later calls given the same variable skip the
  // attempt and go straight to plain memory.
  if (*useShm && !segment->attach()) *useShm = false;
  if (!*useShm) {
    sayPlainImagesOnce();
    segment->plain_.resize(size);
    segment->data_ = segment->plain_.data();
  }
  return segment;
}

ShmSegment::ShmSegment(std::shared_ptr<XConnection> connection, std::size_t size)
    : connection_(std::move(connection)), size_(size) {}

bool ShmSegment::attach() {
  int id = shmget(IPC_PRIVATE, size_, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  // shmat reports failure as address -1, not null. The id must be removed here, because a System V
  // segment otherwise outlives the process.
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_connection_t* c = connection_->xcb();
  xcb_shm_seg_t seg = xcb_generate_id(c);
  rt::ErrorRef error;
  bool attached = connection_->check(
      xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0), &error, "MIT-SHM attach");
  // Both sides are attached now (or the server refused): the segment goes away with the last
  // detach, whatever happens to either process.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    // mapping_ is not set yet, so the destructor would not undo this mapping.
    shmdt(address);
    // Plain memory would not help on a dead connection, so this raises instead of returning false.
    if (connection_->lost()) rt::raise(connection_->lostError());
    return false;
  }
  mapping_ = address;
  data_ = static_cast<std::uint8_t*>(address);
  seg_ = seg;
  return true;
}

std::uint32_t ShmSegment::picture(int width, int height, std::uint32_t format,
                                  rt::ErrorRef* error) {
  if (picture_ != XCB_NONE && width == pictureWidth_ && height == pictureHeight_) return picture_;
  freePicture();
  xcb_connection_t* c = connection_->xcb();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  const xcb_render_picture_t picture = xcb_generate_id(c);
  auto pixmapCookie = xcb_shm_create_pixmap_checked(
      c, pixmap, connection_->screen().root, static_cast<std::uint16_t>(width),
      static_cast<std::uint16_t>(height), 32, seg_, 0);
  // Sent before the pixmap's answer is awaited, so both requests share one round trip.
  auto pictureCookie = xcb_render_create_picture_checked(c, picture, pixmap, format, 0, nullptr);
  const bool made = connection_->check(pixmapCookie, error, "shared pixmap");
  // A refused pixmap makes the picture fail too. Passing null for that second error keeps the
  // first, which names the real cause.
  if (!connection_->check(pictureCookie, made ? error : nullptr, "shared pixmap picture") ||
      !made) {
    if (made) xcb_free_pixmap(c, pixmap);
    return XCB_NONE;
  }
  pixmap_ = pixmap;
  picture_ = picture;
  pictureWidth_ = width;
  pictureHeight_ = height;
  return picture_;
}

void ShmSegment::freePicture() {
  if (picture_ == XCB_NONE) return;
  // After a lost connection the server frees the client's resources by itself, so only the ids are
  // forgotten.
  if (!connection_->lost()) {
    xcb_render_free_picture(connection_->xcb(), picture_);
    xcb_free_pixmap(connection_->xcb(), pixmap_);
  }
  picture_ = XCB_NONE;
  pixmap_ = XCB_NONE;
}

ShmSegment::~ShmSegment() {
  if (!mapping_) return;
  freePicture();
  if (!connection_->lost()) {
    xcb_shm_detach(connection_->xcb(), seg_);
    // Sends the detach now instead of leaving it in the output buffer until some later request.
    xcb_flush(connection_->xcb());
  }
  shmdt(mapping_);
}

}  // namespace scm::x11
