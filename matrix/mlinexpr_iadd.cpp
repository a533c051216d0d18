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
// A number added to every element's constant.
class ScalarAdd final : public PreparedIadd {
public:
    ScalarAdd(PyObject *self, PyObject *other) {
        value_ = tv::as_double(other);
        tv::Ref zero = tv::real(0.0);
        skip_ = tv::check_status(PyObject_RichCompareBool(other, zero.get(), Py_EQ)) != 0;
        if (skip_) return;
        learr_ = as_array(learr_of(self).get());
        PyArrayObject *ops[1] = {arr(learr_)};
        npy_uint32 op_flags[1] = {NPY_ITER_READWRITE};
        it_ = tv::OwnedPtr<Iter>::make(1, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                                       op_flags, nullptr);
        if (NpyIter_GetIterSize(it_->get()) != 0) require_object_dtype(it_->operand(0));
    }
    void run() override {
        if (skip_) return;
        double value = value_;
        it_->run([&](char **data, npy_intp *strides, npy_intp count) {
            char *p = data[0];
            for (npy_intp i = 0; i < count; ++i, p += strides[0]) {
                TVLinExprObject *le = tv::core::as_linexpr(slot_get(p));
                le->constant = value + le->constant;
            }
        });
    }

private:
    double value_ = 0.0;
    bool skip_ = false;
    tv::Ref learr_;
    tv::OwnedPtr<Iter> it_;
};

// A numeric array, read as float64, added to the constants.
class NdarrayAdd final : public PreparedIadd {
public:
    NdarrayAdd(PyObject *self, PyObject *other) {
        learr_ = as_array(learr_of(self).get());
        other_ = as_array(other);
        tv::Ref obj = object_descr();
        tv::Ref f64 = float64_descr();
        PyArrayObject *ops[2] = {arr(learr_), arr(other_)};
        npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY | NPY_ITER_COPY};
        PyArray_Descr *dtypes[2] = {descr(obj), descr(f64)};
        it_ = tv::OwnedPtr<Iter>::make(
            2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK, op_flags,
            dtypes);
    }
    void run() override {
        it_->run([&](char **data, npy_intp *strides, npy_intp count) {
            char *pl = data[0], *pr = data[1];
            for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1]) {
                TVLinExprObject *le = tv::core::as_linexpr(slot_get(pl));
                double v;
                std::memcpy(&v, pr, sizeof(v));
                le->constant += v;
            }
        });
    }

private:
    tv::Ref learr_, other_;
    tv::OwnedPtr<Iter> it_;
};

// A full expression added element by element.  The pairs of receiver and operand
// elements are taken out first (the snapshot below allocates, and item assignment
// clears its selection before `run`, both of which may run a finaliser that
// reallocates either array), and every element is checked before the first write.
class MLinExprAdd final : public PreparedIadd {
public:
    MLinExprAdd(PyObject *self, PyObject *other) {
        tv::Ref learr = as_array(learr_of(self).get());
        tv::Ref operand = as_array(learr_of(other).get());
        tv::Ref obj = object_descr();
        PyArrayObject *ops[2] = {arr(learr), arr(operand)};
        npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST,
                                  NPY_ITER_READWRITE | NPY_ITER_UPDATEIFCOPY};
        PyArray_Descr *dtypes[2] = {descr(obj), descr(obj)};
        Iter it(
            2, ops,
            NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_REDUCE_OK | NPY_ITER_ZEROSIZE_OK,
            op_flags, dtypes);
        pairs_ = held_pairs(it);
        for (auto &[target, source] : pairs_) {
            tv::core::as_linexpr(target.get());
            tv::core::as_linexpr(source.get());
        }
        snapshot_shared();
    }
    // The copies are released here, not by the map's destructor, which is noexcept.
    ~MLinExprAdd() noexcept(false) {
        for (auto &entry : old_values_) tv::Ref gone = std::move(entry.second);
    }

    void run() override {
        for (auto &[lo, source] : pairs_) {
            PyObject *r = source.get();
            if (!old_values_.empty()) {
                auto found = old_values_.find(r);
                if (found != old_values_.end()) r = found->second.get();
            }
            tv::Ref ro = tv::borrow(r);
            TVLinExprObject *lhs = tv::core::as_linexpr(lo.get());
            TVLinExprObject *rhs = tv::core::as_linexpr(ro.get());
            if (rhs->cont_ref == Py_None) {
                PyObject *lc = list_of(lhs->coef_list), *lv = list_of(lhs->var_list);
                tv::Ref rc = tv::borrow(list_of(rhs->coef_list)), rv = tv::borrow(list_of(rhs->var_list));
                lhs->constant += rhs->constant;
                Py_ssize_t nc = PyList_GET_SIZE(lc), nv = PyList_GET_SIZE(lv);
                tv::check_status(PyList_SetSlice(lc, nc, nc, rc.get()));
                tv::check_status(PyList_SetSlice(lv, nv, nv, rv.get()));
                if (!TVExpr_ItemsUncollected(lc, nc) || !TVExpr_ItemsUncollected(lv, nv)) TVLinExpr_Track(lo.get());
            } else {
                tv::call_method(lo.get(), n_add, {ro});
            }
        }
    }

private:
    // Copies of the operand elements that are also receiver elements, taken before any
    // write, so that each position adds the operand's value as it was.
    void snapshot_shared() {
        if (pairs_.empty()) return;
        std::unordered_set<PyObject *> targets;
        targets.reserve(pairs_.size());
        for (auto &pair : pairs_) targets.insert(pair.first.get());
        for (auto &pair : pairs_) {
            PyObject *o = pair.second.get();
            if (targets.count(o) == 0 || old_values_.count(o) != 0) continue;
            old_values_.emplace(o, tv::call_method(o, n_copy));
        }
    }

    tv::OwnedVector<std::pair<tv::Ref, tv::Ref>> pairs_;
    // The pairs keep the original objects (the keys) alive.
    std::unordered_map<PyObject *, tv::Ref> old_values_;
};

}  // namespace

tv::OwnedPtr<PreparedIadd> prepare_iadd_full(PyObject *self, PyObject *other) {
    tv::Ref mlinexpr = mlinexpr_class();
    if (tv::isinstance(other, mlinexpr)) {
        tv::Ref operand = is_compact(other) ? to_full(other) : tv::borrow(other);
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get());
    }
    if (is_mvar(other)) {
        tv::Ref builder = tv::getattr(mlinexpr, n__from_mvar);
        tv::Ref operand = tv::call_kw(builder.get(), {other}, {{n_force_full, Py_True}});
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get());
    }
    if (tv::core::is_linexpr(other)) {
        tv::Ref operand = tv::call_method(mlinexpr, n__from_linexpr, {other});
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get());
    }
    if (is_var(other)) {
        tv::Ref operand = tv::call_method(mlinexpr, n__from_var, {other});
        return tv::OwnedPtr<MLinExprAdd>::make(self, operand.get());
    }
    numpy_api();
    if (PyArray_Check(other)) return tv::OwnedPtr<NdarrayAdd>::make(self, other);
    // A number is never sparse: testing it first spares the scipy import.
    if (tv::truthy(tv::call(tv::global(n__isscalar), {other}).get())) return tv::OwnedPtr<ScalarAdd>::make(self, other);
    if (is_sparse(other)) {
        check_user_sparse(other);  // scipy's densification writes through its indices
        tv::Ref dense = tv::call_method(other, n_toarray);
        return tv::OwnedPtr<NdarrayAdd>::make(self, dense.get());
    }
    return nullptr;
}

tv::Ref iadd_full(PyObject *self, PyObject *other) {
    tv::OwnedPtr<PreparedIadd> sum = prepare_iadd_full(self, other);
    if (!sum) return tv::borrow(Py_NotImplemented);
    sum->run();
    return tv::borrow(self);
}

tv::Ref iadd_full_scalar(PyObject *self, PyObject *other) {
    ScalarAdd(self, other).run();
    return tv::borrow(self);
}

tv::Ref iadd_full_ndarray(PyObject *self, PyObject *other) {
    NdarrayAdd(self, other).run();
    return tv::borrow(self);
}

tv::Ref iadd_full_mlinexpr(PyObject *self, PyObject *other) {
    MLinExprAdd(self, other).run();
    return tv::borrow(self);
}

}  // namespace ndexpr
