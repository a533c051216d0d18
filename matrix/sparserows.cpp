/*
 * Answers products of a sparse operand that has few stored entries by reading that operand first
 * and taking only the positions its entries name from the long operand. take_compressed and
 * few_entries decide whether this route applies. named_entries or row_product then read the taken
 * arrays through views, entirely in C++. grouped_product builds the nonlinear kernel's cells from
 * the trees gathered by take_positions. RowProduct::matrix turns the collected sums into a CSR
 * matrix whose columns are renumbered by rank.
 */
#include "sparserows.h"

#include "ndwalks.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace ndexpr {

namespace {

// A new one-dimensional array of int32 (when every value fits) or int64 holding `values`.
template <class T> tv::Ref index_vector(const std::vector<T> &values, int64_t largest) {
    // Every value must be at most `largest` for the int32 choice to hold; matrix() passes the
    // ranks with 0 (they are int32 already) and the pointer with its last entry, its largest since
    // it never decreases.
    npy_intp n = static_cast<npy_intp>(values.size());
    bool narrow = largest <= std::numeric_limits<int32_t>::max();
    tv::Ref out = tv::own(PyArray_SimpleNew(1, &n, narrow ? NPY_INT32 : NPY_INT64));
    void *to = PyArray_DATA(arr(out));
    for (npy_intp k = 0; k < n; ++k) {
        if (narrow) {
            static_cast<int32_t *>(to)[k] = static_cast<int32_t>(values[k]);
        } else {
            static_cast<int64_t *>(to)[k] = static_cast<int64_t>(values[k]);
        }
    }
    return out;
}

// The value must be present in `sorted`, so the lower bound is its rank; for example, 7 in {2, 7,
// 9} gives 1.
int32_t rank_of(const std::vector<int64_t> &sorted, int64_t value) {
    return static_cast<int32_t>(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

}  // namespace

std::optional<UserSparse> take_compressed(PyObject *matrix, bool csr) {
    numpy_api();
    if (!has_format(matrix, csr ? "csr" : "csc")) return std::nullopt;
    return UserSparse::plain_compressed(matrix);
}

bool few_entries(const UserSparse &held, npy_intp major, npy_intp bound) {
    int64_t first, last;
    // With a bound of 1000, the route is taken only while at most 249 entries are stored.
    return held.pointer_ends(major, first, last) && first == 0 && last < bound / 4;
}

std::optional<NamedEntries> named_entries(const UserSparse &held, npy_intp major, npy_intp bound) {
    std::optional<Compressed> view = held.sound_view(major, bound);
    // A pointer that does not start at 0 is left for the kernel to refuse, so both routes give the
    // same error.
    if (!view || view->indptr.at(0) != 0) return std::nullopt;
    const Compressed &c = *view;
    NamedEntries e;
    npy_intp last = static_cast<npy_intp>(c.indptr.at(c.major));
    e.named.reserve(static_cast<size_t>(last));
    for (npy_intp k = 0; k < last; ++k) e.named.push_back(c.indices.at(k));
    // The distinct positions, ascending, are the map used to renumber the other operand's
    // elements.
    std::sort(e.named.begin(), e.named.end());
    e.named.erase(std::unique(e.named.begin(), e.named.end()), e.named.end());
    e.start.reserve(static_cast<size_t>(c.major) + 1);
    e.entries.reserve(static_cast<size_t>(last));
    e.start.push_back(0);
    std::vector<std::pair<int64_t, double>> major_entries;
    for (npy_intp p = 0; p < c.major; ++p) {
        major_entries.clear();
        for (int64_t k = c.indptr.at(p); k < c.indptr.at(p + 1); ++k)
            major_entries.emplace_back(c.indices.at(static_cast<npy_intp>(k)), c.data[k]);
        // A stable sort keeps duplicate positions in stored order, which is the order in which the
        // kernel adds their terms.
        std::stable_sort(major_entries.begin(), major_entries.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &entry : major_entries) e.entries.emplace_back(rank_of(e.named, entry.first), entry.second);
        e.start.push_back(e.entries.size());
    }
    return e;
}

tv::Ref grouped_product(const NamedEntries &e, PyObject *trees, bool left, PyObject *f_multiply, PyObject *f_sum) {
    numpy_api();
    PyArrayObject *t = object_array(trees, "tree array");
    bool flat = PyArray_NDIM(t) == 1;
    // sparse @ trees reads a one-dimensional tree array as a column, trees @ sparse as a
    // row; the contracted axis holds one tree per named position.
    Snapshot s = Snapshot::matrix(t, !left);
    npy_intp k = left ? s.rows() : s.cols();
    // A tree array whose contracted length differs from the count of named positions can only have
    // changed between the take and this read, so it is refused rather than indexed past its end.
    if (k != static_cast<npy_intp>(e.named.size())) tv::raise_value_error("the tree array changed while it was read");
    npy_intp majors = static_cast<npy_intp>(e.start.size()) - 1;
    npy_intp n = left ? majors : s.rows(), m = left ? s.cols() : majors;
    tv::Ref n_obj = tv::own(PyLong_FromSsize_t(n)), m_obj = tv::own(PyLong_FromSsize_t(m));
    // A one-dimensional tree array gives a one-dimensional result of the non-contracted length.
    tv::Ref shape = !flat ? tv::tuple({n_obj, m_obj}) : tv::tuple({left ? n_obj : m_obj});
    tv::Ref out = new_object_array(shape.get());
    char *base = static_cast<char *>(PyArray_DATA(arr(out)));
    for (npy_intp i = 0; i < n; ++i) {
        for (npy_intp j = 0; j < m; ++j) {
            size_t p = static_cast<size_t>(left ? i : j);
            // A major with no entries gives an empty list, so its cell is whatever f_sum makes of
            // [].
            tv::Ref terms = tv::own(PyList_New(static_cast<Py_ssize_t>(e.start[p + 1] - e.start[p])));
            for (size_t q = e.start[p]; q < e.start[p + 1]; ++q) {
                tv::Ref coef = tv::real(e.entries[q].second);
                npy_intp kk = e.entries[q].first;
                PyObject *tree = left ? s.at(kk, j) : s.at(i, kk);
                tv::Ref term =
                    left ? tv::call(f_multiply, {coef.get(), tree}) : tv::call(f_multiply, {tree, coef.get()});
                PyList_SET_ITEM(terms.get(), static_cast<Py_ssize_t>(q - e.start[p]), term.release());
            }
            tv::Ref cell = tv::call(f_sum, {terms});
            // Cells are written in row-major order, at i * m + j of the object array.
            slot_put(base + (i * m + j) * static_cast<npy_intp>(sizeof(PyObject *)), cell.release());
        }
    }
    return out;
}

tv::Ref take_positions(PyObject *array, const std::vector<int64_t> &positions, int axis) {
    numpy_api();
    std::vector<npy_intp> at(positions.begin(), positions.end());
    npy_intp n = static_cast<npy_intp>(at.size());
    tv::Ref index = tv::own(PyArray_SimpleNew(1, &n, NPY_INTP));
    // With no positions, the empty index is still passed, so the take returns an empty selection
    // along the axis; NPY_RAISE turns a position out of range into an error.
    if (n > 0) std::copy(at.begin(), at.end(), static_cast<npy_intp *>(PyArray_DATA(arr(index))));
    return tv::own(PyArray_TakeFrom(reinterpret_cast<PyArrayObject *>(array), index.get(), axis, nullptr, NPY_RAISE));
}

RowProduct row_product(const UserSparse &left_held, npy_intp major, const UserSparse &A, npy_intp rows, npy_intp cols) {
    const Compressed left = left_held.compressed_view(major, rows);
    // Only the rows the entries name are read, and each entry read is checked below.
    const UserSparse::View part = A.compressed_arrays();
    const IndexArray &indptr = part.indptr, &indices = part.indices;
    if (indptr.size != rows + 1) tv::raise_value_error("sparse matrix index pointer has the wrong length");
    const double *stored = part.data;

    // scipy's row product (csr_matmat): the sums of each row gathered over the columns
    // it meets, listed from the last met to the first, zero sums left out; its work
    // arrays here cover only the columns met.  Nothing below runs Python code.
    std::unordered_map<int64_t, npy_intp> slot_of;
    std::vector<int64_t> column;
    std::vector<npy_intp> next;
    std::vector<double> sums;
    RowProduct p;
    std::vector<int64_t> out_column;
    p.pointer.push_back(0);
    for (npy_intp i = 0; i < left.major; ++i) {
        // Within a row, -2 ends the linked list of slots touched by that row, while -1 in next
        // marks a slot that is not yet on the list.
        npy_intp head = -2, length = 0;
        for (int64_t jj = left.indptr.at(i); jj < left.indptr.at(i + 1); ++jj) {
            int64_t j = left.indices.at(static_cast<npy_intp>(jj));
            double v = left.data[jj];
            int64_t from = indptr.at(static_cast<npy_intp>(j)), to = indptr.at(static_cast<npy_intp>(j) + 1);
            if (from < 0) tv::raise_value_error("sparse matrix index pointer is negative");
            if (to < from) tv::raise_value_error("sparse matrix index pointer decreases");
            if (to > indices.size) tv::raise_value_error("sparse matrix index pointer exceeds the stored entries");
            for (int64_t kk = from; kk < to; ++kk) {
                int64_t k = indices.at(static_cast<npy_intp>(kk));
                if (k < 0 || k >= cols) tv::raise_index_error("sparse matrix index out of range");
                auto found = slot_of.try_emplace(k, static_cast<npy_intp>(column.size()));
                if (found.second) {
                    column.push_back(k);
                    next.push_back(-1);
                    sums.push_back(0.0);
                }
                npy_intp s = found.first->second;
                sums[s] += v * stored[kk];
                // A slot joins the list only on its first touch in this row, at the head; so if
                // columns 5, 2, 5 are met, the list reads slot of 2, then slot of 5.
                if (next[s] == -1) {
                    next[s] = head;
                    head = s;
                    ++length;
                }
            }
        }
        for (npy_intp t = 0; t < length; ++t) {
            // Sums that are exactly zero, including cancellations, are left out, as scipy leaves
            // them out.
            if (sums[head] != 0) {
                out_column.push_back(column[head]);
                p.values.push_back(sums[head]);
            }
            npy_intp done = head;
            head = next[head];
            // Each visited slot is reset so that the next row starts from empty work arrays
            // without clearing all of them.
            next[done] = -1;
            sums[done] = 0;
        }
        p.pointer.push_back(static_cast<int64_t>(out_column.size()));
    }

    p.columns = out_column;
    // The result's columns are the distinct columns kept, ascending; each stored value is then
    // recorded by its rank among them.
    std::sort(p.columns.begin(), p.columns.end());
    p.columns.erase(std::unique(p.columns.begin(), p.columns.end()), p.columns.end());
    p.ranks.reserve(out_column.size());
    for (int64_t c : out_column) p.ranks.push_back(rank_of(p.columns, c));
    return p;
}

ScipySparse RowProduct::matrix() const {
    npy_intp count = static_cast<npy_intp>(values.size());
    tv::Ref data = tv::own(PyArray_SimpleNew(1, &count, NPY_FLOAT64));
    if (count > 0) std::copy(values.begin(), values.end(), static_cast<double *>(PyArray_DATA(arr(data))));
    // The shape is the left operand's rows by the count of distinct columns kept, not by the
    // part's full column count.
    return UserSparse::fresh_csr(std::move(data), index_vector(ranks, 0), index_vector(pointer, pointer.back()),
                                 static_cast<npy_intp>(pointer.size()) - 1, static_cast<npy_intp>(columns.size()));
}

}  // namespace ndexpr
