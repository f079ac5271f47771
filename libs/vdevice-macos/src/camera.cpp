/*
 * Feeds BGRA frames to the camera extension through Core Video, Core Media and CoreMediaIO. start
 * checks the format, finds the device and its sink stream, makes a pixel buffer pool, gets the
 * stream's queue and, last, starts the stream. push_frame copies a frame into a pooled pixel
 * buffer, wraps it in a sample stamped with host time and enqueues it without waiting. running_ is
 * the state they share: it is null while the camera is not started, and push_frame then refuses.
 * stop and the destructor clear it and stop the stream, while release clears it and leaves the
 * stream alone.
 */
#include "orvanta/vdevice_macos/camera.h"

#include <utility>

#include "cmio.h"
#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/cmio.h"
#include "orvanta/platform/core_media.h"
#include "orvanta/platform/core_video.h"
#include "pixels.h"
#include "status_text.h"

namespace orvanta::vdevice_macos {
namespace cam = core::camera_extension;
namespace cm = platform::cm;
namespace cv = platform::cv;
using core::OrvantaError;

namespace {

// Makes one sample buffer per frame from the run's pool; the format description is made from the
// first pixel buffer of the run and reused.
class SampleBufferBuilder {
 public:
  SampleBufferBuilder(cv::PixelBufferPoolRef pool, cm::ClockRef clock)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}

  // The pixels go in before the sample is made, so a sample in the queue has its full picture. A
  // failure at any step returns an error and leaves the builder fit for the next frame.
  std::expected<cm::SampleBufferRef, OrvantaError> make(const core::VideoFrame& frame) {
    auto [status, buffer] = pool_->create_pixel_buffer();
    if (status != cv::kSuccess) {
      return std::unexpected(cv_return_error("could not get a pixel buffer from the pool", status));
    }
    if (!buffer) return std::unexpected(OrvantaError::backend("the pixel buffer is missing"));
    // `buffer` is released on every path out of here; a made sample holds its own reference.
    if (auto copied = fill(*buffer, frame); !copied) return std::unexpected(copied.error());

    // format_ is set after both checks pass, so a failed attempt leaves it null and the next frame
    // tries again. Reuse holds because the run's buffers come from one pool; a restart makes a new
    // builder and with it a new description.
    if (!format_) {
      auto made = cm::create_video_format_description(buffer);
      if (made.status != platform::kNoErr) {
        return std::unexpected(os_status_error("could not describe the video format", made.status));
      }
      if (!made.value) {
        return std::unexpected(OrvantaError::backend("the video format description is missing"));
      }
      format_ = std::move(made.value);
    }

    // The duration is one tick of a kFrameRate timescale, so 1/30 s at 30 fps. The presentation
    // time is the host clock at this moment, not the frame's own timestamp.
    const cm::SampleTiming timing{cm::Time::make(1, static_cast<std::int32_t>(cam::kFrameRate)),
                                  clock_->now(), cm::Time::invalid()};
    auto sample = cm::create_sample_buffer_for_image(buffer, true, format_, timing);
    if (sample.status != platform::kNoErr) {
      return std::unexpected(os_status_error("could not create a sample buffer", sample.status));
    }
    if (!sample.value)
      return std::unexpected(OrvantaError::backend("the sample buffer is missing"));
    return std::move(sample.value);
  }

 private:
  // Once the lock is taken there is no early return: the outcome waits in `copied` so that the
  // unlock runs on success and failure alike.
  static core::DeviceResult fill(cv::PixelBuffer& buffer, const core::VideoFrame& frame) {
    if (const auto status = buffer.lock_base_address(false)) {
      return std::unexpected(cv_return_error("could not lock the pixel buffer", status));
    }
    // Core Video gives a usable base address only while the buffer is locked, so this read must
    // follow the lock.
    std::uint8_t* base = buffer.base_address();
    const std::size_t row_bytes = buffer.bytes_per_row();
    const std::uint32_t rows = buffer.height();
    core::DeviceResult copied;
    // A buffer of 719 rows is refused here for a 720-row frame. Rows that are too short are caught
    // by copy_bgra_rows, which compares the strides.
    if (rows >= frame.height && base != nullptr) {
      copied = pixels::copy_bgra_rows(frame.data.data(), frame.data.size(), frame.stride, base,
                                      row_bytes * rows, row_bytes, frame.width, frame.height);
    } else {
      copied =
          std::unexpected(OrvantaError::backend("the pixel buffer has no memory or is too small"));
    }
    buffer.unlock_base_address(false);
    return copied;
  }

  cv::PixelBufferPoolRef pool_;
  cm::ClockRef clock_;
  cm::FormatDescriptionRef format_;
};

}  // namespace

// What a started camera holds. It is built after start_stream has succeeded, and destroying it
// lets go of the queue and the pool but does not stop the stream; that takes a stop_stream call
// with the two ids.
struct MacVirtualCamera::Running {
  cm::SimpleQueueRef queue;
  SampleBufferBuilder builder;
  platform::cmio::ObjectID device = 0;
  platform::cmio::ObjectID stream = 0;
};

MacVirtualCamera::MacVirtualCamera(std::string name) : name_(std::move(name)) {}

// A destructor has no way to report a failed stop, so the result is discarded. After stop or
// release, running_ is null and this does nothing.
MacVirtualCamera::~MacVirtualCamera() {
  (void)stop();
}

std::string MacVirtualCamera::name() const {
  return name_;
}

core::DeviceResult MacVirtualCamera::start(const core::VideoFormat& format) {
  if (format.width != cam::kFrameWidth || format.height != cam::kFrameHeight ||
      format.fps != cam::kFrameRate) {
    return std::unexpected(OrvantaError::invalid_input(
        "the Orvanta Camera supports only " + std::to_string(cam::kFrameWidth) + "x" +
        std::to_string(cam::kFrameHeight) + " at " + std::to_string(cam::kFrameRate) +
        " fps, but " + std::to_string(format.width) + "x" + std::to_string(format.height) + " at " +
        std::to_string(format.fps) + " fps was requested"));
  }
  // A start while running begins afresh; a failed stop ends it with the camera not running.
  if (auto stopped = stop(); !stopped) return stopped;

  // The ids are looked up on each start, so an extension that was reinstalled since the last run
  // is found under its new ids.
  const auto device = cmio::find_device();
  if (!device) {
    return std::unexpected(OrvantaError::backend(
        "Orvanta Camera is not installed or not approved yet. Open the app's camera setup to "
        "install it."));
  }
  const auto stream = cmio::find_sink_stream(*device);
  if (!stream) {
    return std::unexpected(OrvantaError::backend(
        "Orvanta Camera is installed but has no input stream. Reinstall it from the app's camera "
        "setup."));
  }

  // What the next steps make is released by their owners on every failure below.
  auto [pool_status, pool] = cv::create_pixel_buffer_pool(
      {4, static_cast<std::int32_t>(cam::kFrameWidth), static_cast<std::int32_t>(cam::kFrameHeight),
       cv::kPixelFormatBGRA, true});
  if (pool_status != cv::kSuccess) {
    return std::unexpected(cv_return_error("could not create the pixel buffer pool", pool_status));
  }
  if (!pool) return std::unexpected(OrvantaError::backend("the pixel buffer pool is missing"));

  auto clock = cm::host_time_clock();

  auto queue = cmio::copy_buffer_queue(*stream);
  if (!queue) return std::unexpected(queue.error());

  // The last step that can fail. The failures above therefore have no stream to stop, and a
  // failure here just lets the pool and the queue go.
  if (auto started = cmio::start_stream(*device, *stream); !started) return started;

  running_ = std::make_unique<Running>(Running{
      std::move(*queue), SampleBufferBuilder(std::move(pool), std::move(clock)), *device, *stream});
  return {};
}

std::expected<core::Delivery, OrvantaError> MacVirtualCamera::push_frame(
    const core::VideoFrame& frame) {
  if (!running_) return std::unexpected(OrvantaError::backend("the virtual camera is not started"));
  // Checked before the builder runs, so a bad frame takes no buffer from the pool.
  if (auto valid = pixels::validate_frame(frame); !valid) return std::unexpected(valid.error());

  auto sample = running_->builder.make(frame);
  if (!sample) return std::unexpected(sample.error());

  // The queue takes its own reference on success; on any refusal ours is the last and goes here.
  switch (const auto status = running_->queue->enqueue(std::move(*sample))) {
    case platform::kNoErr:
      return core::Delivery::Queued;
    case cam::kQueueFullStatus:
      // The extension is behind: drop this frame rather than wait for it.
      return core::Delivery::Dropped;
    default:
      return std::unexpected(
          os_status_error("could not add the frame to the camera queue", status));
  }
}

// running_ is emptied before the system is asked, so the camera counts as stopped even when
// stop_stream fails, and a second stop succeeds with nothing to do. The queue and the pool live in
// `state` until the call has returned.
core::DeviceResult MacVirtualCamera::stop() {
  const auto state = std::exchange(running_, nullptr);
  if (!state) return {};
  return cmio::stop_stream(state->device, state->stream);
}

// Skips stop_stream on purpose: a stream that another object now feeds keeps running, and the
// destructor later finds nothing to stop.
void MacVirtualCamera::release() {
  running_.reset();
}

}  // namespace orvanta::vdevice_macos
