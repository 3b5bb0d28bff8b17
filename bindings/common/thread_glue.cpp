#include "common/thread_glue.hpp"

#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "common/glue.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue {

namespace {

struct KitThread {
    std::shared_ptr<Event> latch;
    OwnedRef thread;
};

// Guarded by the GIL.
std::vector<KitThread>& kit_threads() {
    static auto* threads = new std::vector<KitThread>();
    return *threads;
}

}  // namespace

KitThreadHandle::KitThreadHandle(std::string name, std::shared_ptr<Event> latch, OwnedRef thread)
    : name_(std::move(name)), latch_(std::move(latch)), thread_(std::move(thread)) {}

bool KitThreadHandle::join(std::chrono::nanoseconds timeout) {
    return without_gil([&] { return latch_->wait(timeout); });
}

void KitThreadHandle::join_python_thread(double timeout_s) const {
    // The bound join is an owned reference and the call a plain call_python: a host daemon thread
    // ended inside join at interpreter exit leaks them instead of releasing them without the GIL.
    const OwnedRef join(attr_of(thread_.get(), "join"));
    call_python(join.get(), timeout_s);
}

py::object python_thread(const std::shared_ptr<const ThreadHandle>& handle) {
    const auto* kit = dynamic_cast<const KitThreadHandle*>(handle.get());
    return kit ? kit->thread().get() : py::object(py::none());
}

std::unique_ptr<ThreadHandle> KitThreadStarter::start(const std::string& name, std::function<void()> body) {
    if (!interpreter_alive()) return start_std_thread(name, std::move(body));
    auto latch = std::make_shared<Event>();
    auto shared_body = std::make_shared<std::function<void()>>(std::move(body));
    return with_gil([&]() -> std::unique_ptr<ThreadHandle> {
        // Thread.start() waits for the new thread with the GIL released. If the interpreter begins to
        // finalize meanwhile, CPython ends this thread when it takes the GIL back, so no reference
        // held across that call may be released on the way out: the thread and its bound start
        // method are owned references (leaked then), and the call is a plain call_python.
        OwnedRef thread;
        OwnedRef start_method;
        {
            py::cpp_function target([shared_body, latch]() {
                // Plain calls rather than a scoped guard: a thread that would take the GIL back in a
                // finalizing interpreter is parked by retake_gil.
                PyThreadState* state = PyEval_SaveThread();
                std::exception_ptr interrupt;
                try {
                    (*shared_body)();
                } catch (abi::__forced_unwind&) {
                    latch->set();
                    throw;
                } catch (const ForeignError& e) {
                    if (e.is_interrupt()) interrupt = std::current_exception();
                } catch (...) {  // start_thread's wrapper has logged any other error that ended the body
                }
                latch->set();
                retake_gil(state);
                // A host interrupt (KeyboardInterrupt, SystemExit) that ended the body leaves the
                // thread uncaught, through threading.excepthook.
                if (interrupt) std::rethrow_exception(interrupt);
            });
            py::object made = call_python_with(module_attr("threading", "Thread"), py::tuple(),
                                               py::dict(py::arg("name") = name, py::arg("target") = target,
                                                        py::arg("daemon") = true));
            start_method = OwnedRef(attr_of(made, "start"));
            thread = OwnedRef(std::move(made));
        }
        call_python(start_method.get());  // returns once the thread runs
        auto& threads = kit_threads();
        threads.erase(std::remove_if(threads.begin(), threads.end(),
                                     [](const KitThread& t) {
                                         return t.latch->is_set() && !from_python<bool>(call_method(t.thread.get(), "is_alive"));
                                     }),
                      threads.end());
        threads.push_back(KitThread{latch, thread});
        return std::make_unique<KitThreadHandle>(name, latch, thread);
    });
}

void join_finished_kit_threads(double timeout_s) {
    const auto threads = kit_threads();
    for (const auto& t : threads)
        if (t.latch->is_set()) call_method(t.thread.get(), "join", timeout_s);
}

}  // namespace zavo::pyglue
