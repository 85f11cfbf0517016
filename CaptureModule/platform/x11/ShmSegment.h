#pragma once
// Memory that the X server writes frames into. With MIT-SHM it is a System V shared-memory
// segment attached to both this process and the server, so a GetImage lands in it without a
// copy through the socket; without MIT-SHM (a remote display, or a server that refuses the
// attach) it is plain memory that a GetImage reply is copied into.
//
// The segment is created 0600 and removed (IPC_RMID) as soon as the server has attached it,
// so it disappears with the last detach even when this process crashes. Owned through
// std::shared_ptr by a buffer pool and every pixel buffer made over it; it keeps its connection
// alive for the detach. Thread-safe to destroy on any thread.

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

class ShmSegment {
 public:
  // A segment of at least `size` bytes. `useShm` false (or a failed attach, which turns
  // *useShm false and is said once in the log) gives plain memory. Throws rt::Failure when
  // neither can be had (no memory, connection lost).
  static std::shared_ptr<ShmSegment> make(std::shared_ptr<XConnection> connection, std::size_t size,
                                          bool* useShm);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  // The server's name of the segment; XCB_NONE for plain memory.
  xcb_shm_seg_t seg() const { return seg_; }
  bool shared() const { return seg_ != XCB_NONE; }

  // An XRender picture of `format` (32 bits a pixel) over the segment's memory, width × height
  // with packed rows: a shared pixmap, so what the server draws into it lands here. Kept for
  // the next call of the same size. XCB_NONE with *error set when the server refuses it.
  std::uint32_t picture(int width, int height, std::uint32_t format, rt::ErrorRef* error);

  // Use make().
  ShmSegment(std::shared_ptr<XConnection> connection, std::size_t size);

 private:
  bool attach();
  void freePicture();

  std::shared_ptr<XConnection> connection_;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;  // points into the mapping or into plain_
  void* mapping_ = nullptr;       // shmat's address, not owned by a C++ object
  xcb_shm_seg_t seg_ = XCB_NONE;
  std::vector<std::uint8_t> plain_;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  std::uint32_t picture_ = XCB_NONE;
  int pictureWidth_ = 0, pictureHeight_ = 0;
};

}  // namespace scm::x11
