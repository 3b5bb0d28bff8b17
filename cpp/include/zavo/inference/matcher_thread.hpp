#pragma once
// The thread on which a classical backend runs its matches: jobs run one at a time in the order
// they were submitted, each completing its own future. Started lazily, stopped and joined with a
// time-out, and registered with the exit hook.
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zavo/common/thread.hpp"
#include "zavo/engines/future.hpp"

namespace zavo::inference {

// How long shutdown waits for the thread (the running match, and without abandon the queue).
inline constexpr std::chrono::nanoseconds kMatcherJoinTimeout = std::chrono::seconds(5);

class MatcherThread final : public Stoppable, public std::enable_shared_from_this<MatcherThread> {
public:
    // Runs on the matcher thread; its value completes the job's future, an exception fails it.
    using Job = std::function<std::any()>;

    static std::shared_ptr<MatcherThread> create(std::string name);
    MatcherThread(const MatcherThread&) = delete;
    MatcherThread& operator=(const MatcherThread&) = delete;

    const std::string& name() const { return name_; }

    // Starts the thread unless it runs, and lets submit take work again after abort or shutdown.
    void start();
    // Queues the job, starting the thread on first use. After abort() or shutdown(), and until the
    // next start(), the future comes back already failed with AbortedInference.
    std::shared_ptr<engines::EventFuture> submit(Job job);
    // Completes every queued and running job's future with AbortedInference at once; the thread
    // stays up, and a running match finishes unseen.
    void abort();
    // Stops the thread. With `abandon`, queued futures fail at once with AbortedInference and only
    // the running match is waited for; without it the queue is matched first. Whatever is still
    // pending after `timeout` fails with AbortedInference and the thread is left to end by itself.
    void shutdown(bool abandon, std::chrono::nanoseconds timeout = kMatcherJoinTimeout);
    void stop_for_exit() override { shutdown(true); }

    bool is_running() const;

private:
    struct Run;

    explicit MatcherThread(std::string name) : name_(std::move(name)) {}
    // The current run, started if there is none; null when a shutdown came first.
    std::shared_ptr<Run> ensure_running();

    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<Run> run_;
    std::shared_ptr<ThreadHandle> handle_;
    bool closed_ = false;    // set by abort and shutdown, cleared by start
    bool starting_ = false;  // a thread is being started outside the lock
    std::uint64_t shutdowns_ = 0;
    bool registered_ = false;
};

}  // namespace zavo::inference
