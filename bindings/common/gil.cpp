#include "common/gil.hpp"

#include <pthread.h>
#include <setjmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/glue.hpp"

// glibc's cancellation-buffer calls, declared by pthread.h for C only (C++ gets the class form).
extern "C" {
void __pthread_register_cancel(__pthread_unwind_buf_t* buf);
void __pthread_unregister_cancel(__pthread_unwind_buf_t* buf);
}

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

// The thread that finalizes the interpreter (the process's main thread) is never ended by it.
bool may_be_parked() noexcept { return !interpreter_alive() && ::syscall(SYS_gettid) != ::getpid(); }

}  // namespace

void park_for_exit() noexcept {
    for (;;) ::pause();
}

// The one parking frame. Every call that may block on the GIL or run Python code (which may
// release and retake it) runs inside it, with a glibc cancellation buffer registered: when CPython
// ends the thread inside the call (pthread_exit while the interpreter finalizes), glibc's unwind
// stops at this frame and returns to the setjmp point, and the thread is parked. No C++ handler
// takes part, so nothing is destroyed on the way and a handler being run further up is left alone.
//
// Invariants:
// - Every way out leaves the thread's cancellation state as it found it: the buffer is
//   unregistered on the normal return and before an exception leaves (a buffer left registered
//   points into a dead frame, and glibc would jump there when the thread ends).
// - Between CPython's thread end and this frame lie only CPython's C frames and frames that own
//   nothing that must be released (no py::object, no C++ object with a destructor that matters,
//   no catch (...) that swallows): glibc stops the unwind at the first frame at or above this one,
//   and the frames below it are unwound by the C++ runtime on the way.
// - Parking frames nest: each registers its own buffer and restores the one it found.
namespace detail_gil {
__attribute__((noinline)) void run_parking(void (*fn)(void*), void* arg) {
    std::exception_ptr error;
    __pthread_unwind_buf_t ended;
    if (__sigsetjmp(reinterpret_cast<struct __jmp_buf_tag*>(ended.__cancel_jmp_buf), 0)) park_for_exit();
    __pthread_register_cancel(&ended);
    try {
        fn(arg);
    } catch (...) {
        error = std::current_exception();
    }
    __pthread_unregister_cancel(&ended);
    if (error) std::rethrow_exception(error);
}
}  // namespace detail_gil

void retake_gil(PyThreadState* state) {
    if (may_be_parked()) park_for_exit();
    detail_gil::run_parking([](void* s) { PyEval_RestoreThread(static_cast<PyThreadState*>(s)); }, state);
}

PyGILState_STATE take_gil() {
    if (may_be_parked()) park_for_exit();
    PyGILState_STATE state{};
    detail_gil::run_parking([](void* out) { *static_cast<PyGILState_STATE*>(out) = PyGILState_Ensure(); }, &state);
    return state;
}

namespace detail_gil {
PyObject* call_parking(PyObject* fn, PyObject* args, PyObject* kwargs) {
    struct Call {
        PyObject *fn, *args, *kwargs, *result;
    } call{fn, args, kwargs, nullptr};
    run_parking([](void* c) {
        auto* self = static_cast<Call*>(c);
        self->result = PyObject_Call(self->fn, self->args, self->kwargs);
    }, &call);
    return call.result;
}
}  // namespace detail_gil

py::object attr_of(py::handle obj, const char* name) {
    PyObject* value = nullptr;
    parking([&] { value = PyObject_GetAttrString(obj.ptr(), name); });
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object attr_of(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = nullptr;
    parking([&] { value = PyObject_GetAttrString(obj.ptr(), name); });
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

bool truth_of(py::handle obj) {
    int truth = -1;
    parking([&] { truth = PyObject_IsTrue(obj.ptr()); });
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

std::string str_of(py::handle obj) {
    return parking([&]() -> std::string { return py::str(obj).cast<std::string>(); });
}

std::string repr_of(py::handle obj) {
    return parking([&]() -> std::string { return py::repr(obj).cast<std::string>(); });
}

void set_attr(py::handle obj, const char* name, py::handle value) {
    int status = 0;
    parking([&] { status = PyObject_SetAttrString(obj.ptr(), name, value.ptr()); });
    if (status != 0) throw py::error_already_set();
}

py::object item_of(py::handle obj, Py_ssize_t index) {
    PyObject* item = nullptr;
    parking([&] {
        PyObject* key = PyLong_FromSsize_t(index);
        item = key ? PyObject_GetItem(obj.ptr(), key) : nullptr;
        Py_XDECREF(key);
    });
    if (!item) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

bool has_attr(py::handle obj, const char* name) {
    return parking([&] { return PyObject_HasAttrString(obj.ptr(), name) == 1; });
}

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
