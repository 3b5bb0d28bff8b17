/*
 * Starts named threads through a replaceable starter, joins them within a time limit and stops
 * registered objects at process exit. start_thread and start_std_thread both run the body in a
 * wrapper that records the thread id and logs an error that ends it, while an interrupt travels on
 * to whatever started the thread. The starter and the list of stoppable objects are process-wide,
 * each behind its own mutex, and starters and objects are called only after that mutex is
 * released.
 */
#include "zavo/common/thread.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <thread>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/common/exit_bound.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo {

namespace {

// An error that ended a thread's body has no caller left to take it: it is logged.
void log_uncaught(const std::string& name, const std::exception_ptr& error) {
    try {
        threads_logger().exception(log::ERROR, error, "thread %s ended by an uncaught error", name);
    } catch (abi::__forced_unwind&) {
        // On glibc, thread cancellation unwinds as this exception, and swallowing it terminates
        // the process. The same holds for the other handlers of this type.
        throw;
    } catch (...) {  // the logger itself failed: there is nowhere left to report to
    }
}

// A std::thread with a timed join, which the standard class lacks. The latch is set once the body
// has ended, so waiting on it stands in for waiting on the thread.
class StdThreadHandle final : public ThreadHandle {
public:
    StdThreadHandle(std::string name, std::function<void()> body) : name_(std::move(name)) {
        // The thread holds its own reference to the latch, since it may be detached and outlive
        // this handle.
        auto latch = latch_;
        thread_ = std::thread([latch, name = name_, body = std::move(body)] {
            try {
                body();
            } catch (abi::__forced_unwind&) {  // thread cancellation must pass through
                latch->set();
                throw;
            } catch (...) {  // a carried interrupt: a plain thread has no host to hand it to
                log_uncaught(name, std::current_exception());
            }
            latch->set();
        });
    }
    ~StdThreadHandle() override {
        if (thread_.joinable()) {
            // Destroying a joinable std::thread calls std::terminate, so it must be joined or
            // detached here. It is joined only when the body has already ended, which keeps the
            // destructor from blocking on running work. A thread cannot join itself, so on its own
            // thread the handle detaches.
            if (thread_.get_id() == std::this_thread::get_id() || !latch_->is_set()) thread_.detach();
            else thread_.join();
        }
    }
    bool join(std::chrono::nanoseconds timeout) override {
        if (!latch_->wait(timeout)) return false;
        // The body is over, so this waits only for the last steps of the thread. The joinable
        // check lets join be called again after it has succeeded.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return true;
    }
    // False as soon as the body has ended, even if the system thread has not been joined yet.
    bool is_alive() const override { return !latch_->is_set(); }
    const std::string& name() const override { return name_; }

private:
    std::string name_;
    std::shared_ptr<Event> latch_ = std::make_shared<Event>();
    std::thread thread_;
};

class StdThreadStarter final : public ThreadStarter {
public:
    std::unique_ptr<ThreadHandle> start(const std::string& name, std::function<void()> body) override {
        return std::make_unique<StdThreadHandle>(name, std::move(body));
    }
};

struct StarterSlot {
    std::mutex mutex;
    std::shared_ptr<ThreadStarter> starter = std::make_shared<StdThreadStarter>();
};

// Never deleted, so threads can still be started while static objects are being destroyed.
StarterSlot& starter_slot() {
    static auto* s = new StarterSlot();
    return *s;
}

struct StopRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Stoppable>> objects;
    std::atomic<bool> exiting{false};  // the exit hook has begun; set under the mutex
};

StopRegistry& stop_registry() {
    static auto* r = new StopRegistry();
    return *r;
}

}  // namespace

const log::Logger& threads_logger() {
    static const auto& logger = immortal(log::Logger("zavo_camera_sdk.threads"));
    return logger;
}

void set_thread_starter(std::shared_ptr<ThreadStarter> starter) {
    auto& s = starter_slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null starter restores the plain std::thread one, so the slot is never empty.
    s.starter = starter ? std::move(starter) : std::make_shared<StdThreadStarter>();
}

namespace {

// The body wrapped so that it records the thread it runs on and logs an error that ends it, and
// the record for the handle. An interrupt goes on to the starter, for the host to see.
std::pair<std::function<void()>, std::shared_ptr<std::atomic<std::thread::id>>> wrapped_body(const std::string& name,
                                                                                              std::function<void()> body) {
    // Shared by the body and the handle because either may outlive the other. It holds the default
    // id, equal to no running thread, until the body begins.
    auto id = std::make_shared<std::atomic<std::thread::id>>();
    return {[id, name, body = std::move(body)] {
                id->store(std::this_thread::get_id());
                std::exception_ptr failure;
                try {
                    body();
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!failure) return;
                // Under StdThreadHandle the rethrown interrupt ends in its catch-all and is logged
                // there.
                if (is_interrupt(failure)) std::rethrow_exception(failure);
                log_uncaught(name, failure);  // outside the handler: logging may take the GIL
            },
            id};
}

}  // namespace

std::unique_ptr<ThreadHandle> start_thread(const std::string& name, std::function<void()> body) {
    std::shared_ptr<ThreadStarter> starter;
    {
        auto& s = starter_slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied so that the starter stays alive through start() even if another thread replaces
        // it, and so that start() runs without the lock.
        starter = s.starter;
    }
    auto [wrapped, id] = wrapped_body(name, std::move(body));
    auto handle = starter->start(name, std::move(wrapped));
    // Attached after the start, when the thread may already have stored its id; both sides share
    // one atomic, so nothing is lost.
    handle->id_ = std::move(id);
    return handle;
}

// Bypasses the installed starter but keeps the same wrapper, so errors are logged and the id
// recorded as in start_thread.
std::unique_ptr<ThreadHandle> start_std_thread(const std::string& name, std::function<void()> body) {
    auto [wrapped, id] = wrapped_body(name, std::move(body));
    std::unique_ptr<ThreadHandle> handle = std::make_unique<StdThreadHandle>(name, std::move(wrapped));
    handle->id_ = std::move(id);
    return handle;
}

JoinOutcome join_or_abandon(std::unique_ptr<ThreadHandle> thread, std::chrono::nanoseconds timeout,
                            const std::function<void()>& on_abandoned, const SliceHook& between_slices) {
    // The caller gives up its handle. After Abandoned the last reference goes on return, and a
    // StdThreadHandle whose body is still running detaches.
    return join_or_abandon(std::shared_ptr<ThreadHandle>(std::move(thread)), timeout, on_abandoned, between_slices);
}

JoinOutcome join_or_abandon(std::shared_ptr<ThreadHandle> thread, std::chrono::nanoseconds timeout,
                            const std::function<void()>& on_abandoned, const SliceHook& between_slices) {
    if (!thread) return JoinOutcome::Joined;
    // Waiting for the current thread would last until the timeout, as its body cannot end while it
    // waits here.
    if (thread->runs_current_thread()) return JoinOutcome::OwnThread;
    const auto joined = [&](std::chrono::nanoseconds step) { return thread->join(step); };
    if (wait_in_slices(exit_bounded(timeout), between_slices, joined)) return JoinOutcome::Joined;
    // Runs only after the wait has failed, on the calling thread.
    if (on_abandoned) on_abandoned();
    return JoinOutcome::Abandoned;
}

bool register_stoppable(const std::shared_ptr<Stoppable>& object) {
    auto& r = stop_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Checked under the mutex that stop_all_for_exit holds while it sets the flag: an object is
    // either in the list that gets stopped or refused here. The caller must handle false itself.
    if (r.exiting) return false;
    // Expired entries are dropped at each registration, which keeps the list from growing with
    // objects long gone.
    r.objects.erase(std::remove_if(r.objects.begin(), r.objects.end(), [](const auto& w) { return w.expired(); }),
                    r.objects.end());
    r.objects.push_back(object);
    return true;
}

bool exit_began() noexcept { return stop_registry().exiting.load(); }

void stop_all_for_exit() {
    std::vector<std::shared_ptr<Stoppable>> alive;
    {
        auto& r = stop_registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.exiting = true;
        // Newest first, so an object that was registered after another, and may use it, stops
        // before it. The strong references keep each object alive until the function returns.
        for (auto it = r.objects.rbegin(); it != r.objects.rend(); ++it)
            if (auto p = it->lock()) alive.push_back(std::move(p));
        r.objects.clear();
    }
    // Run without the registry mutex, so a stop_for_exit that calls register_stoppable gets false
    // instead of a deadlock.
    for (auto& object : alive) {
        try {
            object->stop_for_exit();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // The rest still stop. An interrupt is not raised: the process is exiting already.
            if (!is_interrupt(std::current_exception()))
                threads_logger().exception(log::ERROR, std::current_exception(), "stopping an object at exit failed");
        }
    }
}

}  // namespace zavo
