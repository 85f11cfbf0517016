#pragma once
// Microphone authorization and the microphone capture session (AVFoundation).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Object.h"

namespace scm::sys {

inline constexpr std::string_view kMediaTypeAudio = "soun";

// Authorization status as the platform numbers it; other values may be reported too.
enum AuthorizationStatus : std::int64_t {
  kAuthorizationNotDetermined = 0,
  kAuthorizationRestricted = 1,
  kAuthorizationDenied = 2,
  kAuthorizationAuthorized = 3,
};

class CaptureDevice : public rt::Object {
 public:
  std::string_view className() const override { return "AVCaptureDevice"; }
  virtual std::string uniqueID() const = 0;
};
using CaptureDeviceRef = std::shared_ptr<CaptureDevice>;

class CaptureInput : public rt::Object {
 public:
  std::string_view className() const override { return "AVCaptureDeviceInput"; }
};
using CaptureInputRef = std::shared_ptr<CaptureInput>;

class CaptureConnection : public rt::Object {
 public:
  std::string_view className() const override { return "AVCaptureConnection"; }
};
using CaptureConnectionRef = std::shared_ptr<CaptureConnection>;

class CaptureOutput;
using CaptureOutputRef = std::shared_ptr<CaptureOutput>;

// Receives microphone samples from an audio data output, on the output's delegate queue.
class AudioSampleBufferDelegate {
 public:
  virtual ~AudioSampleBufferDelegate() = default;
  virtual void captureOutputDidOutputSampleBuffer(const CaptureOutputRef& output,
                                                  const media::SampleBufferRef& sample,
                                                  const CaptureConnectionRef& connection) = 0;
};

class CaptureOutput : public rt::Object {
 public:
  std::string_view className() const override { return "AVCaptureOutput"; }
};

// AVCaptureAudioDataOutput: delivers the session's audio samples to its delegate on a queue.
class AudioDataOutput : public CaptureOutput {
 public:
  std::string_view className() const override { return "AVCaptureAudioDataOutput"; }
  virtual void setSampleBufferDelegate(std::shared_ptr<AudioSampleBufferDelegate> delegate,
                                       std::shared_ptr<dispatch::Queue> queue) = 0;
};
using AudioDataOutputRef = std::shared_ptr<AudioDataOutput>;

// AVCaptureSession. Thread-safe; startRunning and stopRunning return once the session runs or
// has stopped.
class CaptureSession : public rt::Object {
 public:
  std::string_view className() const override { return "AVCaptureSession"; }
  virtual bool canAddInput(const CaptureInputRef& input) = 0;
  virtual void addInput(CaptureInputRef input) = 0;
  virtual bool canAddOutput(const CaptureOutputRef& output) = 0;
  virtual void addOutput(CaptureOutputRef output) = 0;
  virtual void startRunning() = 0;
  virtual void stopRunning() = 0;
  virtual bool isRunning() const = 0;
};
using CaptureSessionRef = std::shared_ptr<CaptureSession>;

class MediaCapture {
 public:
  virtual ~MediaCapture() = default;
  virtual std::int64_t authorizationStatus(std::string_view mediaType) = 0;
  // Completion called once, on a thread of the platform's choosing, with the user's answer.
  virtual void requestAccess(std::string_view mediaType, std::function<void(bool)> completion) = 0;
  // The default device for the media type, or null when there is none.
  virtual CaptureDeviceRef defaultDevice(std::string_view mediaType) = 0;
  // An input for the device, or null with `error` set.
  virtual CaptureInputRef makeDeviceInput(const CaptureDeviceRef& device, rt::ErrorRef* error) = 0;
  virtual CaptureSessionRef makeCaptureSession() = 0;
  virtual AudioDataOutputRef makeAudioDataOutput() = 0;
};

}  // namespace scm::sys
