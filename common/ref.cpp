// The parts of tv/ref.h that are not inline: watch_for_exit(), which registers the
// atexit callback that sets `exit_begun`, and may_touch_objects_at_exit(), what
// may_touch_objects() asks once the exit has begun (tv/ref.h explains why).
#include "tv/ref.h"
#include "tv/versions.h"

namespace tv {

namespace {

PyObject *note_exit(PyObject *, PyObject *) {
    exit_begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"note_exit", note_exit, METH_NOARGS, nullptr};

bool watching = false;

}  // namespace

void watch_for_exit() {
    if (watching) return;
    Ref atexit = own(PyImport_ImportModule("atexit"));
    Ref callback = own(PyCFunction_New(&note_exit_def, nullptr));
    Ref registered = own(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    watching = true;
}

bool may_touch_objects_at_exit() noexcept { return !interpreter_finalising() || this_thread_holds_gil(); }

}  // namespace tv
