#include "common/thread_glue.hpp"

#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <vector>

namespace zavo::pyglue {

namespace {

struct KitThread {
    std::shared_ptr<Event> latch;
    OwnedRef thread;
    unsigned long ident = 0;  // threading ident (the pthread id)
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

std::unique_ptr<ThreadHandle> KitThreadStarter::start(const std::string& name, std::function<void()> body) {
    if (!interpreter_alive()) return start_std_thread(name, std::move(body));
    auto latch = std::make_shared<Event>();
    auto shared_body = std::make_shared<std::function<void()>>(std::move(body));
    return with_gil([&]() -> std::unique_ptr<ThreadHandle> {
        py::cpp_function target([shared_body, latch]() {
            // Plain calls rather than a scoped guard: if the interpreter is finalizing, taking the GIL
            // back ends this thread with a forced unwind, which must not cross a destructor.
            PyThreadState* state = PyEval_SaveThread();
            try {
                (*shared_body)();
            } catch (abi::__forced_unwind&) {
                latch->set();
                throw;
            } catch (...) {
            }
            latch->set();
            PyEval_RestoreThread(state);
        });
        py::object thread = py::module_::import("threading").attr("Thread")(
            py::arg("name") = name, py::arg("target") = target, py::arg("daemon") = true);
        thread.attr("start")();  // returns once the thread runs, with its ident set
        OwnedRef ref(thread);
        auto& threads = kit_threads();
        threads.erase(std::remove_if(threads.begin(), threads.end(),
                                     [](const KitThread& t) {
                                         return t.latch->is_set() && !t.thread.get().attr("is_alive")().cast<bool>();
                                     }),
                      threads.end());
        threads.push_back(KitThread{latch, ref, thread.attr("ident").cast<unsigned long>()});
        if (on_start) on_start(ref);
        return std::make_unique<KitThreadHandle>(name, latch, ref);
    });
}

py::object kit_thread_object(unsigned long ident) {
    if (ident == 0) return py::none();
    // The registry that counts is the one of the module that installed the starter.
    return py::module_::import("zavo_camera_sdk._native").attr("_kit_thread_object")(ident);
}

py::object find_started_kit_thread(unsigned long ident) {
    if (ident == 0) return py::none();
    const auto& threads = kit_threads();
    for (auto it = threads.rbegin(); it != threads.rend(); ++it)  // idents are reused: newest first
        if (it->ident == ident && it->thread.get().attr("is_alive")().cast<bool>()) return it->thread.get();
    return py::none();
}

void join_finished_kit_threads(double timeout_s) {
    const auto threads = kit_threads();
    for (const auto& t : threads)
        if (t.latch->is_set()) t.thread.get().attr("join")(timeout_s);
}

}  // namespace zavo::pyglue
