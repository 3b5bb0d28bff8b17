#include "zavo/inference/matcher_thread.hpp"

#include <cxxabi.h>

#include <deque>
#include <utility>
#include <vector>

namespace zavo::inference {

namespace {

struct Pending {
    MatcherThread::Job job;
    std::shared_ptr<engines::EventFuture> future;
};

std::exception_ptr aborted_error() {
    return std::make_exception_ptr(engines::AbortedInference("matching aborted — the backend was stopped"));
}

void fail_aborted(const std::vector<std::shared_ptr<engines::EventFuture>>& futures) {
    for (const auto& future : futures)
        if (future) future->set_error(aborted_error());
}

}  // namespace

// One start of the thread: its queue and stop flag. A run that outlives its shutdown's time-out
// keeps this to itself, so it never picks up work submitted after a restart.
struct MatcherThread::Run {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Pending> queue;
    std::shared_ptr<engines::EventFuture> running;
    bool stop = false;

    // Takes every pending future out (the queue and, when asked, the running one).
    std::vector<std::shared_ptr<engines::EventFuture>> take_pending(bool with_running, std::deque<Pending>& jobs) {
        std::vector<std::shared_ptr<engines::EventFuture>> out;
        jobs.swap(queue);
        for (const auto& item : jobs) out.push_back(item.future);
        if (with_running && running) out.push_back(running);
        return out;
    }

    static void loop(const std::shared_ptr<Run>& run) {
        while (true) {
            Pending item;
            {
                std::unique_lock lock(run->mutex);
                run->cv.wait(lock, [&] { return run->stop || !run->queue.empty(); });
                if (run->queue.empty()) return;  // stopped, nothing left to match
                item = std::move(run->queue.front());
                run->queue.pop_front();
                run->running = item.future;
            }
            try {
                item.future->set_result(item.job());
            } catch (abi::__forced_unwind&) {  // thread cancellation must pass through
                item.future->set_error(aborted_error());
                throw;
            } catch (...) {
                item.future->set_error(std::current_exception());
            }
            {
                std::lock_guard lock(run->mutex);
                run->running.reset();
            }
            // The job (its canvases and matcher) is released here, outside the lock.
        }
    }
};

std::shared_ptr<MatcherThread> MatcherThread::create(std::string name) {
    return std::shared_ptr<MatcherThread>(new MatcherThread(std::move(name)));
}

std::shared_ptr<MatcherThread::Run> MatcherThread::ensure_running() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !starting_; });
    if (run_) return run_;
    if (closed_) return nullptr;
    starting_ = true;
    const std::uint64_t shutdowns = shutdowns_;
    auto run = std::make_shared<Run>();
    lock.unlock();

    // The starter may call into Python: no lock is held while it runs.
    std::shared_ptr<ThreadHandle> handle;
    std::exception_ptr error;
    try {
        handle = start_thread(name_, [run] { Run::loop(run); });
    } catch (...) {
        error = std::current_exception();
    }

    lock.lock();
    starting_ = false;
    cv_.notify_all();
    if (error) std::rethrow_exception(error);
    if (shutdowns != shutdowns_) {
        // Shut down while starting: the new thread ends at once.
        lock.unlock();
        {
            std::lock_guard run_lock(run->mutex);
            run->stop = true;
        }
        run->cv.notify_all();
        return nullptr;
    }
    run_ = run;
    handle_ = std::move(handle);
    const bool first = !registered_;
    registered_ = true;
    lock.unlock();
    if (first) register_stoppable(shared_from_this());  // weakly held; the exit hook stops the thread
    return run;
}

void MatcherThread::start() {
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    ensure_running();
}

std::shared_ptr<engines::EventFuture> MatcherThread::submit(Job job) {
    auto future = std::make_shared<engines::EventFuture>();
    bool accepted = false;
    if (auto run = ensure_running()) {
        std::lock_guard lock(mutex_);
        // Checked again under the lock: an abort or shutdown since then wins.
        if (!closed_ && run_ == run) {
            {
                std::lock_guard run_lock(run->mutex);
                run->queue.push_back(Pending{std::move(job), future});
            }
            run->cv.notify_one();
            accepted = true;
        }
    }
    if (!accepted)
        future->set_error(std::make_exception_ptr(engines::AbortedInference(
            "the backend was aborted or shut down — call warmup() before submitting again")));
    return future;
}

void MatcherThread::abort() {
    std::deque<Pending> jobs;
    std::vector<std::shared_ptr<engines::EventFuture>> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (run_) {
            std::lock_guard run_lock(run_->mutex);
            pending = run_->take_pending(true, jobs);
        }
    }
    fail_aborted(pending);
    // `jobs` is released here, outside the locks.
}

void MatcherThread::shutdown(bool abandon, std::chrono::nanoseconds timeout) {
    std::shared_ptr<Run> run;
    std::shared_ptr<ThreadHandle> handle;
    std::deque<Pending> jobs;
    std::vector<std::shared_ptr<engines::EventFuture>> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ++shutdowns_;
        run = std::move(run_);
        handle = std::move(handle_);
        if (run) {
            std::lock_guard run_lock(run->mutex);
            run->stop = true;
            if (abandon) pending = run->take_pending(false, jobs);
        }
    }
    if (!run) return;
    run->cv.notify_all();
    fail_aborted(pending);
    pending.clear();
    jobs.clear();
    if (handle && handle->join(timeout)) return;
    // Still matching after the time-out: nothing waits on it any longer.
    {
        std::lock_guard run_lock(run->mutex);
        pending = run->take_pending(true, jobs);
    }
    fail_aborted(pending);
}

bool MatcherThread::is_running() const {
    std::lock_guard lock(mutex_);
    return handle_ && handle_->is_alive();
}

}  // namespace zavo::inference
