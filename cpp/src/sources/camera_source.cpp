#include "zavo/sources/camera_source.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "mkv/libav.hpp"
#include "zavo/mkv/timestamps.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/common/jpeg_decode.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/common/thread.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/sources/frame_pump.hpp"
#include "zavo/platform/backend.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::sources {

namespace {

using mkv::av_error_text;

// Python's str() of OSError(errno, strerror[, filename]).
std::string os_error_text(const OSError& e) {
    std::string text = "[Errno " + std::to_string(e.error_number()) + "] " + e.what();
    if (!e.filename().empty()) text += ": " + py_repr(std::string_view(e.filename()));
    return text;
}

// A capture input; closed when the last holder (the source, a pump run or an open attempt) drops it.
struct CaptureContainer {
    mkv::Input input;

    int first_video_stream() const {
        for (unsigned i = 0; i < input->nb_streams; ++i)
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
        return -1;
    }
};

// One open attempt, run on its own thread: libav may block in it for good (a device that opens but
// never sends), and the caller must stay free to give up on Ctrl-C or close().
struct OpenAttempt {
    std::shared_ptr<CaptureContainer> container = std::make_shared<CaptureContainer>();
    int error = 0;  // libav's code, written before `done` is set
    Event done;
};

// Spare payload storage: a frame's bytes come back here when its last holder drops it, so the pump
// refills warm memory instead of faulting in fresh pages for every multi-megabyte frame.
class PayloadPool : public std::enable_shared_from_this<PayloadPool> {
public:
    Payload copy(const std::uint8_t* data, std::size_t size) {
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        bytes.assign(data, data + size);
        std::weak_ptr<PayloadPool> pool = weak_from_this();
        return Payload(new ByteBuffer(std::move(bytes)), [pool](const ByteBuffer* buffer) {
            // The buffer was made non-const here; its storage is taken back just before it goes.
            if (auto owner = pool.lock())
                owner->give_back(std::move(const_cast<std::vector<std::uint8_t>&>(buffer->bytes())));
            delete buffer;
        });
    }

private:
    void give_back(std::vector<std::uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(bytes));
    }

    static constexpr std::size_t kMaxSpare = 3;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> spare_;
};

constexpr mkv::Rational kNanoseconds{1, 1000000000};
// Open attempts that fail with an errno (busy, missing, no permission, I/O) before open() gives up.
constexpr int kOpenAttempts = 3;
// The wait before a retry grows by this after each failed attempt: 0.5 s, then 1.0 s.
constexpr auto kOpenRetryStep = std::chrono::milliseconds(500);
// How long the pump waits before it reads again when the device has no frame yet.
constexpr auto kRetryReadAfter = std::chrono::milliseconds(5);
// How long the exit hook waits for the pump; a pump still stuck in the device is left to the process's end.
constexpr auto kExitJoinTimeout = std::chrono::seconds(5);

}  // namespace

const log::Logger& camera_source_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.camera_source"));
    return logger;
}

// One pump run: its container hold and its stop token (the frame pump's current run until the
// next open).
struct PumpRun {
    std::shared_ptr<CaptureContainer> container;
    int stream_index = -1;
    int capture_w = 0;
    int capture_h = 0;
    FramePump::RunToken stop;
};

struct CameraSource::State : Stoppable {
    std::shared_ptr<CameraSourcePort> port;
    std::shared_ptr<PayloadPool> payloads = std::make_shared<PayloadPool>();

    // Open/close state, written by open() and close() (one caller at a time), read by others.
    mutable std::mutex state_mutex;
    std::shared_ptr<CaptureContainer> container;
    int stream_index = -1;
    bool was_opened = false;
    std::string effective_fourcc;
    int capture_w = 0;
    int capture_h = 0;
    std::optional<std::pair<int, int>> output_size;
    std::optional<CameraInfo> info;
    std::shared_ptr<PumpRun> run;
    std::shared_ptr<ThreadHandle> pump_thread;
    // The open() in progress, if any: close() cancels it and interrupts its input.
    struct PendingOpen {
        Event cancelled;
        std::shared_ptr<CaptureContainer> attempt;  // the input being opened; guarded by state_mutex
    };
    std::shared_ptr<PendingOpen> pending_open;

    // Time line: written by the live run only.
    mutable std::mutex timeline_mutex;
    std::int64_t sequence = 0;
    std::optional<std::int64_t> t0_ns;

    FramePump pump;  // fan-out, latest-frame slot and the stop token of each run

    // Cancels an open() in progress, stops the pump run and lets libav give up the calls it blocks in
    // (at its next interrupt check). Returns the run that was current.
    std::shared_ptr<PumpRun> stop_open_and_run() {
        std::shared_ptr<PumpRun> current;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (pending_open) {
                pending_open->cancelled.set();
                if (pending_open->attempt) pending_open->attempt->input.interrupt();
            }
            current = run;
        }
        pump.stop_run();
        if (current) current->container->input.interrupt();
        return current;
    }

    // At interpreter exit: stop the pump and wait for it; the device is released with the process.
    void stop_for_exit() override {
        std::shared_ptr<ThreadHandle> thread;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            thread = std::move(pump_thread);
        }
        stop_open_and_run();
        join_or_abandon(std::move(thread), kExitJoinTimeout);
    }
};

namespace {

// The frame a packet of the capture stream carries: its payload trimmed as the port wants, its time
// on the source's time line. Null when `run` is no longer the current run.
RawFramePtr frame_of_packet(CameraSource::State& st, const PumpRun& run, const AVPacket& packet) {
    const auto size = static_cast<std::size_t>(packet.size);
    Payload payload =
        st.port->native_trim()
            ? st.payloads->copy(packet.data,
                                platform::trimmed_payload_size(packet.data, size, run.capture_w, run.capture_h))
            : st.port->trim_payload(packet.data, size, run.capture_w, run.capture_h);
    const std::int64_t pts_ns = mkv::ticks_to_ns(packet.pts, {packet.time_base.num, packet.time_base.den});
    auto frame = std::make_shared<RawFrame>();
    frame->payload = std::move(payload);
    std::lock_guard<std::mutex> lock(st.timeline_mutex);
    if (!st.pump.is_current(run.stop)) return nullptr;  // a reopened source has its own run
    if (!st.t0_ns) st.t0_ns = pts_ns;
    frame->pts_us = mkv::ticks_to_us(pts_ns - *st.t0_ns, kNanoseconds);
    frame->sequence = ++st.sequence;
    return frame;
}

enum class PumpStep { ReadOn, RetryLater, End };

// One read of the capture input: a frame of the capture stream goes to the hand-over; the end of
// the input and read errors are logged and end the run.
PumpStep read_and_hand_over(CameraSource::State& st, const PumpRun& run, AVPacket& packet) {
    const auto& logger = camera_source_logger();
    const int err = mkv::read_packet(run.container->input.get(), &packet);
    if (run.stop->is_set()) return PumpStep::End;
    if (err == AVERROR(EAGAIN)) return PumpStep::RetryLater;
    if (err == AVERROR_EOF) {
        logger.warning("camera pump: demux ended (EOF)");
        return PumpStep::End;
    }
    if (err < 0) {
        const char* what = err == AVERROR(EINVAL) ? "camera pump thread: unexpected demux error"
                                                  : "camera pump thread crashed";
        logger.exception(log::ERROR, mkv::read_error(err, "capture read failed"), what);
        return PumpStep::End;
    }
    if (packet.stream_index != run.stream_index || packet.pts == AV_NOPTS_VALUE || packet.size <= 0)
        return PumpStep::ReadOn;
    const RawFramePtr frame = frame_of_packet(st, run, packet);
    if (!frame) return PumpStep::End;
    st.pump.dispatch(frame, run.stop, logger);
    return PumpStep::ReadOn;
}

void pump_loop(const std::shared_ptr<CameraSource::State>& st, const std::shared_ptr<PumpRun>& run) {
    const auto& logger = camera_source_logger();
    const mkv::PacketPtr packet = mkv::new_packet();
    try {
        while (!run->stop->is_set()) {
            const PumpStep step = read_and_hand_over(*st, *run, *packet);
            if (step == PumpStep::End) return;
            if (step == PumpStep::RetryLater) run->stop->wait(kRetryReadAfter);
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const ForeignError& e) {
        if (e.is_interrupt()) throw;  // not caught: ends the thread as an uncaught exception
        logger.exception(log::ERROR, std::current_exception(), "camera pump thread crashed");
    } catch (...) {
        logger.exception(log::ERROR, std::current_exception(), "camera pump thread crashed");
    }
}

// Opens the capture input with up to kOpenAttempts attempts, each on its own thread while this one
// waits in slices: a pending signal (the port raises it) or close() ends the wait at once and leaves
// the attempt to finish on its thread. Null after kOpenAttempts OSErrors, the last in `last_err`.
std::shared_ptr<CaptureContainer> open_capture(CameraSource::State& st, const CaptureOpenArgs& args,
                                               std::optional<OSError>& last_err) {
    const auto& logger = camera_source_logger();
    const AVInputFormat* format = nullptr;
    if (!args.format.empty() && !(format = mkv::find_input_format(args.format)))
        throw ValueError("unknown capture input format " + py_repr(std::string_view(args.format)));

    auto pending = std::make_shared<CameraSource::State::PendingOpen>();
    {
        std::lock_guard<std::mutex> lock(st.state_mutex);
        st.pending_open = pending;
    }
    struct Leave {  // an attempt still held here is abandoned: libav gives it up when it can
        CameraSource::State& st;
        const std::shared_ptr<CameraSource::State::PendingOpen>& pending;
        ~Leave() {
            std::lock_guard<std::mutex> lock(st.state_mutex);
            if (st.pending_open == pending) st.pending_open.reset();
            if (pending->attempt) pending->attempt->input.interrupt();
        }
    } leave{st, pending};
    const auto check = [&] {
        if (pending->cancelled.is_set()) throw RuntimeError("CameraSource closed while opening");
        st.port->check_interrupt();
    };

    for (int failed = 0; failed < kOpenAttempts;) {
        if (failed > 0 && pending->cancelled.wait(kOpenRetryStep * failed, check)) check();
        auto attempt = std::make_shared<OpenAttempt>();
        {
            std::lock_guard<std::mutex> lock(st.state_mutex);
            pending->attempt = attempt->container;
        }
        check();
        const auto thread = start_thread("zavo-camera-open", [attempt, args, format] {
            attempt->error = attempt->container->input.open(args.url, format, args.options);
            attempt->done.set();
        });
        attempt->done.wait(kForever, check);
        check();  // a close() or signal that broke the attempt raises here, and the attempt does not count
        const int err = attempt->error;
        if (err >= 0) {
            {
                // The source's container from here on; a close() that comes later closes it.
                std::lock_guard<std::mutex> lock(st.state_mutex);
                if (!pending->cancelled.is_set()) {
                    st.container = attempt->container;
                    st.pending_open.reset();
                    pending->attempt.reset();
                    return attempt->container;
                }
            }
            check();  // closed meanwhile: raises
        }
        if (err == AVERROR(EINTR)) continue;
        const std::string text = av_error_text(err);
        // errno failures (busy, missing, no permission, I/O) may pass on a retry
        if (const int os_err = mkv::av_errno(err)) {
            last_err.emplace(os_err, text, args.url);
            ++failed;
            logger.warning("camera open attempt %d/%d failed for %r: %s", failed, kOpenAttempts, args.url,
                           os_error_text(*last_err));
            continue;
        }
        throw RuntimeError("cannot open " + py_repr(std::string_view(args.url)) + ": " + text);
    }
    return nullptr;
}

}  // namespace

CameraSource::CameraSource(CameraIdentity identity, CaptureModeInfo mode, std::shared_ptr<CameraSourcePort> port)
    : identity_(std::move(identity)), mode_(std::move(mode)), port_(std::move(port)), st_(std::make_shared<State>()) {
    st_->port = port_;
    register_stoppable(st_);  // weakly held: the atexit hook stops a running pump
}

CameraSource::~CameraSource() {
    try {
        release_without_wait();
    } catch (...) {
        camera_source_logger().exception(log::ERROR, std::current_exception(),
                                         "CameraSource: releasing the camera on destruction failed");
    }
}

void CameraSource::release_without_wait() {
    std::shared_ptr<PumpRun> run = st_->stop_open_and_run();
    std::shared_ptr<ThreadHandle> thread;
    std::shared_ptr<CaptureContainer> container;
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        run = std::move(st_->run);
        thread = std::move(st_->pump_thread);
        container = std::move(st_->container);
        st_->stream_index = -1;
    }
    port_->close_controls();
}

namespace {

bool device_is_gone(int err) { return err == ENOENT || err == ENODEV || err == ENXIO; }

// The error of refused open attempts, with the usual causes and what to try.
CameraOpenRefused open_refused(const std::string& who, const std::optional<OSError>& last_err) {
    const std::string err_text = last_err ? os_error_text(*last_err) : std::string();
    const std::string causes =
        last_err && device_is_gone(last_err->error_number())
            ? "Usual causes: the camera was unplugged, or came back under another device path after a "
              "reconnect — plug it in and look it up again (list_connected_zavo_cameras())."
            : "Usual causes: the camera is in use by another app (TeamViewer camera share, Windows Camera, "
              "Zoom/Teams) or by a leftover viewer process; or the device is in a wedged USB state — close other "
              "camera apps, then unplug/replug the camera (or try another USB port).";
    return CameraOpenRefused(
        "camera " + py_repr(std::string_view(who)) + " refused to open after " + std::to_string(kOpenAttempts) +
            " attempts (" + err_text + "). " + causes,
        last_err ? last_err->error_number() : 0, last_err ? last_err->what() : "", last_err ? last_err->filename() : "");
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The fourcc the stream delivers, as the port reads it from the stream; a warning when it is not the
// one the mode asked for.
void settle_fourcc(const CameraSource& source, CameraSource::State& st, const AVCodecParameters& par) {
    const std::string requested = upper(source.mode().fourcc);
    CaptureStreamParams params;
    params.codec_name = avcodec_get_name(par.codec_id);
    if (const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par.format))) params.pix_fmt = pix;
    params.width = par.width;
    params.height = par.height;
    const std::string detected = source.port()->detect_fourcc(requested, params);
    {
        std::lock_guard<std::mutex> lock(st.state_mutex);
        st.effective_fourcc = detected;
    }
    if (detected != requested)
        camera_source_logger().warning(
            "requested fourcc %s but capturing as %s (e.g. macOS AVFoundation exposes no MJPEG path → raw YUYV)",
            requested, detected);
}

struct FrameSizes {
    int stream_w = 0, stream_h = 0;  // what the stream delivers (the mode's size when it does not say)
    int out_w = 0, out_h = 0;        // what decode_to_bgr gives
};

// The capture size (a warning when it is not the mode's) and the delivered size the port asks for.
FrameSizes settle_sizes(const CameraSource& source, CameraSource::State& st, const AVCodecParameters& par) {
    const CaptureModeInfo& mode = source.mode();
    FrameSizes sizes;
    sizes.stream_w = par.width > 0 ? par.width : mode.width;
    sizes.stream_h = par.height > 0 ? par.height : mode.height;
    if (sizes.stream_w != mode.width || sizes.stream_h != mode.height)
        camera_source_logger().warning(
            "requested %dx%d but stream opened at %dx%d — the requested size+fps+fourcc combo isn't natively supported",
            mode.width, mode.height, sizes.stream_w, sizes.stream_h);
    sizes.out_w = sizes.stream_w;
    sizes.out_h = sizes.stream_h;
    const auto eye = source.port()->output_eye();
    if (eye) {
        sizes.out_w = mode.stereo ? 2 * eye->first : eye->first;
        sizes.out_h = eye->second;
    }
    std::lock_guard<std::mutex> lock(st.state_mutex);
    st.capture_w = sizes.stream_w;
    st.capture_h = sizes.stream_h;
    if (!eye) return sizes;  // the delivered size stays as the port last gave it
    if (sizes.out_w != sizes.stream_w || sizes.out_h != sizes.stream_h)
        st.output_size = std::make_pair(sizes.out_w, sizes.out_h);
    else
        st.output_size.reset();
    return sizes;
}

CameraInfo camera_info_of(const CameraSource& source, const FrameSizes& sizes) {
    const CameraIdentity& identity = source.identity();
    CameraInfo info;
    info.os_id = identity.os_id;
    info.camera_name = identity.model_name.empty() ? "(unknown)" : identity.model_name;
    info.camera_serial = identity.serial;
    info.width = sizes.out_w;
    info.height = sizes.out_h;
    info.fps = source.mode().fps;
    info.is_live = true;
    info.clock_domain = source.port()->clock_domain();
    if (!identity.sku.empty()) info.sku = identity.sku;
    return info;
}

// Publishes `info` and starts the pump run over `container`, unless a close() on another thread took
// the container after the input had opened ("CameraSource closed while opening"). True when the
// delivered size differs from the capture size.
bool start_pump(const std::shared_ptr<CameraSource::State>& st, const std::shared_ptr<CaptureContainer>& container,
                int stream_index, const FrameSizes& sizes, const CameraInfo& info) {
    auto run = std::make_shared<PumpRun>();
    run->container = container;
    run->stream_index = stream_index;
    run->capture_w = sizes.stream_w;
    run->capture_h = sizes.stream_h;
    bool resized = false;
    {
        std::lock_guard<std::mutex> lock(st->state_mutex);
        if (st->container == container) {
            st->info = info;
            run->stop = st->pump.start_run();
            st->run = run;
            resized = st->output_size.has_value();
        } else {
            run.reset();
        }
    }
    if (!run) {
        st->port->close_controls();
        throw RuntimeError("CameraSource closed while opening");
    }
    auto handle = start_thread("zavo-camera-pump", [st, run] { pump_loop(st, run); });
    std::lock_guard<std::mutex> lock(st->state_mutex);
    st->pump_thread = std::move(handle);
    return resized;
}

void log_camera_open(const CameraSource& source, const FrameSizes& sizes, bool resized) {
    const auto size_text = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
    log::log_step(camera_source_logger(), "camera-open", {},
                  {{"os_id", log::arg(source.identity().os_id)},
                   {"serial", log::arg(source.identity().serial)},
                   {"mode", log::arg(source.mode().slug)},
                   {"actual", log::arg(size_text(sizes.stream_w, sizes.stream_h))},
                   {"delivered", log::arg(resized ? size_text(sizes.out_w, sizes.out_h) : std::string("capture"))},
                   {"controls", log::arg(source.port()->has_controls() ? "ok" : "MISSING")}});
}

}  // namespace

CameraInfo CameraSource::open() {
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        if (st_->container) throw RuntimeError("CameraSource already open");
    }
    const CaptureOpenArgs args = port_->open_args();
    std::optional<OSError> last_err;
    const std::shared_ptr<CaptureContainer> container = open_capture(*st_, args, last_err);
    if (!container) throw open_refused(identity_.serial.empty() ? args.url : identity_.serial, last_err);

    const int stream_index = container->first_video_stream();
    if (stream_index < 0) throw RuntimeError("no video stream in " + py_repr(std::string_view(args.url)));
    const AVCodecParameters& par = *container->input->streams[stream_index]->codecpar;
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        st_->stream_index = stream_index;
        st_->was_opened = true;
    }
    settle_fourcc(*this, *st_, par);
    if (port_->open_controls()) port_->apply_initial_controls();
    const FrameSizes sizes = settle_sizes(*this, *st_, par);
    const CameraInfo info = camera_info_of(*this, sizes);
    const bool resized = start_pump(st_, container, stream_index, sizes, info);
    log_camera_open(*this, sizes, resized);
    return info;
}

void CameraSource::close(double pump_join_s, const SliceHook& between_slices) {
    const auto& logger = camera_source_logger();
    std::shared_ptr<PumpRun> run = st_->stop_open_and_run();

    std::shared_ptr<ThreadHandle> thread;
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        thread = std::move(st_->pump_thread);
    }
    JoinOutcome joined;
    try {
        joined = join_or_abandon(thread, seconds_to_timeout(pump_join_s), [&] {
            logger.warning(
                "camera pump stuck in av_read_frame after %.1fs — leaking av container to avoid a native "
                "use-after-free; device frees on process exit",
                pump_join_s);
        }, between_slices);
    } catch (...) {
        // An interrupted wait leaves the pump to this source again, for a later close() to join.
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        if (!st_->pump_thread) st_->pump_thread = std::move(thread);
        throw;
    }
    if (joined == JoinOutcome::Abandoned) {
        {
            std::lock_guard<std::mutex> lock(st_->state_mutex);
            st_->stream_index = -1;
            st_->container.reset();  // the stuck run keeps its own hold
            st_->run.reset();
        }
        port_->close_controls();
        return;
    }
    std::shared_ptr<CaptureContainer> container;
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        st_->stream_index = -1;
        container = std::move(st_->container);
        st_->run.reset();
    }
    run.reset();
    container.reset();  // closes the input unless a run on this thread still reads it
    port_->close_controls();
}

RawFramePtr CameraSource::grab(std::chrono::nanoseconds timeout, const std::function<void()>& between_slices) {
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        if (!st_->container || st_->stream_index < 0) {
            if (st_->was_opened) return nullptr;
            throw RuntimeError("CameraSource not open");
        }
    }
    return st_->pump.take(timeout, between_slices);
}

PumpStats CameraSource::get_pump_stats() {
    return st_->pump.take_stats();
}

cv::Mat CameraSource::decode_to_bgr(const RawFrame& raw) {
    const std::string fc = upper(fourcc());
    int w = 0, h = 0;
    std::optional<std::pair<int, int>> out;
    {
        std::lock_guard<std::mutex> lock(st_->state_mutex);
        w = st_->capture_w;
        h = st_->capture_h;
        out = st_->output_size;
    }
    const std::size_t size = raw.payload ? raw.payload->size() : 0;
    const std::uint8_t* data = raw.payload ? raw.payload->data() : nullptr;
    cv::Mat image;
    if (fc == "YUYV") {
        const std::size_t expected = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 2;
        if (w <= 0 || h <= 0 || size != expected)
            throw ValueError("cannot reshape array of size " + std::to_string(size) + " into shape (" +
                             std::to_string(h) + "," + std::to_string(w) + ",2)");
        const cv::Mat packed(h, w, CV_8UC2, const_cast<std::uint8_t*>(data));
        cv::cvtColor(packed, image, cv::COLOR_YUV2BGR_YUYV);
    } else {
        if (size == 0) return {};
        image = decode_image_bgr(data, size);
        if (image.empty()) return {};
    }
    if (!out) return image;
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(out->first, out->second), 0, 0, cv::INTER_AREA);
    return resized;
}

std::string CameraSource::fourcc() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    if (!st_->effective_fourcc.empty()) return st_->effective_fourcc;
    return upper(mode_.fourcc);
}

void CameraSource::add_fanout(const FanoutPtr& cb) { st_->pump.add_fanout(cb); }
void CameraSource::remove_fanout(const FanoutPtr& cb) { st_->pump.remove_fanout(cb); }
std::vector<FanoutPtr> CameraSource::fanout_callbacks() const { return st_->pump.fanout_callbacks(); }

std::optional<std::int64_t> CameraSource::t0_monotonic_ns() const {
    std::lock_guard<std::mutex> lock(st_->timeline_mutex);
    return st_->t0_ns;
}

std::optional<CameraInfo> CameraSource::last_info() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return st_->info;
}

bool CameraSource::is_open() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return st_->container != nullptr;
}

bool CameraSource::has_stream() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return st_->stream_index >= 0;
}

bool CameraSource::was_opened() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return st_->was_opened;
}

bool CameraSource::pump_alive() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return st_->pump_thread && st_->pump_thread->is_alive();
}

std::int64_t CameraSource::sequence() const {
    std::lock_guard<std::mutex> lock(st_->timeline_mutex);
    return st_->sequence;
}

std::pair<int, int> CameraSource::capture_size() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return {st_->capture_w, st_->capture_h};
}

std::optional<std::pair<int, int>> CameraSource::output_size() const {
    std::lock_guard<std::mutex> lock(st_->state_mutex);
    return st_->output_size;
}

}  // namespace zavo::sources
