#pragma once
// Kit threads as daemon threading.Thread objects whose body runs C++ with the GIL released.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

#include "common/glue.hpp"
#include "zavo/common/thread.hpp"

namespace zavo::pyglue {

namespace py = pybind11;

// A handle of a kit thread (a daemon threading.Thread running C++) that also knows its Python
// thread object.
class KitThreadHandle final : public ThreadHandle {
public:
    KitThreadHandle(std::string name, std::shared_ptr<Event> latch, OwnedRef thread);
    bool join(std::chrono::nanoseconds timeout) override;  // releases the GIL when the caller holds it
    bool is_alive() const override { return !latch_->is_set(); }
    const std::string& name() const override { return name_; }
    const OwnedRef& thread() const { return thread_; }
    // Waits (GIL held; threading releases it) up to timeout_s until the Python thread has ended too.
    void join_python_thread(double timeout_s) const;

private:
    std::string name_;
    std::shared_ptr<Event> latch_;
    OwnedRef thread_;
};

// The process's thread starter: each kit thread is a daemon threading.Thread whose body releases
// the GIL at once and runs C++.
class KitThreadStarter final : public ThreadStarter {
public:
    std::unique_ptr<ThreadHandle> start(const std::string& name, std::function<void()> body) override;
};

// The Python thread object of a kit thread (a handle from the process's starter), or None for no
// handle or a plain std::thread. GIL held.
py::object python_thread(const std::shared_ptr<const ThreadHandle>& handle);

// Joins (GIL held) the Python side of every kit thread whose C++ body has returned, so none is
// still on its way back into the interpreter when finalization begins.
void join_finished_kit_threads(double timeout_s);

}  // namespace zavo::pyglue
