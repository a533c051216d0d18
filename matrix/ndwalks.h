// Reading the arrays that Python code can reach while a walk goes over them: the
// operands, and the receivers' own element and variable arrays.
//
// Python code can change such an array under a walk: assigning to it rebinds its slots,
// and resize with refcheck=False reallocates its buffer, so that a pointer into it, or
// extents read before, no longer describe it.  It gets to run in two ways, and each
// way has its rule, kept by one type here:
//
//   Snapshot  element code runs between the walk's reads: an element's arithmetic or
//             conversion that may be Python code, numpy's own object arithmetic
//             included (it reads its operands in place).  The walk first takes the
//             array's extents and contents together, in one pass that runs no Python
//             code (held references, or a private float64 copy of numbers), and then
//             indexes only what it took.  A walk that writes into a receiver's array
//             after such code checks the array again, or writes new storage that is
//             swapped in at the end.  Python code that the walk itself calls (numpy's
//             broadcast_to, scipy's conversions) is element code too: from 3.12 the
//             collector, and with it any finaliser, runs inside it.  What such code
//             gets is a private copy (broadcast), or the walk reads the array only
//             after it returns.
//   InPlace   no element code runs, but the walk allocates.  Before 3.12 an allocation
//             may run the cyclic collector and with it any finaliser: the walk pauses
//             automatic collection for its life (tv::CollectorPause), so that nothing
//             runs, and reads the arrays where they are, without copies.  From 3.12
//             the collector runs only between bytecodes and the pause does nothing.
//             Releasing a reference can run a finaliser too: what the walk drops
//             without knowing it to be free of one is released once it stops reading
//             (release_later, put).  Nothing in the scope may run Python code once the
//             first slot or extent is read: the walk calls what Python code it needs
//             (conversions, attribute reads that may be properties) first, then opens
//             the scope and reads the extents it checks inside it.
//
// Which elements run no Python code: `inert` says it of one object (None, exact float,
// int and bool, and the core's Var, LinExpr and QuadExpr, whose arithmetic is the
// core's C code over the floats its constructors store as coefficients);
// `inert_elements` of every element of an array, in a type pass that reads the slots
// where they are and allocates nothing.  NumpyOperands applies it to numpy's object
// arithmetic: inert operands are handed on as they are, under a pause; others as
// private copies.
//
// The raw reads of an array's slots (RawSlots: slot contents, strided views) are
// visible only to these types.  Code filling a fresh result (a new array only its
// maker holds) stores into its slots with slot_put (ndarrays.h) and may read back what
// it stored.  Three other readers keep pointers into memory that Python code can
// reach; each is safe by the order it keeps:
//   Iter::run, each    (nditer.h) hand their callers each chunk's data pointers.  They
//                      are positions: the walks read object slots there through
//                      InPlace (item, put) or Snapshot::steps, and a float64 operand
//                      (numpy's cast copy, or the array itself where it needs no cast)
//                      by value inside an InPlace scope, where neither Python code nor
//                      a finaliser runs between the iterator's step and the read.
//   UserSparse         (usersparse.h) every reader of a user's sparse operand (its
//                      index and value arrays, a caller's own where they need no
//                      conversion): CheckedSparse (a user's operand, and every reader
//                      of an expression's own part, whose full form, value and
//                      products read what it took; the sparse kernel too),
//                      sparse_vector, coo_entries (the compact quadratic's terms), the
//                      compact quadratic's value, the scaling of a compact part's rows
//                      and the products of a row of few entries (sparserows.h).  It
//                      takes and
//                      converts every attribute first (the Python code runs there),
//                      then its view reads the extents, dtypes and buffers from the
//                      arrays it holds, with no Python code in between, and checks the
//                      structure whole (compressed_view, sound_view, coordinate_view),
//                      or, in compressed_arrays(), not at all: that view is for a reader
//                      that checks every entry it reads, the row product, which reads a
//                      receiver's part only at the rows a few entries name and checks
//                      each index pointer entry and index there.  A reader of several
//                      operands takes every one before it views any (the row product
//                      takes the row, then the part), and a reader that runs Python
//                      code after a view lets it go and views again; builds without
//                      NDEBUG end the process at a take while a view is alive.  So a
//                      walk takes its operand with its other Python code, before its
//                      scope opens, views it once the scope is open, and from the view
//                      to the last read runs no Python code (the reads are in the
//                      scope, or nothing is allocated after the view).  A pause
//                      allocates nothing once the module is set up (tv/versions.h),
//                      so opening the scope runs no finaliser either.
//                      Outside it: fromlist fills a fresh object array by memcpy,
//                      not slot_put (mvar.cpp), from a list, not an array, whose length
//                      it checks again at every step.
//   attrdirect's walk  (attrdirect.cpp: direct_codes, direct_fill_codes) reads a
//                      handle's element slots and the elements' index fields, on
//                      helper threads too, while the caller holds the GIL, runs no
//                      Python code and allocates no Python object: nothing can change
//                      them between its first read and its last, so it needs neither
//                      rule.
//
// Where the promise ends.  The rules above keep every walk safe against what Python
// code may safely do to an array under it: rebind its elements or attributes, reshape
// it, drop references, run finalisers.  numpy's resize(refcheck=False) of an array the
// package is reading is not among those: it breaks numpy's own precondition (that
// nothing else uses the memory).  The rules' copies, held references and views cover it
// where they happen to (`e *= M` of a compact expression views its part's values again
// after M's own multiplication of the constant, whatever that did to them), but nothing
// is added for it alone, and no cost is paid for it.
//
// Offered (all throw tv::PyErrSet with a Python error set on failure):
//   InPlace                       the scope of a walk that reads in place: item(slot),
//                                 matrix(a, as_row), put(slot, ref), release_later(ref),
//                                 reduce(src, dst, axes, fn)
//   Snapshot                      held elements: of(a), matrix(a, as_row),
//                                 steps(it, ...), items(a), list(a), first(a); private
//                                 arrays: copy(o), layout_copy(o), broadcast(o, shape);
//                                 Snapshot::Numbers
//   NumpyOperands                 the operands of one numpy object operation
//   inert(o), inert_elements(a), number_elements(a), core_var_type()
#ifndef TEVANOPY_NDWALKS_H
#define TEVANOPY_NDWALKS_H

#include "nditer.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace ndexpr {

// ---- raw access, for the reading types only -----------------------------------------

class RawSlots {
    friend class InPlace;
    friend class Snapshot;

    // The slot contents of an object array (a NULL slot reads as None), borrowed.
    static PyObject *get(const char *p) noexcept {
        PyObject *o;
        std::memcpy(&o, p, sizeof(o));
        return o ? o : Py_None;
    }

    // A 1-D or 2-D array as a strided 2-D view of its memory as it is now; a 1-D array
    // is one row (as_row) or one column.
    struct View {
        char *base = nullptr;
        npy_intp s0 = 0, s1 = 0, d0 = 0, d1 = 0;
        char *at(npy_intp i, npy_intp j) const noexcept { return base + i * s0 + j * s1; }
    };
    static View view(PyArrayObject *a, bool as_row) noexcept;
};

// ---- the elements that run no Python code -------------------------------------------

// None, exact float, int and bool, and the core's Var, LinExpr and QuadExpr: their
// arithmetic with one another, and their release, run no Python code.
bool inert(PyObject *o) noexcept;
// Whether every element of an array is inert (any array of another dtype holds numbers).
bool inert_elements(PyArrayObject *a) noexcept;
// Whether every element of an object array is a real number that converts to float64
// without Python code and whose product with the core's expressions is the product
// with that float64: exact float, int within the float range and bool, and numpy's
// boolean, integer and floating scalars.
bool number_elements(PyArrayObject *a);

// The core's Var type, as record_core_var (ndexpr.h) found it at set-up; nullptr
// before.
PyObject *core_var_type() noexcept;

// Whether o is exactly the core's Var, the only type the core takes as a term's variable.
inline bool is_core_var(PyObject *o) { return reinterpret_cast<PyObject *>(Py_TYPE(o)) == core_var_type(); }

// ---- rule two: reading in place while allocating ------------------------------------

class InPlace {
public:
    InPlace() = default;
    InPlace(const InPlace &) = delete;
    InPlace &operator=(const InPlace &) = delete;

    // The element in a slot of an object array (a NULL slot reads as None), borrowed
    // from the array.
    PyObject *item(const char *slot) const noexcept { return RawSlots::get(slot); }

    // A 1-D or 2-D object array as a matrix of its elements (a 1-D array is one row,
    // as_row, or one column), read where it is.
    class Matrix {
    public:
        npy_intp rows() const noexcept { return v_.d0; }
        npy_intp cols() const noexcept { return v_.d1; }
        PyObject *at(npy_intp i, npy_intp j) const noexcept { return RawSlots::get(v_.at(i, j)); }

    private:
        friend class InPlace;
        RawSlots::View v_;
    };
    Matrix matrix(PyArrayObject *a, bool as_row) const noexcept {
        Matrix m;
        m.v_ = RawSlots::view(a, as_row);
        return m;
    }

    // Stores a new reference into a slot; what the slot held is released at the end.
    void put(char *slot, PyObject *newref) {
        PyObject *old;
        std::memcpy(&old, slot, sizeof(old));
        std::memcpy(slot, &newref, sizeof(newref));
        if (old != nullptr) parked_.push_back(tv::Ref::steal(old));
    }
    // Releases `ref` at the end.
    void release_later(tv::Ref ref) { parked_.push_back(std::move(ref)); }

    // numpy's reducing iterator over [src, dst] with the flags the sum members use
    // ("refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"; readwrite
    // operands; object dtypes; op_axes [None, axes]; K order), calling fn(x, y) for
    // every input element x and the result cell y it sums into, in the iterator's
    // order (both borrowed).  fn runs no Python code.
    template <class F> void reduce(PyArrayObject *src, PyArrayObject *dst, std::vector<int> axes, F &&fn) {
        Iter it(new_reduce_iter(src, dst, axes));
        it.run([&](char **data, npy_intp *stride, npy_intp count) {
            char *px = data[0];
            char *py = data[1];
            npy_intp sx = stride[0], sy = stride[1];
            for (npy_intp n = count; n > 0; --n, px += sx, py += sy) fn(item(px), item(py));
        });
    }

private:
    // Declared first, released last: once collection is back as the caller had it.
    tv::Refs parked_;
    tv::CollectorPause pause_;
};

// ---- rule one: snapshots --------------------------------------------------------------

class Snapshot {
public:
    Snapshot() = default;  // no elements

    // Every element of an object array in logical row-major order, whatever the
    // strides: rows() elements of one column, with the array's shape as it was
    // (shape()).
    static Snapshot of(PyArrayObject *a);
    // A 1-D or 2-D object array as a matrix; a 1-D array is one row (as_row) or one
    // column.
    static Snapshot matrix(PyArrayObject *a, bool as_row);
    // The elements that the first `held` operands of `it` (all of them for -1) hold at
    // each step, in its order: one row per step, one column per operand.  The data
    // pointers of the other operands, which must be fresh results, go into `fresh`
    // step by step.  Runs and closes the iterator.
    static Snapshot steps(Iter &it, int held = -1, std::vector<char *> *fresh = nullptr);

    npy_intp rows() const noexcept { return rows_; }
    npy_intp cols() const noexcept { return cols_; }
    // The shape of the array that of() took the elements from, as a tuple.
    tv::Ref shape() const;
    // Element [i, j], borrowed from the snapshot.
    PyObject *at(npy_intp i, npy_intp j = 0) const noexcept { return items_[static_cast<size_t>(i * cols_ + j)].get(); }
    // The held elements, row by row.
    tv::Refs take() { return std::move(items_); }

    // of(a).take(); the same as a new private list; element [0, ..., 0] of a non-empty
    // array, held.
    static tv::Refs items(PyArrayObject *a);
    static tv::Ref list(PyArrayObject *a);
    static tv::Ref first(PyArrayObject *a);

    // Private arrays that only the caller holds.  copy: an object array as a copy of its
    // own (same type, layout and elements), anything else as it is (numpy's matmul
    // casts other dtypes into a new object array before any element code runs).
    // layout_copy: any array as a copy of its own, of the same type, layout and
    // writeability, an axis it repeats (a zero stride) still repeated, so that numpy's
    // elementwise arithmetic visits the elements in the same order and lays the result
    // out as it would over the array itself (it casts a numeric operand into objects
    // one buffer at a time, between element code); anything else as it is.
    static tv::Ref copy(PyObject *o);
    static tv::Ref layout_copy(PyObject *o);
    // numpy's broadcast_to(o, shape) over layout_copy(o): broadcast_to is Python code,
    // which holds its view of the array it is given while it runs.
    static tv::Ref broadcast(PyObject *o, PyObject *shape);

    // A private C-ordered float64 copy of the numbers of an array (numpy's forced cast),
    // with its extents, read as a matrix when it has one or two dimensions (a 1-D array
    // is one row, as_row, or one column; any other has no elements to read).
    class Numbers {
    public:
        Numbers(PyObject *a, bool as_row);
        int ndim() const noexcept { return PyArray_NDIM(arr(copy_)); }
        // The numbers as a matrix, a small value for the loops to keep at hand.
        class Matrix {
        public:
            npy_intp rows() const noexcept { return v_.d0; }
            npy_intp cols() const noexcept { return v_.d1; }
            double at(npy_intp i, npy_intp j) const noexcept {
                double v;
                std::memcpy(&v, v_.at(i, j), sizeof(v));
                return v;
            }

        private:
            friend class Numbers;
            RawSlots::View v_;
        };
        Matrix matrix() const noexcept {
            Matrix m;
            m.v_ = v_;
            return m;
        }

    private:
        tv::Ref copy_;
        RawSlots::View v_;
    };

private:
    npy_intp rows_ = 0, cols_ = 0;
    tv::Refs items_;
    std::vector<npy_intp> shape_;
};

// ---- numpy's object arithmetic ----------------------------------------------------------

// The operands of one operation of numpy's object arithmetic: elementwise (`+`, `*`)
// or a matrix product.  numpy reads its array operands in place while the elements'
// arithmetic runs.  Where that arithmetic runs no Python code (every element of every
// operand is inert, a non-array operand too, and every array is a base-class ndarray)
// the operands are handed on as they are, collection paused until the operands go;
// otherwise as private copies: layout copies of every array for elementwise arithmetic,
// copies of the object arrays for a product.
class NumpyOperands {
public:
    enum class Use { Elementwise, Product };
    NumpyOperands(std::initializer_list<PyObject *> operands, Use use);
    NumpyOperands(const NumpyOperands &) = delete;
    NumpyOperands &operator=(const NumpyOperands &) = delete;
    PyObject *operator[](size_t i) const noexcept { return operands_[i].get(); }

private:
    tv::Refs operands_;
    tv::OwnedPtr<InPlace> quiet_;
};

}  // namespace ndexpr

#endif
