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

// Each call below that may block on the GIL runs with a glibc cancellation buffer registered: when
// CPython ends the thread inside it (pthread_exit while the interpreter finalizes), glibc's unwind
// stops at this frame and returns to the setjmp point, and the thread is parked. No C++ handler
// takes part, so nothing is destroyed on the way and a handler being run further up is left alone.
#define ZAVO_PARK_IF_ENDED_HERE(buf)                                                              \
    __pthread_unwind_buf_t buf;                                                                   \
    if (__sigsetjmp(reinterpret_cast<struct __jmp_buf_tag*>(buf.__cancel_jmp_buf), 0)) park_for_exit(); \
    __pthread_register_cancel(&buf)

__attribute__((noinline)) void retake_gil(PyThreadState* state) {
    if (may_be_parked()) park_for_exit();
    ZAVO_PARK_IF_ENDED_HERE(ended);
    PyEval_RestoreThread(state);
    __pthread_unregister_cancel(&ended);
}

__attribute__((noinline)) PyGILState_STATE take_gil() {
    if (may_be_parked()) park_for_exit();
    ZAVO_PARK_IF_ENDED_HERE(ended);
    const PyGILState_STATE state = PyGILState_Ensure();
    __pthread_unregister_cancel(&ended);
    return state;
}

namespace detail_gil {
__attribute__((noinline)) PyObject* call_parking(PyObject* fn, PyObject* args, PyObject* kwargs) {
    ZAVO_PARK_IF_ENDED_HERE(ended);
    PyObject* result = PyObject_Call(fn, args, kwargs);
    __pthread_unregister_cancel(&ended);
    return result;
}

__attribute__((noinline)) void run_parking(void (*fn)(void*), void* arg) {
    ZAVO_PARK_IF_ENDED_HERE(ended);
    fn(arg);
    __pthread_unregister_cancel(&ended);
}
}  // namespace detail_gil

#undef ZAVO_PARK_IF_ENDED_HERE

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
