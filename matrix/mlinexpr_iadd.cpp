// In-place sums into a full-form MLinExpr: a number, a numeric array, or another full
// expression added element by element into the receiver's own LinExpr objects.
//
// Each sum is split in two steps.  Preparing it makes every check the sum can fail
// (number conversion, broadcasting, dtype casting: numpy raises them when the iterator
// is built) while nothing has changed yet; running it then writes the fields.  Item
// assignment relies on this to clear its selection only once the value is known to
// fit.
//
// The operand of an expression sum may share LinExpr objects with the receiver at other
// positions (e += e[::-1], e[1:] += e[:-1]): then the shared operand elements are copied
// before the first write, so that every position receives the operand's old value.  An
// operand element that is not a LinExpr is refused before any element changes.
#include "mlinexpr.h"

#include <unordered_map>
#include <unordered_set>

namespace ndexpr {
namespace {

// The arrays of a prepared sum: the receiver's element array and the operand's, read
// where they are while the sum runs (it only allocates).  A sum that runs at once
// reads the caller's arrays, under one walk from its preparation to the end of its
// run.  A sum that runs later (item assignment clears its selection in between, which
// may run Python code) reads private copies taken when it is prepared, which hold the
// receiver's own objects, so that the sum still reaches them.
class Arrays {
public:
    Arrays(PyObject *self, PyObject *other, IaddRun when) : learr(as_array(learr_of(self).get())) {
        if (other != nullptr) operand = tv::borrow(other);
        if (when == IaddRun::AtOnce) {
            at_once_ = tv::OwnedPtr<InPlace>::make();
        } else {
            learr = Snapshot::copy(learr.get());
            if (operand) operand = Snapshot::layout_copy(operand.get());
        }
    }
    // The walk that reads the arrays: the sum's own when it runs at once, otherwise one
    // for this step alone, held by `step`.
    InPlace &walk(tv::OwnedPtr<InPlace> &step) {
        if (at_once_) return *at_once_;
        step = tv::OwnedPtr<InPlace>::make();
        return *step;
    }
    tv::Ref learr, operand;

private:
    tv::OwnedPtr<InPlace> at_once_;
};

// A number added to every element's constant.
class ScalarAdd final : public PreparedIadd {
public:
    ScalarAdd(PyObject *self, PyObject *other, IaddRun when) {
        value_ = tv::as_double(other);
        tv::Ref zero = tv::real(0.0);
        skip_ = tv::check_status(PyObject_RichCompareBool(other, zero.get(), Py_EQ)) != 0;
        if (skip_) return;
        arrays_ = tv::OwnedPtr<Arrays>::make(self, nullptr, when);
        PyArrayObject *ops[1] = {arr(arrays_->learr)};
        npy_uint32 op_flags[1] = {NPY_ITER_READWRITE};
        it_ = tv::OwnedPtr<Iter>::make(1, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                                       op_flags, nullptr);
        if (NpyIter_GetIterSize(it_->get()) != 0) require_object_dtype(it_->operand(0));
    }
    void run() override {
        if (skip_) return;
        double value = value_;
        tv::OwnedPtr<InPlace> step;
        InPlace &walk = arrays_->walk(step);
        it_->run([&](char **data, npy_intp *strides, npy_intp count) {
            char *p = data[0];
            for (npy_intp i = 0; i < count; ++i, p += strides[0]) {
                TVLinExprObject *le = tv::core::as_linexpr(walk.item(p));
                le->constant = value + le->constant;
            }
        });
    }

private:
    double value_ = 0.0;
    bool skip_ = false;
    tv::OwnedPtr<Arrays> arrays_;
    tv::OwnedPtr<Iter> it_;
};

// A numeric array, read as float64, added to the constants.
class NdarrayAdd final : public PreparedIadd {
public:
    NdarrayAdd(PyObject *self, PyObject *other, IaddRun when) : arrays_(self, as_array(other).get(), when) {
        tv::Ref obj = object_descr();
        tv::Ref f64 = float64_descr();
        PyArrayObject *ops[2] = {arr(arrays_.learr), arr(arrays_.operand)};
        npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY | NPY_ITER_COPY};
        PyArray_Descr *dtypes[2] = {descr(obj), descr(f64)};
        it_ = tv::OwnedPtr<Iter>::make(
            2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK, op_flags,
            dtypes);
    }
    void run() override {
        tv::OwnedPtr<InPlace> step;
        InPlace &walk = arrays_.walk(step);
        it_->run([&](char **data, npy_intp *strides, npy_intp count) {
            char *pl = data[0], *pr = data[1];
            for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1]) {
                TVLinExprObject *le = tv::core::as_linexpr(walk.item(pl));
                double v;
                std::memcpy(&v, pr, sizeof(v));
                le->constant += v;
            }
        });
    }

private:
    Arrays arrays_;
    tv::OwnedPtr<Iter> it_;
};

// A full expression added element by element.  Every pair of receiver and operand
// elements is checked before the first write, and the operand elements that are also
// receiver elements are copied first, so that each position adds the operand's value
// as it was.
class MLinExprAdd final : public PreparedIadd {
public:
    MLinExprAdd(PyObject *self, PyObject *other, IaddRun when)
        : arrays_(self, as_array(learr_of(other).get()).get(), when) {
        tv::Ref obj = object_descr();
        PyArrayObject *ops[2] = {arr(arrays_.learr), arr(arrays_.operand)};
        npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST,
                                  NPY_ITER_READWRITE | NPY_ITER_UPDATEIFCOPY};
        PyArray_Descr *dtypes[2] = {descr(obj), descr(obj)};
        it_ = tv::OwnedPtr<Iter>::make(
            2, ops,
            NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_REDUCE_OK | NPY_ITER_ZEROSIZE_OK,
            op_flags, dtypes);
        std::unordered_set<PyObject *> targets;
        targets.reserve(static_cast<size_t>(NpyIter_GetIterSize(it_->get())));
        pairs([&](PyObject *target, PyObject *source) {
            tv::core::as_linexpr(target);
            tv::core::as_linexpr(source);
            targets.insert(target);
        });
        pairs([&](PyObject *, PyObject *source) {
            if (targets.count(source) != 0 && old_values_.count(source) == 0)
                old_values_.emplace(source, tv::call_method(source, n_copy));
        });
    }
    // The copies are released here, not by the map's destructor, which is noexcept.
    ~MLinExprAdd() noexcept(false) {
        for (auto &entry : old_values_) tv::Ref gone = std::move(entry.second);
    }

    void run() override {
        tv::OwnedPtr<InPlace> step;
        InPlace &walk = arrays_.walk(step);
        it_->run([&](char **data, npy_intp *strides, npy_intp count) {
            char *pl = data[0], *pr = data[1];
            for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1]) add(walk.item(pl), walk.item(pr));
        });
    }

private:
    // fn(target, source) for every pair, in the iterator's order; the iterator then
    // starts over.  The copies fn makes only allocate.
    template <class F> void pairs(F &&fn) {
        tv::OwnedPtr<InPlace> step;
        InPlace &walk = arrays_.walk(step);
        it_->each([&](char **data, npy_intp *strides, npy_intp count) {
            char *pl = data[0], *pr = data[1];
            for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1]) fn(walk.item(pl), walk.item(pr));
        });
        it_->reset();
    }

    void add(PyObject *lo, PyObject *r) {
        if (!old_values_.empty()) {
            auto found = old_values_.find(r);
            if (found != old_values_.end()) r = found->second.get();
        }
        tv::core::as_linexpr(lo);
        if (tv::core::as_linexpr(r)->cont_ref == Py_None)
            append_terms(lo, r);
        else
            tv::call_method(lo, n_add, {r});
    }

    Arrays arrays_;
    tv::OwnedPtr<Iter> it_;
    // The arrays keep the original objects (the keys) alive.
    std::unordered_map<PyObject *, tv::Ref> old_values_;
};

}  // namespace

void append_terms(PyObject *target, PyObject *source) {
    TVLinExprObject *into = tv::core::as_linexpr(target), *from = tv::core::as_linexpr(source);
    PyObject *tc = list_of(into->coef_list), *tl = list_of(into->var_list);
    PyObject *fc = list_of(from->coef_list), *fl = list_of(from->var_list);
    into->constant += from->constant;
    Py_ssize_t nc = PyList_GET_SIZE(tc), nv = PyList_GET_SIZE(tl);
    tv::check_status(PyList_SetSlice(tc, nc, nc, fc));
    tv::check_status(PyList_SetSlice(tl, nv, nv, fl));
    if (!TVExpr_ItemsUncollected(tc, nc) || !TVExpr_ItemsUncollected(tl, nv)) TVLinExpr_Track(target);
}

tv::OwnedPtr<PreparedIadd> prepare_iadd_full(PyObject *self, PyObject *other, IaddRun when) {
    tv::Ref mlinexpr = mlinexpr_class();
    if (tv::isinstance(other, mlinexpr)) {
        tv::Ref operand = is_compact(other) ? to_full(other) : tv::borrow(other);
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get(), when);
    }
    if (is_mvar(other)) {
        tv::Ref builder = tv::getattr(mlinexpr, n__from_mvar);
        tv::Ref operand = tv::call_kw(builder.get(), {other}, {{n_force_full, Py_True}});
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get(), when);
    }
    if (tv::core::is_linexpr(other)) {
        tv::Ref operand = tv::call_method(mlinexpr, n__from_linexpr, {other});
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get(), when);
    }
    if (is_var(other)) {
        tv::Ref operand = tv::call_method(mlinexpr, n__from_var, {other});
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get(), when);
    }
    numpy_api();
    if (PyArray_Check(other)) return tv::OwnedPtr<NdarrayAdd>::make(self, other, when);
    // A number is never sparse: testing it first spares the scipy import.
    if (tv::truthy(tv::call(tv::global(n__isscalar), {other}).get()))
        return tv::OwnedPtr<ScalarAdd>::make(self, other, when);
    if (is_sparse(other)) {
        tv::Ref dense = dense_of_sparse(other);  // scipy's densification writes through its indices
        return tv::OwnedPtr<NdarrayAdd>::make(self, dense.get(), when);
    }
    return nullptr;
}

tv::Ref iadd_full(PyObject *self, PyObject *other) {
    tv::OwnedPtr<PreparedIadd> sum = prepare_iadd_full(self, other, IaddRun::AtOnce);
    if (!sum) return tv::borrow(Py_NotImplemented);
    sum->run();
    return tv::borrow(self);
}

tv::Ref iadd_full_scalar(PyObject *self, PyObject *other) {
    ScalarAdd(self, other, IaddRun::AtOnce).run();
    return tv::borrow(self);
}

tv::Ref iadd_full_ndarray(PyObject *self, PyObject *other) {
    NdarrayAdd(self, other, IaddRun::AtOnce).run();
    return tv::borrow(self);
}

tv::Ref iadd_full_mlinexpr(PyObject *self, PyObject *other) {
    MLinExprAdd(self, other, IaddRun::AtOnce).run();
    return tv::borrow(self);
}

}  // namespace ndexpr
