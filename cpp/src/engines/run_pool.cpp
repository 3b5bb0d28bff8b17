#include "zavo/engines/run_pool.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/non_fatal.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::engines {

namespace {
// The pool whose worker this thread is, for as long as it is one (a thread id would outlive it
// and be handed to a later thread).
thread_local const void* current_pool = nullptr;

const log::Logger& pool_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.engines"));  // read by pool threads
    return logger;
}

struct PoolThreadMark {
    explicit PoolThreadMark(const void* pool) { current_pool = pool; }
    ~PoolThreadMark() { current_pool = nullptr; }
};
}  // namespace

// The counters sit behind `mutex`; the queue and the events have their own (leaf) locks and may
// be used under it.
struct RunPool::State {
    BoundedQueue<Job> queue{0, QueueFull::Block};  // unbounded; closed at shutdown
    mutable std::mutex mutex;
    std::size_t pending = 0;  // jobs queued or running
    std::size_t busy = 0;
    std::size_t alive = 0;
    std::size_t started = 0;
    bool shut_down = false;
    Event idle;      // set while pending == 0
    Event finished;  // set once shut down with no worker alive

    State() { idle.set(); }

    void job_done_locked() {
        if (--pending == 0) idle.set();
    }
    void worker_ended_locked() {
        if (--alive == 0 && shut_down) finished.set();
    }
};

RunPool::RunPool(std::size_t max_workers, std::string name_prefix)
    : max_workers_(std::max<std::size_t>(1, max_workers)), prefix_(std::move(name_prefix)),
      state_(std::make_shared<State>()) {}

RunPool::~RunPool() { shutdown(true); }

void RunPool::worker_loop(const std::shared_ptr<State>& state) {
    while (std::optional<Job> job = state->queue.get()) {  // none once shut down with nothing left to run
        {
            std::lock_guard lock(state->mutex);
            ++state->busy;
        }
        try {
            run_job(*job);
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (interpreter exit): account for it and let it unwind.
            std::lock_guard lock(state->mutex);
            --state->busy;
            state->job_done_locked();
            state->worker_ended_locked();
            throw;
        }
        job.reset();  // what the job held is released before the next wait
        std::lock_guard lock(state->mutex);
        --state->busy;
        state->job_done_locked();
    }
    std::lock_guard lock(state->mutex);
    state->worker_ended_locked();
}

void RunPool::run_job(Job& job) {
    std::exception_ptr error;
    try {
        job.run();
        return;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (job.fail) {
        logging_failure(pool_logger(), log::ERROR, "engine pool: a failed run could not report its error",
                        [&] { job.fail(error); });
    } else {
        pool_logger().exception(log::ERROR, error, "engine pool: a run failed");
    }
}

void RunPool::submit(Job job) {
    bool start = false;
    std::string name;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shut_down) throw RuntimeError("cannot schedule new futures after shutdown");
        state_->queue.put(std::move(job));  // never refused: the queue is closed only under this lock
        if (state_->pending++ == 0) state_->idle.clear();
        // One more thread when the jobs in hand outnumber the threads and the pool may still grow.
        if (state_->pending > state_->started && state_->started < max_workers_) {
            start = true;
            name = prefix_ + "_" + std::to_string(state_->started);
            ++state_->started;
            ++state_->alive;
        }
    }
    if (!start) return;
    auto state = state_;
    try {
        // The workers are accounted for in the state; their handles are not kept.
        start_thread(name, [state] {
            PoolThreadMark mark(state.get());
            worker_loop(state);
        });
    } catch (...) {
        std::lock_guard lock(state_->mutex);
        --state_->started;
        state_->worker_ended_locked();
        if (state_->started > 0) return;  // the running workers take the job
        throw;
    }
}

std::size_t RunPool::shutdown(bool cancel_pending) {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->shut_down = true;
        state_->queue.close();
        if (cancel_pending) {
            dropped = state_->queue.take_all();
            for (std::size_t i = 0; i < dropped.size(); ++i) state_->job_done_locked();
        }
        if (state_->alive == 0) state_->finished.set();
    }
    for (auto& job : dropped) {
        try {
            if (job.drop) job.drop();
        } catch (...) {  // drop actions complete futures and do not throw
        }
    }
    return dropped.size();
}

bool RunPool::on_pool_thread() const { return current_pool == state_.get(); }

bool RunPool::wait_finished(std::chrono::nanoseconds timeout) {
    if (on_pool_thread()) throw RuntimeError("cannot wait for the engine pool from one of its own threads");
    return state_->finished.wait(timeout);
}

bool RunPool::wait_idle(std::chrono::nanoseconds timeout) {
    if (on_pool_thread()) throw RuntimeError("cannot wait for the engine pool from one of its own threads");
    return state_->idle.wait(timeout);
}

std::size_t RunPool::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

std::size_t RunPool::queued() const { return state_->queue.size(); }

std::size_t RunPool::workers() const {
    std::lock_guard lock(state_->mutex);
    return state_->alive;
}

bool RunPool::is_shut_down() const {
    std::lock_guard lock(state_->mutex);
    return state_->shut_down;
}

}  // namespace zavo::engines
