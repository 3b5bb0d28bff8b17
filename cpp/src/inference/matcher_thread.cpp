#include "zavo/inference/matcher_thread.hpp"

#include <cxxabi.h>

#include <utility>

#include "zavo/common/sync.hpp"

namespace zavo::inference {

namespace {

std::exception_ptr aborted_error() {
    return std::make_exception_ptr(engines::AbortedInference("matching aborted — the backend was stopped"));
}

}  // namespace

// One start of the thread: its queue (closed to stop it) and the job it is running. A run that
// outlives its shutdown's time-out keeps these to itself, so it never picks up work submitted after
// a restart.
struct MatcherThread::Run {
    struct Pending {
        Job job;
        std::shared_ptr<engines::EventFuture> future;
        std::uint64_t generation;
    };

    BoundedQueue<Pending> queue{0, QueueFull::Block};  // unbounded: the caller bounds what it has in flight
    std::mutex mutex;                                  // guards running and generation
    std::shared_ptr<engines::EventFuture> running;
    std::uint64_t generation = 0;  // bumped when pending work is dropped; older jobs never run

    std::uint64_t current_generation() {
        std::lock_guard lock(mutex);
        return generation;
    }

    // Fails every queued job, and the running one when asked, with AbortedInference. A job taken
    // off the queue but not yet started is skipped by the loop.
    void drop_pending(bool with_running) {
        std::shared_ptr<engines::EventFuture> current;
        {
            std::lock_guard lock(mutex);
            ++generation;
            if (with_running) current = running;
        }
        while (auto item = queue.try_get()) item->future->set_error(aborted_error());
        if (current) current->set_error(aborted_error());
    }

    static void loop(const std::shared_ptr<Run>& run) {
        while (auto item = run->queue.get()) {  // nullopt once closed and empty
            bool dropped;
            {
                std::lock_guard lock(run->mutex);
                dropped = item->generation != run->generation;
                if (!dropped) run->running = item->future;
            }
            if (dropped) {
                item->future->set_error(aborted_error());
                continue;
            }
            try {
                item->future->set_result(item->job());
            } catch (abi::__forced_unwind&) {  // thread cancellation must pass through
                item->future->set_error(aborted_error());
                throw;
            } catch (...) {
                item->future->set_error(std::current_exception());
            }
            {
                std::lock_guard lock(run->mutex);
                run->running.reset();
            }
            // The job (its canvases and matcher) is released here, outside the locks.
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
    } catch (abi::__forced_unwind&) {  // a host thread ended at exit while starting: let it pass
        {
            std::lock_guard guard(mutex_);
            starting_ = false;
        }
        cv_.notify_all();
        throw;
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
        run->queue.close();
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
        if (!closed_ && run_ == run)
            accepted = run->queue.put(Run::Pending{std::move(job), future, run->current_generation()});
    }
    if (!accepted)
        future->set_error(std::make_exception_ptr(engines::AbortedInference(
            "the backend was aborted or shut down — call warmup() before submitting again")));
    return future;
}

void MatcherThread::abort() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        run = run_;
    }
    if (run) run->drop_pending(true);
}

void MatcherThread::shutdown(bool abandon, std::chrono::nanoseconds timeout) {
    std::shared_ptr<Run> run;
    std::shared_ptr<ThreadHandle> handle;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ++shutdowns_;
        run = std::move(run_);
        handle = std::move(handle_);
    }
    if (!run) return;
    run->queue.close();  // the loop ends once the queue is empty
    if (abandon) run->drop_pending(false);
    // Still matching after the time-out: nothing waits on it any longer. Called from a job, the
    // thread ends once that job has returned.
    join_or_abandon(std::move(handle), timeout, [&] { run->drop_pending(true); });
}

bool MatcherThread::is_running() const {
    std::lock_guard lock(mutex_);
    return handle_ && handle_->is_alive();
}

}  // namespace zavo::inference
