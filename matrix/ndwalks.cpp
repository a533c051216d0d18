// Reading the arrays that Python code can reach while a walk goes over them (see
// ndwalks.h).
#include "ndwalks.h"

#include "ndexpr.h"

#include <cfloat>
#include <cmath>

namespace ndexpr {

// ---- raw access -----------------------------------------------------------------------

RawSlots::View RawSlots::view(PyArrayObject *a, bool as_row) noexcept {
    // For a 1-D array only the stride of the axis it lies along is set; the other stride stays
    // zero, so at() gives the same slot whatever index that axis is given.
    Extent2 e = extent2(a, as_row);
    View v;
    v.base = static_cast<char *>(PyArray_DATA(a));
    v.d0 = e.d0;
    v.d1 = e.d1;
    if (PyArray_NDIM(a) == 2) {
        v.s0 = PyArray_STRIDE(a, 0);
        v.s1 = PyArray_STRIDE(a, 1);
    } else if (as_row) {
        v.s1 = PyArray_STRIDE(a, 0);
    } else {
        v.s0 = PyArray_STRIDE(a, 0);
    }
    return v;
}

// ---- the elements that run no Python code -------------------------------------------

namespace {

// The core's Var type once record_core_var has found it; it is empty before that, and inert() then
// never matches on it.
tv::Held var_type;

// Whether every slot of an object array passes `test`, read where they are: nothing
// here allocates, so nothing can change the array meanwhile.  The last axis is the
// inner loop; the others advance like an odometer.
template <class Test> bool every_slot(PyArrayObject *a, Test &&test) {
    const int nd = PyArray_NDIM(a);
    const npy_intp *dims = PyArray_DIMS(a);
    const npy_intp *strides = PyArray_STRIDES(a);
    // Any zero extent means the array has no slots, so the test holds for every slot vacuously;
    // without this, the loop below would read element 0 of an empty buffer.
    for (int d = 0; d < nd; ++d)
        if (dims[d] == 0) return true;
    // A 0-d array is one slot: inner is 1 and step 0, and since d starts at -2 the odometer below
    // is skipped and the walk ends after that slot.
    const npy_intp inner = nd > 0 ? dims[nd - 1] : 1, step = nd > 0 ? strides[nd - 1] : 0;
    // The current index along each outer axis; the last axis is covered by the inner loop instead.
    npy_intp at[NPY_MAXDIMS] = {};
    char *p = static_cast<char *>(PyArray_DATA(a));
    for (;;) {
        const char *q = p;
        for (npy_intp i = 0; i < inner; ++i, q += step) {
            PyObject *o;
            std::memcpy(&o, q, sizeof(o));
            if (!test(o ? o : Py_None)) return false;
        }
        // Example, shape (2, 3, 4): after the 4 inner slots axis 1 advances; when at[1] reaches 3,
        // p steps back 3 strides and axis 0 advances; when axis 0 wraps too, d falls below 0 and
        // every slot has been tested.
        int d = nd - 2;
        for (; d >= 0; --d) {
            p += strides[d];
            if (++at[d] < dims[d]) break;
            p -= strides[d] * dims[d];
            at[d] = 0;
        }
        if (d < 0) return true;
    }
}

// Exact float and bool are always numbers; an exact int counts only if it converts to a finite
// double.
bool number_scalar(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type || t == &PyBool_Type) return true;
    if (t == &PyLong_Type) {
        // An int too large for a double, 10**400 say, makes PyLong_AsDouble raise OverflowError;
        // that error is cleared and the element is not a number.
        double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return std::isfinite(v);
    }
    // numpy's own scalar types are static types; a subclass may have arithmetic of its own.
    if (PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return false;
    // Complex scalars fall outside these three numpy kinds and are rejected.
    return PyArray_IsScalar(o, Bool) || PyArray_IsScalar(o, Integer) || PyArray_IsScalar(o, Floating);
}

}  // namespace

// If the name is not found, var_type keeps whatever it held before.
void record_core_var() {
    if (tv::Ref var = tv::global_or_null(n_Var)) var_type.set(std::move(var));
}

PyObject *core_var_type() noexcept { return var_type.get(); }

// Types are compared exactly, so an instance of a subclass of any of these types is not inert.
bool inert(PyObject *o) noexcept {
    PyObject *t = reinterpret_cast<PyObject *>(Py_TYPE(o));
    return t == tv::core::linexpr_type.get() || t == reinterpret_cast<PyObject *>(&PyFloat_Type) ||
           (t == var_type.get() && t != nullptr) || t == tv::core::quadexpr_type.get() ||
           t == reinterpret_cast<PyObject *>(&PyLong_Type) || t == reinterpret_cast<PyObject *>(&PyBool_Type) ||
           o == Py_None;
}

bool inert_elements(PyArrayObject *a) noexcept {
    // An array of any other dtype holds plain numbers and no objects, so it is inert as a whole.
    if (PyArray_TYPE(a) != NPY_OBJECT) return true;
    return every_slot(a, [](PyObject *o) { return inert(o); });
}

bool number_elements(PyArrayObject *a) {
    // Unlike inert_elements, a non-object array yields false here.
    if (PyArray_TYPE(a) != NPY_OBJECT) return false;
    return every_slot(a, number_scalar);
}

// ---- snapshots ------------------------------------------------------------------------

// Nothing between the first read and the last runs Python code: taking a reference and
// storing it into reserved room allocate nothing from the interpreter.
Snapshot Snapshot::of(PyArrayObject *a) {
    // of() always gives a single column; rows_ is set from the count taken.
    Snapshot s;
    s.cols_ = 1;
    s.shape_.assign(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a));
    // An empty array keeps its shape and has rows_ 0; no iterator is built for it.
    if (PyArray_SIZE(a) == 0) return s;
    // Room is reserved first, so the pass below stores the references without growing the vector.
    s.items_.reserve(static_cast<size_t>(PyArray_SIZE(a)));
    Iter it(new_c_order_iter(a));
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        char *p = data[0];
        for (npy_intp n = count; n > 0; --n, p += stride[0]) s.items_.push_back(tv::borrow(RawSlots::get(p)));
    });
    s.rows_ = static_cast<npy_intp>(s.items_.size());
    return s;
}

// There is no early exit for an empty array, and shape_ stays empty, so shape() gives () for this
// snapshot.
Snapshot Snapshot::matrix(PyArrayObject *a, bool as_row) {
    RawSlots::View v = RawSlots::view(a, as_row);
    Snapshot s;
    s.rows_ = v.d0;
    s.cols_ = v.d1;
    s.items_.reserve(static_cast<size_t>(v.d0) * static_cast<size_t>(v.d1));
    for (npy_intp i = 0; i < v.d0; ++i)
        for (npy_intp j = 0; j < v.d1; ++j) s.items_.push_back(tv::borrow(RawSlots::get(v.at(i, j))));
    return s;
}

Snapshot Snapshot::steps(Iter &it, int held, std::vector<char *> *fresh) {
    const int nop = NpyIter_GetNOp(it.get());
    // A held count out of range means all operands; for example, held -1 with 3 operands becomes
    // 3.
    if (held < 0 || held > nop) held = nop;
    Snapshot s;
    s.cols_ = held;
    const npy_intp size = NpyIter_GetIterSize(it.get());
    s.items_.reserve(static_cast<size_t>(size) * static_cast<size_t>(held));
    // Each step contributes nop - held output pointers to fresh.
    if (fresh != nullptr) fresh->reserve(static_cast<size_t>(size) * static_cast<size_t>(nop - held));
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        for (npy_intp k = 0; k < count; ++k) {
            // At each step the held operands' elements come first, in operand order, and then the
            // pointers of the remaining operands.
            for (int j = 0; j < held; ++j) s.items_.push_back(tv::borrow(RawSlots::get(data[j] + k * stride[j])));
            if (fresh != nullptr)
                for (int j = held; j < nop; ++j) fresh->push_back(data[j] + k * stride[j]);
        }
    });
    // With held 0 there are no rows, but the iterator has still run and fresh is still filled.
    s.rows_ = held > 0 ? static_cast<npy_intp>(s.items_.size()) / held : 0;
    return s;
}

tv::Ref Snapshot::shape() const {
    tv::Ref t = tv::own(PyTuple_New(static_cast<Py_ssize_t>(shape_.size())));
    for (size_t d = 0; d < shape_.size(); ++d)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(d), tv::own(PyLong_FromSsize_t(shape_[d])).release());
    return t;
}

tv::Refs Snapshot::items(PyArrayObject *a) { return of(a).take(); }

tv::Ref Snapshot::list(PyArrayObject *a) {
    tv::Refs items = of(a).take();
    tv::Ref list = tv::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

// Element [0, ..., 0] is found at the data pointer whatever the strides.
tv::Ref Snapshot::first(PyArrayObject *a) { return tv::borrow(RawSlots::get(static_cast<char *>(PyArray_DATA(a)))); }

tv::Ref Snapshot::copy(PyObject *o) {
    // Sets up numpy's C API before any array check is made.
    numpy_api();
    if (!is_object_array(o)) return tv::borrow(o);
    return tv::own(PyArray_NewCopy(reinterpret_cast<PyArrayObject *>(o), NPY_KEEPORDER));
}

tv::Ref Snapshot::layout_copy(PyObject *o) {
    numpy_api();
    if (!PyArray_Check(o)) return tv::borrow(o);
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    int nd = PyArray_NDIM(a);
    std::vector<npy_intp> dims(PyArray_DIMS(a), PyArray_DIMS(a) + nd);
    std::vector<npy_intp> once(dims);
    bool repeats = false;
    for (int d = 0; d < nd; ++d) {
        // A zero stride over an extent above 1 repeats one element. Example: shape (3, 4) with
        // strides (0, 8) gives once = (1, 4).
        if (PyArray_STRIDE(a, d) == 0 && dims[d] > 1) {
            once[d] = 1;
            repeats = true;
        }
    }
    if (!repeats) {
        tv::Ref copy = tv::own(PyArray_NewCopy(a, NPY_KEEPORDER));
        // The copy is writeable by default, so a read-only source stays read-only through its
        // copy.
        if (!PyArray_ISWRITEABLE(a)) PyArray_CLEARFLAGS(arr(copy), NPY_ARRAY_WRITEABLE);
        return copy;
    }
    // One element of each repeated axis is copied; the copy is then seen with those axes
    // repeated again.  Nothing here runs Python code before the copy is made.
    PyArray_Descr *d = PyArray_DESCR(a);
    // PyArray_NewFromDescr steals a reference to the descriptor, hence the increment.
    Py_INCREF(d);
    // This view holds one element of each repeated axis and shares a's memory; setting o as its
    // base keeps that memory alive.
    tv::Ref single = tv::own(
        PyArray_NewFromDescr(&PyArray_Type, d, nd, once.data(), PyArray_STRIDES(a), PyArray_DATA(a), 0, nullptr));
    // PyArray_SetBaseObject steals its argument, so o is incremented first.
    Py_INCREF(o);
    tv::check_status(PyArray_SetBaseObject(arr(single), o));
    tv::Ref copy = tv::own(PyArray_NewCopy(arr(single), NPY_KEEPORDER));
    // Continuing the example, the copy of shape (1, 4) has strides (32, 8), which become (0, 8):
    // axis 0 repeats again over the private data.
    std::vector<npy_intp> strides(PyArray_STRIDES(arr(copy)), PyArray_STRIDES(arr(copy)) + nd);
    for (int k = 0; k < nd; ++k)
        if (once[k] != dims[k]) strides[k] = 0;
    d = PyArray_DESCR(arr(copy));
    Py_INCREF(d);
    tv::Ref out = tv::own(PyArray_NewFromDescr(Py_TYPE(o), d, nd, dims.data(), strides.data(), PyArray_DATA(arr(copy)),
                                               NPY_ARRAY_ALIGNED, o));
    // The compact copy becomes the base of the result, and the result owns it through that link.
    tv::check_status(PyArray_SetBaseObject(arr(out), copy.release()));
    // Recomputes the contiguity flags for the zero strides. Writeability is then granted only if a
    // itself had it.
    PyArray_UpdateFlags(arr(out), NPY_ARRAY_UPDATE_ALL);
    if (PyArray_ISWRITEABLE(a)) PyArray_ENABLEFLAGS(arr(out), NPY_ARRAY_WRITEABLE);
    return out;
}

tv::Ref Snapshot::broadcast(PyObject *o, PyObject *shape) {
    tv::Ref own = layout_copy(o);
    // broadcast_to is given the private copy, so the Python code it runs never sees o's buffer.
    return tv::call(np_broadcast_to.get(), {own, shape});
}

Snapshot::Numbers::Numbers(PyObject *a, bool as_row) {
    // PyArray_FromAny steals this descriptor. ENSURECOPY makes the result private even when a is
    // already C-ordered float64, and FORCECAST allows any cast.
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    copy_ = tv::own(PyArray_FromAny(
        a, f64, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST, nullptr));
    // Another number of dimensions leaves no elements to read: the caller asks ndim().
    if (ndim() == 1 || ndim() == 2) v_ = RawSlots::view(arr(copy_), as_row);
}

// ---- numpy's object arithmetic ----------------------------------------------------------

NumpyOperands::NumpyOperands(std::initializer_list<PyObject *> operands, Use use) {
    numpy_api();
    bool quiet = true;
    // Checking stops at the first operand that is not quiet; an array counts only if it is an
    // exact ndarray whose elements are all inert.
    for (PyObject *o : operands) {
        if (PyArray_Check(o))
            quiet = PyArray_CheckExact(o) && inert_elements(reinterpret_cast<PyArrayObject *>(o));
        else
            quiet = inert(o);
        if (!quiet) break;
    }
    // The InPlace scope pauses automatic collection for as long as this object holds it.
    if (quiet) quiet_ = tv::OwnedPtr<InPlace>::make();
    operands_.reserve(operands.size());
    for (PyObject *o : operands) {
        // Quiet operands are only referenced. Otherwise a product copies object arrays, and
        // elementwise use takes layout copies of every array.
        operands_.push_back(quiet ? tv::borrow(o) : use == Use::Product ? Snapshot::copy(o) : Snapshot::layout_copy(o));
    }
}

}  // namespace ndexpr
