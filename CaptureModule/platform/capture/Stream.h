#pragma once
// A capture stream (SCStream) with its delegate and outputs.

#include <cstdint>
#include <functional>
#include <memory>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/StreamConfiguration.h"
#include "CaptureModule/platform/capture/StreamHealth.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::sc {

// Output types as the service numbers them; any other value can be delivered too.
enum StreamOutputType : std::int64_t {
  kStreamOutputScreen = 0,
  kStreamOutputAudio = 1,
  kStreamOutputMicrophone = 2,
};

class Stream;
using StreamRef = std::shared_ptr<Stream>;

// Receives samples on the queue given with the output (SCStreamOutput).
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSampleBuffer(const StreamRef& stream,
                                           const media::SampleBufferRef& sample,
                                           std::int64_t type) = 0;
};

// Told when the service ends a stream on its own with an error (SCStreamDelegate), on a
// thread of the service's choosing.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(const StreamRef& stream, const rt::ErrorRef& error) = 0;
};

class Stream : public rt::Object {
 public:
  std::string_view className() const override { return "SCStream"; }

  // Adds an output for one type on a queue; null on success, else the error.
  virtual rt::ErrorRef addStreamOutput(std::shared_ptr<StreamOutput> output, std::int64_t type,
                                       std::shared_ptr<dispatch::Queue> queue) = 0;
  // Completions are called once, on a thread of the service's choosing; null means success.
  virtual void startCapture(std::function<void(rt::ErrorRef)> completion) = 0;
  virtual void stopCapture(std::function<void(rt::ErrorRef)> completion) = 0;

  // The stream's own health counters: the stream counts as it works, its consumer reads them
  // and says when it is done with each screen sample (StreamHealth.h).
  StreamHealth& health() const { return health_; }

 private:
  mutable StreamHealth health_;
};

}  // namespace scm::sc
