#pragma once
// Client of the device-info service: one HTTPS GET of <base>/<serial> per lookup, returning the
// unit's camera-info payload (a JSON object).
//
// - The serial is percent-encoded as one final path segment: every byte outside the unreserved
//   set is encoded, and a segment of only dots is encoded whole, so no serial can change the
//   request's path, query or host.
// - https only, with certificate and host-name checks; plain http only to a loopback host.
// - An optional bearer token goes into the Authorization header only: never into the URL, a log
//   line or an error text.
// - Redirects are not followed.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zavo/common/json.hpp"

namespace zavo::cameras {

// Environment variables read at each lookup.
inline constexpr const char* kDeviceInfoUrlEnv = "ZAVO_DEVICE_INFO_URL";
inline constexpr const char* kDeviceInfoTokenEnv = "ZAVO_DEVICE_INFO_TOKEN";
inline constexpr const char* kDeviceInfoCaFileEnv = "ZAVO_DEVICE_INFO_CA_FILE";

// Largest answer accepted; a camera-info payload is a few kilobytes.
inline constexpr std::size_t kMaxDeviceInfoBytes = 16u << 20;
// Largest total of response header lines accepted.
inline constexpr std::size_t kMaxDeviceInfoHeaderBytes = 64u << 10;

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX; "." and ".." as %2E / %2E%2E.
std::string percent_encode_segment(std::string_view text);

// Checks a base address: http or https, a host, no user info, query or fragment; plain http
// only for localhost, 127.0.0.0/8 or ::1. Returns it without trailing slashes. Throws ValueError.
std::string checked_base_url(std::string_view url);

// The base address set in this process (set_device_info_base_url), else the environment's,
// else nullopt.
void set_device_info_base_url(std::optional<std::string> url);  // checked; nullopt clears it
std::optional<std::string> device_info_base_url();

struct DeviceInfoRequest {
    std::string base_url;   // checked again when the transfer is built
    std::string serial;     // raw, encoded by the client
    std::string token;      // empty: no Authorization header
    std::string ca_file;    // empty: the system's trust store
    double timeout_s = 5.0; // whole transfer, connection included; +inf: no limit
};

// One lookup, driven in steps so that a caller can wait in short slices (and check for
// interruptions between them). Not thread-safe; one thread drives it.
class DeviceInfoFetch {
public:
    explicit DeviceInfoFetch(DeviceInfoRequest request);  // ValueError for a bad request
    ~DeviceInfoFetch();
    DeviceInfoFetch(const DeviceInfoFetch&) = delete;
    DeviceInfoFetch& operator=(const DeviceInfoFetch&) = delete;

    // Runs the transfer for up to `max_wait`; true once it has finished (successfully or not).
    bool step(std::chrono::milliseconds max_wait);
    // The payload of a finished transfer. Throws TimeoutError on time-out, RuntimeError for a
    // transport, TLS or HTTP status failure, ValueError for a body that is not a JSON object.
    Json result() const;

    const std::string& url() const { return url_; }
    // "device-info lookup for serial '<serial>'": how errors of this lookup begin.
    std::string description() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string url_;
    std::string serial_;
    double timeout_s_;
};

// A whole lookup on the calling thread.
Json fetch_device_info(DeviceInfoRequest request);

}  // namespace zavo::cameras
