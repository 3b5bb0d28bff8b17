#include "common/gil.hpp"

#include <mutex>
#include <vector>

#include "common/glue.hpp"

namespace zavo::pyglue {

namespace {

// References dropped on threads without the GIL, released by the main thread.
struct PendingDrops {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    bool scheduled = false;
};

PendingDrops& pending() {
    static auto* drops = new PendingDrops();  // never destroyed: used up to the very end
    return *drops;
}

int release_pending(void*) {
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(pending().mutex);
        objects.swap(pending().objects);
        pending().scheduled = false;
    }
    for (PyObject* obj : objects) Py_DECREF(obj);
    return 0;
}

}  // namespace

bool holds_gil() noexcept { return interpreter_alive() && PyGILState_Check() != 0; }

void drop_ref(PyObject* obj) noexcept {
    if (!obj || !interpreter_alive()) return;  // no interpreter to give it back to: leaked
    if (PyGILState_Check()) {
        Py_DECREF(obj);
        return;
    }
    bool schedule = false;
    {
        std::lock_guard lock(pending().mutex);
        pending().objects.push_back(obj);
        schedule = !pending().scheduled;
        pending().scheduled = true;
    }
    // A full pending-call queue leaves the object listed; the next drop schedules again.
    if (schedule && Py_AddPendingCall(&release_pending, nullptr) != 0) {
        std::lock_guard lock(pending().mutex);
        pending().scheduled = false;
    }
}

}  // namespace zavo::pyglue
