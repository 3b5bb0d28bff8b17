#pragma once
// Worker pool of an engine: up to `max_workers` kit threads (named "<prefix>_<n>", started on
// demand) that take queued runs first in, first out. A run that is dropped without running has
// its drop action called instead, and a run that throws has its fail action called with the
// error, so that whoever waits for it hears of it.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "zavo/common/thread.hpp"

namespace zavo::engines {

class RunPool {
public:
    struct Job {
        std::function<void()> run;   // on a pool thread
        std::function<void()> drop = {};  // when the job is dropped unrun (may be empty)
        // When `run` throws, with the error (may be empty: the error is then logged).
        std::function<void(std::exception_ptr)> fail = {};
    };

    RunPool(std::size_t max_workers, std::string name_prefix);
    // Stops taking work and drops what is queued; running jobs go on to their end on their own.
    ~RunPool();
    RunPool(const RunPool&) = delete;
    RunPool& operator=(const RunPool&) = delete;

    // Queues a job. After shutdown: zavo::RuntimeError "cannot schedule new futures after shutdown".
    void submit(Job job);

    // Stops taking work. With `cancel_pending`, the queued jobs are taken out unrun and their drop
    // actions called here, on the caller's thread (they complete futures and release what the job
    // held; neither waits). Returns how many were dropped. Idempotent.
    std::size_t shutdown(bool cancel_pending);

    // True once shut down and every worker has finished (all queued jobs ran or were dropped);
    // false on time-out. Never call from a pool thread (zavo::RuntimeError).
    bool wait_finished(std::chrono::nanoseconds timeout);
    // True once no job is queued or running; false on time-out. Never call from a pool thread.
    bool wait_idle(std::chrono::nanoseconds timeout);
    // True when called on one of this pool's threads.
    bool on_pool_thread() const;

    std::size_t max_workers() const noexcept { return max_workers_; }
    std::size_t busy() const;      // jobs running now
    std::size_t queued() const;    // jobs waiting
    std::size_t workers() const;   // threads started and not yet ended
    bool is_shut_down() const;

private:
    struct State;
    static void worker_loop(const std::shared_ptr<State>& state);
    static void run_job(Job& job);

    std::size_t max_workers_;
    std::string prefix_;
    std::shared_ptr<State> state_;
};

}  // namespace zavo::engines
