/*
 * Builds printf-style log records and limits how often they go out: once per key until a reset, or
 * once per interval for each key. Both limits decide under a lock and emit after releasing it, so
 * a slow log sink does not hold up other callers. The once-only keys are shared by the whole
 * process, while each Throttle keeps its own entries.
 */
#include "zavo/common/log_util.hpp"

namespace zavo::log {

namespace {

// Allocated and never deleted, so threads still logging during static destruction find a live
// mutex.
std::mutex& once_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Callers hold once_mutex() while they use the returned set.
std::unordered_set<std::string>& once_keys() {
    static auto* keys = new std::unordered_set<std::string>();
    return *keys;
}

}  // namespace

void log_step(const Logger& logger, const std::string& step, std::vector<Arg> detail,
              std::vector<std::pair<std::string, Arg>> fields) {
    if (!is_enabled(logger.name(), INFO)) return;
    std::string message = "step=%s";
    std::vector<Arg> args;
    args.reserve(1 + detail.size() + fields.size());
    args.emplace_back(step);
    for (auto& d : detail) {
        message += " %s";
        args.push_back(std::move(d));
    }
    for (auto& [key, value] : fields) {
        message += ' ';
        // A '%' in a key is doubled because the key becomes part of the format text. A field
        // "load%" with value 5 gives "load%%=%s", and 5 stays a separate argument.
        for (char c : key) message += (c == '%') ? std::string("%%") : std::string(1, c);
        message += "=%s";
        args.push_back(std::move(value));
    }
    emit(Record{logger.name(), INFO, std::move(message), std::move(args), {}, nullptr});
}

bool log_once(const Logger& logger, const std::string& key, const std::string& message, std::vector<Arg> args,
              const std::exception_ptr& error) {
    // The key is claimed before the level check, so a call made while WARNING is disabled still
    // uses it up and returns true.
    if (!claim_once_key(key)) return false;
    if (!is_enabled(logger.name(), WARNING)) return true;
    emit(exception_record(logger.name(), WARNING, message, std::move(args), error));
    return true;
}

bool claim_once_key(const std::string& key) {
    std::lock_guard<std::mutex> lock(once_mutex());
    return once_keys().insert(key).second;
}

void reset_log_once() {
    std::lock_guard<std::mutex> lock(once_mutex());
    once_keys().clear();
}

bool Throttle::should_log(const std::string& key, long& suppressed) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key);
    Entry& e = it->second;
    // With a 10 s interval, calls at 0, 3, 6 and 11 s log at 0 and 11, the latter with suppressed
    // = 2. A new key logs at once. On a false return the caller's suppressed is left untouched.
    if (!inserted && now - e.last < interval_) {
        ++e.suppressed;
        return false;
    }
    suppressed = e.suppressed;
    e.suppressed = 0;
    e.last = now;
    return true;
}

void Throttle::log_exception(const Logger& logger, const std::string& key, const std::exception_ptr& error,
                             const std::string& message, std::vector<Arg> args, int level) {
    long suppressed = 0;
    if (!should_log(key, suppressed)) return;
    // By now should_log has restarted the interval and zeroed the count, even if the level turns
    // out to be disabled.
    if (!is_enabled(logger.name(), level)) return;
    std::string text = message;
    if (suppressed > 0) {
        text += " (%s similar suppressed)";
        // Appended last, to match the placeholder just added at the end of the text.
        args.emplace_back(static_cast<std::int64_t>(suppressed));
    }
    emit(exception_record(logger.name(), level, std::move(text), std::move(args), error));
}

void Throttle::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

void Throttle::set_interval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries store the time of the last log, not a deadline, so the new interval applies to
    // existing keys at their next check.
    interval_ = interval;
}

Throttle& throttle() {
    static auto* t = new Throttle();
    return *t;
}

}  // namespace zavo::log
