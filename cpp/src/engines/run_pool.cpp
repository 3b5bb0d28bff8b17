#include "zavo/engines/run_pool.hpp"

#include <cxxabi.h>

#include <algorithm>

#include "zavo/common/errors.hpp"

namespace zavo::engines {

namespace {
// The pool whose worker this thread is, for as long as it is one (a thread id would outlive it
// and be handed to a later thread).
thread_local const void* current_pool = nullptr;

struct PoolThreadMark {
    explicit PoolThreadMark(const void* pool) { current_pool = pool; }
    ~PoolThreadMark() { current_pool = nullptr; }
};
}  // namespace

struct RunPool::State {
    mutable std::mutex mutex;
    std::condition_variable work_cv;      // a job arrived or the pool shut down
    std::condition_variable finished_cv;  // a worker ended or a job finished
    std::deque<Job> queue;
    std::size_t idle = 0;
    std::size_t busy = 0;
    std::size_t alive = 0;
    std::size_t started = 0;
    bool shut_down = false;
};

RunPool::RunPool(std::size_t max_workers, std::string name_prefix)
    : max_workers_(std::max<std::size_t>(1, max_workers)), prefix_(std::move(name_prefix)),
      state_(std::make_shared<State>()) {}

RunPool::~RunPool() {
    auto dropped = shutdown(true);
    for (auto& job : dropped) {
        try {
            if (job.drop) job.drop();
        } catch (...) {  // drop actions complete futures and do not throw
        }
    }
}

void RunPool::worker_loop(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        ++state->idle;
        state->work_cv.wait(lock, [&] { return !state->queue.empty() || state->shut_down; });
        --state->idle;
        if (state->queue.empty()) break;  // shut down with nothing left to run
        Job job = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        lock.unlock();
        try {
            job.run();
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (interpreter exit): account for it and let it unwind.
            std::lock_guard relock(state->mutex);
            --state->busy;
            --state->alive;
            state->finished_cv.notify_all();
            throw;
        } catch (...) {
        }
        job = Job{};  // what the job held is released before the next wait
        lock.lock();
        --state->busy;
        state->finished_cv.notify_all();
    }
    --state->alive;
    state->finished_cv.notify_all();
}

void RunPool::submit(Job job) {
    bool start = false;
    std::string name;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shut_down) throw RuntimeError("cannot schedule new futures after shutdown");
        state_->queue.push_back(std::move(job));
        // One more thread when no idle worker will take the job and the pool may still grow.
        if (state_->idle < state_->queue.size() && state_->started < max_workers_) {
            start = true;
            name = prefix_ + "_" + std::to_string(state_->started);
            ++state_->started;
            ++state_->alive;
        }
    }
    state_->work_cv.notify_one();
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
        --state_->alive;
        state_->finished_cv.notify_all();
        if (state_->started > 0) return;  // the running workers take the job
        throw;
    }
}

std::vector<RunPool::Job> RunPool::shutdown(bool cancel_pending) {
    std::vector<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->shut_down = true;
        if (cancel_pending) {
            dropped.reserve(state_->queue.size());
            for (auto& job : state_->queue) dropped.push_back(std::move(job));
            state_->queue.clear();
        }
    }
    state_->work_cv.notify_all();
    return dropped;
}

bool RunPool::on_pool_thread() const { return current_pool == state_.get(); }

bool RunPool::wait_finished(std::chrono::nanoseconds timeout) {
    if (on_pool_thread()) throw RuntimeError("cannot wait for the engine pool from one of its own threads");
    std::unique_lock lock(state_->mutex);
    auto finished = [&] { return state_->shut_down && state_->alive == 0; };
    if (timeout == std::chrono::nanoseconds::max()) {
        state_->finished_cv.wait(lock, finished);
        return true;
    }
    return state_->finished_cv.wait_for(lock, timeout, finished);
}

bool RunPool::wait_idle(std::chrono::nanoseconds timeout) {
    if (on_pool_thread()) throw RuntimeError("cannot wait for the engine pool from one of its own threads");
    std::unique_lock lock(state_->mutex);
    auto idle = [&] { return state_->queue.empty() && state_->busy == 0; };
    if (timeout == std::chrono::nanoseconds::max()) {
        state_->finished_cv.wait(lock, idle);
        return true;
    }
    return state_->finished_cv.wait_for(lock, timeout, idle);
}

std::size_t RunPool::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

std::size_t RunPool::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::size_t RunPool::workers() const {
    std::lock_guard lock(state_->mutex);
    return state_->alive;
}

bool RunPool::is_shut_down() const {
    std::lock_guard lock(state_->mutex);
    return state_->shut_down;
}

}  // namespace zavo::engines
