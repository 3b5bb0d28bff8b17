#pragma once
// Structured step lines, one-time messages and rate-limited exception logging.
//
// Step line format (one record at INFO):
//     "step=<step>[ <detail>...][ <key>=<value>...]"
// with the step, each detail and each value passed as %-arguments (the message holds
// "step=%s %s %s key=%s ...", the arguments hold the values).
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zavo/common/log.hpp"

namespace zavo::log {

void log_step(const Logger& logger, const std::string& step, std::vector<Arg> detail = {},
              std::vector<std::pair<std::string, Arg>> fields = {});

// Logs `message` at WARNING the first time `key` is seen in this process; true when it logged.
bool log_once(const Logger& logger, const std::string& key, const std::string& message,
              std::vector<Arg> args = {}, const std::exception_ptr& error = nullptr);

// Rate limiter for repeated failures: at most one record per key per interval; the next record
// after a quiet spell says how many were suppressed.
class Throttle {
public:
    explicit Throttle(std::chrono::milliseconds interval = std::chrono::seconds(5)) : interval_(interval) {}
    // True when a record for `key` should be written now; `suppressed` gets the count skipped since the last one.
    bool should_log(const std::string& key, long& suppressed);
    void log_exception(const Logger& logger, const std::string& key, const std::exception_ptr& error,
                       const std::string& message, std::vector<Arg> args = {}, int level = WARNING);
    // The same without an exception.
    void log(const Logger& logger, const std::string& key, const std::string& message, std::vector<Arg> args = {},
             int level = WARNING) {
        log_exception(logger, key, nullptr, message, std::move(args), level);
    }
    void reset();
    std::chrono::milliseconds interval() const { return interval_; }
    void set_interval(std::chrono::milliseconds interval);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last{};
        long suppressed = 0;
    };
    std::mutex mutex_;
    std::chrono::milliseconds interval_;
    std::unordered_map<std::string, Entry> entries_;
};

Throttle& throttle();       // the process-wide THROTTLE
void reset_log_once();      // forget every key seen by log_once (tests)
// True the first time `key` is claimed (shared by the C++ and the Python log_once).
bool claim_once_key(const std::string& key);

}  // namespace zavo::log
