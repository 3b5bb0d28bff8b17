#pragma once
// Layout of an MKV recording: the names and values shared by the writer (MkvRecorder) and the
// reader (the replay source). Change them only together with kSchemaVersion.
#include <cstdint>

namespace zavo::mkv::layout {

// Container.
inline constexpr char kFormatName[] = "matroska";
inline constexpr std::int64_t kTimeBase = 1000000;  // every stream and packet: 1/kTimeBase s (1 us)
inline constexpr int kSchemaVersion = 3;             // value of the tag kTagSchemaVersion

// Muxer options (all passed as strings).
inline constexpr char kOptClusterSizeLimit[] = "cluster_size_limit";
inline constexpr char kClusterSizeLimit[] = "2097152";  // close a cluster once it holds 2 MiB
inline constexpr char kOptClusterTimeLimit[] = "cluster_time_limit";
inline constexpr char kClusterTimeLimit[] = "1000";     // ... or once it spans 1000 ms
inline constexpr char kOptCuesToFront[] = "cues_to_front";
inline constexpr char kCuesToFront[] = "1";

// Streams, in creation order: video, calibration, camera_state; the attachment follows them.
inline constexpr int kVideoStreamIndex = 0;
inline constexpr int kCalibrationStreamIndex = 1;
inline constexpr int kCameraStateStreamIndex = 2;
inline constexpr char kTitleKey[] = "title";                 // stream metadata key of a track title
inline constexpr char kCalTrackTitle[] = "calibration";
inline constexpr char kStateTrackTitle[] = "camera_state";
inline constexpr char kSubtitleCodec[] = "subrip";           // both tracks; packets are compact JSON
inline constexpr std::int64_t kSubtitleDurationUs = 1000;

// Video: fourcc as recorded -> codec. "mjpeg" is MJPG; "rawvideo" tagged "YUY2" is YUYV.
inline constexpr char kFourccMjpg[] = "MJPG";
inline constexpr char kFourccYuyv[] = "YUYV";
inline constexpr char kMjpegCodec[] = "mjpeg";
inline constexpr char kMjpegPixFmt[] = "yuvj422p";           // camera JPEG frames
inline constexpr char kTranscodedPixFmt[] = "yuvj420p";      // YUYV frames encoded to JPEG
inline constexpr char kRawCodec[] = "rawvideo";
inline constexpr char kRawPixFmt[] = "yuyv422";
inline constexpr char kRawCodecTag[] = "YUY2";

// Attachment (camera-info payload, JSON indented by 2).
inline constexpr char kAttachmentName[] = "camera_info.json";
inline constexpr char kAttachmentMime[] = "application/json";
inline constexpr char kAttachmentFilenameKey[] = "filename";
inline constexpr char kAttachmentMimeKey[] = "mimetype";

// Global tags, in the order the writer sets them; every value is text.
inline constexpr char kTagSchemaVersion[] = "RECORDING_SCHEMA_VERSION";
inline constexpr char kTagStartedAtIso[] = "RECORD_STARTED_AT_ISO";
inline constexpr char kTagCameraName[] = "CAMERA_NAME";
inline constexpr char kTagCameraSerial[] = "CAMERA_SERIAL";
inline constexpr char kTagFpsTarget[] = "FPS_TARGET";
inline constexpr char kTagClockDomain[] = "CAPTURE_CLOCK_DOMAIN";
inline constexpr char kTagCaptureMode[] = "CAPTURE_MODE";    // only when the source names a mode
// Anchors of file time zero (the first frame): "0" until the first frame is written.
inline constexpr char kTagT0HostMonotonicNs[] = "RECORD_T0_HOST_MONOTONIC_NS";
inline constexpr char kTagT0UnixEpochNs[] = "RECORD_T0_UNIX_EPOCH_NS";

}  // namespace zavo::mkv::layout
