#pragma once
// Threads of the kit. The core asks a ThreadStarter for its threads: the Python bindings start a
// daemon threading.Thread whose body releases the GIL and runs the C++ body (so Python sees the
// thread by name); C++ tests use std::thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "zavo/common/log.hpp"
#include "zavo/common/sync.hpp"

namespace zavo {

// "zavo_camera_sdk.threads": failures of the thread plumbing itself (a body that ended by an
// error, an object that failed to stop at exit).
const log::Logger& threads_logger();

class ThreadHandle {
public:
    virtual ~ThreadHandle() = default;
    // Waits until the body has returned; false on time-out. Never call from the thread itself.
    virtual bool join(std::chrono::nanoseconds timeout) = 0;
    void join() { join(std::chrono::nanoseconds::max()); }
    virtual bool is_alive() const = 0;
    virtual const std::string& name() const = 0;
    // True when called on the thread this handle runs (a handle from start_thread or start_std_thread).
    bool runs_current_thread() const { return id_ && id_->load() == std::this_thread::get_id(); }

private:
    friend std::unique_ptr<ThreadHandle> start_thread(const std::string&, std::function<void()>);
    friend std::unique_ptr<ThreadHandle> start_std_thread(const std::string&, std::function<void()>);
    std::shared_ptr<const std::atomic<std::thread::id>> id_;
};

// How join_or_abandon ended.
enum class JoinOutcome {
    Joined,     // the body has returned
    OwnThread,  // called on the thread itself: it ends after its caller returns
    Abandoned,  // still running after the time-out: left to end on its own
};

// The one way an owner ends its thread, after it has told the thread to stop: joins within
// `timeout` (at most kExitWaitBound once the exit hook has begun); from the thread itself it does
// not wait. `on_abandoned` (for the owner's own warning) runs when the time-out ran out. The handle
// is released in every case: an abandoned thread keeps what its body holds. With `between_slices` the join waits in slices and runs the hook between
// them; a hook that throws (a signal check) ends the wait and its exception goes on.
JoinOutcome join_or_abandon(std::unique_ptr<ThreadHandle> thread, std::chrono::nanoseconds timeout,
                            const std::function<void()>& on_abandoned = {}, const SliceHook& between_slices = {});
// The same for a handle its owner shares (with its read-outs): this reference is released, and an
// owner that keeps another can join again after an interrupted wait.
JoinOutcome join_or_abandon(std::shared_ptr<ThreadHandle> thread, std::chrono::nanoseconds timeout,
                            const std::function<void()>& on_abandoned = {}, const SliceHook& between_slices = {});

class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    virtual std::unique_ptr<ThreadHandle> start(const std::string& name, std::function<void()> body) = 0;
};

// Process-wide starter: std::thread until the bindings install the Python one.
void set_thread_starter(std::shared_ptr<ThreadStarter> starter);
std::unique_ptr<ThreadHandle> start_thread(const std::string& name, std::function<void()> body);
// Always a plain std::thread, whatever starter is installed.
std::unique_ptr<ThreadHandle> start_std_thread(const std::string& name, std::function<void()> body);

// Objects that own threads register here; the package's atexit hook stops them all before the
// interpreter finalizes.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    virtual void stop_for_exit() = 0;
};

// Keeps a weak reference for the exit hook. False, and nothing kept, once the hook has begun: an
// object that would start threads then must not, since nothing would stop them.
bool register_stoppable(const std::shared_ptr<Stoppable>& object);
void stop_all_for_exit();  // stops every registered object still alive, newest first

}  // namespace zavo
