#pragma once
// CameraSource: a frame source over an attached camera. libav reads the capture device on the
// pump thread "zavo-camera-pump"; the newest frame waits in a one-frame slot for grab(), and every
// frame goes to the fan-out callbacks first.
//
// Each open starts a pump run that holds its own reference to the container and its own stop
// token: close() drops the source's reference, so a run stuck in a read keeps the container
// alive (and closes it when it ends), and a run abandoned by close() never feeds a reopened
// source.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/module_setting.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/sources/frame_source.hpp"

namespace zavo::sources {

// The setting of zavo_camera_sdk.sources.camera_source.
inline constexpr ModuleSetting kCameraPumpJoin{"_PUMP_JOIN_S", 5.0, "how long close() waits for the pump thread"};

struct CaptureOpenArgs {
    std::string url;
    std::string format;  // libav input format name
    std::vector<std::pair<std::string, std::string>> options;
};

// What the opened video stream reports, for the backend's fourcc detection.
struct CaptureStreamParams {
    std::string codec_name;
    std::string pix_fmt;
    int width = 0;
    int height = 0;
};

struct CaptureModeInfo {
    int width = 0;   // full raw frame (both eyes for stereo)
    int height = 0;
    double fps = 0.0;
    std::string fourcc;  // as stored in the mode
    bool stereo = true;
    std::string slug;
};

struct CameraIdentity {
    std::string os_id;
    std::string model_name;
    std::string serial;
    std::string sku;
    CalibrationPtr base_calibration;
};

// What the source needs of its platform backend, its control handle and the caller's settings.
// Called on the thread that runs open()/close(), except trim_payload (pump thread).
class CameraSourcePort {
public:
    virtual ~CameraSourcePort() = default;
    virtual CaptureOpenArgs open_args() = 0;
    virtual std::string detect_fourcc(const std::string& requested, const CaptureStreamParams& stream) = 0;
    // Opens the control handle: true when one is held. Throws only to fail the open.
    virtual bool open_controls() = 0;
    virtual void apply_initial_controls() = 0;
    virtual bool has_controls() const = 0;
    // Closes and drops the handle; logs its own failures.
    virtual void close_controls() = 0;
    virtual std::string clock_domain() = 0;
    // The requested delivered eye size, converted at each open (may throw).
    virtual std::optional<std::pair<int, int>> output_eye() = 0;
    // True when the backend trims with the base rule (no Python call per frame); otherwise the pump
    // calls trim_payload.
    virtual bool native_trim() const { return false; }
    virtual Payload trim_payload(const std::uint8_t* data, std::size_t size, int width, int height) = 0;
    // Between the 0.1 s slices of open()'s waits (for each attempt and between attempts); throws to
    // interrupt the open.
    virtual void check_interrupt() {}
    // How long close() waits for the pump thread, read at each close.
    virtual double pump_join_s() { return kCameraPumpJoin.default_s; }
};

// Three failed open attempts; carries the last OSError.
class CameraOpenRefused : public RuntimeError {
public:
    CameraOpenRefused(const std::string& message, int err, std::string err_text, std::string filename)
        : RuntimeError(message), error_number(err), error_text(std::move(err_text)), error_filename(std::move(filename)) {}
    int error_number;
    std::string error_text;
    std::string error_filename;
};

const log::Logger& camera_source_logger();  // "zavo_camera_sdk.camera_source"

class CameraSource : public FrameSource {
public:
    CameraSource(CameraIdentity identity, CaptureModeInfo mode, std::shared_ptr<CameraSourcePort> port);
    ~CameraSource() override;

    // Each attempt opens the input on a thread "zavo-camera-open" while the caller waits in slices:
    // the port's check_interrupt() or a close() from another thread ("CameraSource closed while
    // opening") ends the wait at once, and the attempt is left to finish on its own thread.
    CameraInfo open() override;
    void close() override { close(port_->pump_join_s()); }
    // `between_slices` runs between join waits of at most 0.1 s and may throw (a signal check): the
    // pump is then left for a later close().
    void close(double pump_join_s, const SliceHook& between_slices = {});
    // close() without waiting for the pump: it ends at its next stop test and drops the container
    // itself. For owners that must not block (destructors).
    void release_without_wait();
    // A time-out of 0 or less does not wait.
    RawFramePtr grab(double timeout_s) override { return grab(seconds_to_timeout(timeout_s), {}); }
    // kForever waits without limit; `between_slices` runs between 0.1 s slices, no lock held.
    RawFramePtr grab(std::chrono::nanoseconds timeout, const std::function<void()>& between_slices);
    PumpStats get_pump_stats() override;
    cv::Mat decode_to_bgr(const RawFrame& raw) override;
    std::string fourcc() const override;
    void add_fanout(const FanoutPtr& cb) override;
    void remove_fanout(const FanoutPtr& cb) override;
    std::vector<FanoutPtr> fanout_callbacks() const override;

    bool is_live() const override { return true; }
    bool is_seekable() const override { return false; }
    std::optional<std::string> mode_slug() const override { return mode_.slug; }
    std::optional<std::int64_t> t0_monotonic_ns() const override;
    CalibrationPtr base_calibration() const override { return identity_.base_calibration; }
    CalibrationPtr active_calibration() const override { return identity_.base_calibration; }
    std::optional<CameraInfo> last_info() const override;
    std::string type_name() const override { return "CameraSource"; }
    // A mode that is not stereo delivers one eye.
    bool is_mono() const { return !mode_.stereo; }

    const CameraIdentity& identity() const { return identity_; }
    const CaptureModeInfo& mode() const { return mode_; }
    const std::shared_ptr<CameraSourcePort>& port() const { return port_; }
    bool is_open() const;
    bool has_stream() const;
    bool was_opened() const;
    bool pump_alive() const;
    std::int64_t sequence() const;
    std::pair<int, int> capture_size() const;
    std::optional<std::pair<int, int>> output_size() const;

    struct State;

private:
    CameraIdentity identity_;
    CaptureModeInfo mode_;
    std::shared_ptr<CameraSourcePort> port_;
    std::shared_ptr<State> st_;
};

}  // namespace zavo::sources
