/*
 * Routes log records to one process-wide sink, or to stderr while none is installed. Sink and
 * enabled check sit behind a mutex, are copied out under it and called after it is released, so a
 * callback may log or replace the sink without deadlocking. emit does not consult the enabled
 * check; filtering is up to whoever calls is_enabled first.
 */
#include "zavo/common/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "zavo/common/errors.hpp"

namespace zavo::log {

namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
    std::shared_ptr<const EnabledCheck> enabled;
};

SinkSlot& slot() {
    static SinkSlot* s = new SinkSlot();  // never destroyed: threads may log during exit
    return *s;
}

// Arguments are appended after the message, not substituted into its placeholders.
std::string render_fallback(const Record& r) {
    std::string text = r.logger + ": " + r.message;
    for (const auto& a : r.args) {
        text += " | ";
        if (const auto* s = std::get_if<std::string>(&a)) text += *s;
        else if (const auto* i = std::get_if<std::int64_t>(&a)) text += std::to_string(*i);
        else if (const auto* d = std::get_if<double>(&a)) text += std::to_string(*d);
        else if (const auto* b = std::get_if<bool>(&a)) text += *b ? "True" : "False";
        else text += "None";
    }
    return text;
}

}  // namespace

void set_sink(Sink sink, EnabledCheck enabled) {
    auto& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty sink brings back the stderr fallback.
    s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    s.enabled = enabled ? std::make_shared<const EnabledCheck>(std::move(enabled)) : nullptr;
}

void emit(Record record) {
    std::shared_ptr<const Sink> sink;
    {
        auto& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The shared copy keeps this sink alive during the call, so a replaced sink may still be
        // running after set_sink returns.
        sink = s.sink;
    }
    if (sink) {
        (*sink)(record);
        return;
    }
    if (record.level >= WARNING) std::fprintf(stderr, "%s\n", render_fallback(record).c_str());
}

bool is_enabled(const std::string& logger, int level) {
    std::shared_ptr<const EnabledCheck> enabled;
    {
        auto& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        enabled = s.enabled;
    }
    return enabled ? (*enabled)(logger, level) : level >= WARNING;
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ForeignError& e) {
        // Without a traceback, control falls out of the handler to the short description, which is
        // also empty for a null error.
        if (!e.traceback().empty()) return e.traceback();
    } catch (...) {  // every other error is described below
    }
    return describe_exception(error);
}

Record exception_record(std::string logger, int level, std::string message, std::vector<Arg> args,
                        const std::exception_ptr& error) {
    std::string text = error ? exception_text(error) : std::string();
    return Record{std::move(logger), level, std::move(message), std::move(args), std::move(text), error};
}

}  // namespace zavo::log
