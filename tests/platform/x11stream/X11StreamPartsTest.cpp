// The parts of the X11 stream that need no server: pixel buffers over memory they do not
// allocate.

#include <gtest/gtest.h>

#include <vector>

#include "CaptureModule/platform/media/PixelBuffer.h"

namespace scm::x11 {
namespace {

TEST(PixelBufferMemoryTest, ABufferOverOtherMemoryAddressesItAndKeepsItAlive) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(64 * 4 * 2, 7);
  std::shared_ptr<std::uint8_t> memory(owner, owner->data());
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  owner.reset();
  media::PixelBuffer buffer(64, 2, media::kPixelFormat32BGRA, 256, memory, 512);
  memory.reset();
  EXPECT_FALSE(watch.expired());  // the buffer holds the memory
  EXPECT_EQ(buffer.dataSize(), 512u);
  EXPECT_EQ(buffer.baseAddress(), watch.lock()->data());
  EXPECT_EQ(buffer.mutableBaseAddress(), watch.lock()->data());
  EXPECT_EQ(buffer.storage(), nullptr);
  EXPECT_EQ(buffer.bytesPerRow(), 256u);
  EXPECT_FALSE(buffer.isPlanar());

  media::PixelBuffer empty(64, 2, media::kPixelFormat32BGRA, 256, std::shared_ptr<std::uint8_t>(),
                           512);
  EXPECT_EQ(empty.baseAddress(), nullptr);
  EXPECT_EQ(empty.dataSize(), 0u);
}

}  // namespace
}  // namespace scm::x11
