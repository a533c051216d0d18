// Sparse matrices that users hand to the matrix classes, validated before scipy's
// compiled routines or our own loops read their index arrays.
//
// scipy's conversions (tocsr, toarray, kron, hstack ...) read the index arrays of a
// CSR, CSC, BSR or COO matrix without bounds checks, and a user (or code that changed
// the arrays of a part) can hand us any structure.  Every reader of a user's sparse
// arrays goes through one view (UserSparse below), which reads every index array as
// int32 or int64 without narrowing and refuses a broken structure with ValueError, an
// index outside the shape with IndexError, before anything reads through it.
//
// What was checked is what is used.  Taking a matrix's arrays runs Python code (an
// attribute may be a property, or an object whose __array__ runs), and that code may
// rebind the matrix's other attributes: the matrix object then holds arrays that no one
// checked.  So a path that checks a user's matrix for scipy holds a CheckedSparse, the
// arrays it took and a scipy matrix made of exactly them, and hands scipy that matrix,
// never the user's object again.
#ifndef TEVANOPY_USERSPARSE_H
#define TEVANOPY_USERSPARSE_H

#include "ndarrays.h"
#include "sparsemaker.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ndexpr {

// scipy.sparse.issparse(o): sparse matrices and sparse arrays alike.
bool is_sparse(PyObject *o);

// The mark of a view on its thread.  Builds without NDEBUG (Debug, the sanitizer build)
// count the views alive on each thread, and a take while one is alive ends the process
// with a message, so that a path that takes an operand after viewing another fails
// loudly wherever a test runs it, not only where moved memory happens to be read.  The
// count is per thread: Python code that runs in a view's reader runs on its thread.
// Release builds keep nothing (an empty base).
class ViewMark {
#ifndef NDEBUG
public:
    ViewMark() noexcept = default;
    ViewMark(const ViewMark &other) noexcept : live_(other.live_) { count(live_); }
    ViewMark &operator=(const ViewMark &other) noexcept {
        count(other.live_);
        uncount();
        live_ = other.live_;
        return *this;
    }
    ~ViewMark() { uncount(); }
    void open() noexcept {
        if (!live_) count(live_ = true);
    }
    static bool any_alive() noexcept { return alive() > 0; }

private:
    static long &alive() noexcept {
        static thread_local long n = 0;
        return n;
    }
    static void count(bool live) noexcept { alive() += live ? 1 : 0; }
    void uncount() noexcept { alive() -= live_ ? 1 : 0; }
    bool live_ = false;
#else
public:
    void open() noexcept {}
    static bool any_alive() noexcept { return false; }
#endif
};

// An index array as a view reads it: int32 or int64 (`wide`), never narrowed.
struct IndexArray : ViewMark {
    tv::Ref array;
    bool wide = false;
    npy_intp size = 0;
    const void *data = nullptr;
    int64_t at(npy_intp i) const noexcept {
        return wide ? static_cast<const int64_t *>(data)[i] : static_cast<const int32_t *>(data)[i];
    }
};

// A user's sparse operand, read one way.  Its arrays are attributes, and reading them
// runs Python code: an attribute may be a property, and converting what it holds may
// call that object's __array__ (or float() of objects), which may give any array of the
// same matrix, or of another operand, a new buffer, length or dtype (numpy's own
// ndarray.__setstate__ does, in place).  So a reader goes in two steps, kept by this
// type:
//   take   compressed(), plain_compressed() or coordinates() read every attribute the
//          reader needs and convert each into an array held here (the matrix's own
//          where it needs no conversion); all the Python code runs here, and no pointer
//          is given out;
//   view   compressed_view(), sound_view(), compressed_arrays() or coordinate_view()
//          read the extents, dtypes and buffers from the arrays held and check the
//          structure; they run no Python code, so nothing changes between the check and
//          the reads that follow, as long as the reader itself runs none.  An array that
//          Python code has changed since it was taken into anything the view does not
//          read as it is (another dtype, other strides or dimensions) is refused with
//          ValueError.
// A reader of several operands takes every one before it views any: a take of one runs
// Python code that may move the arrays of the others.  A reader that runs Python code
// after a view lets the view go first and views again after it (a view costs the
// structure check, never a copy).  Builds without NDEBUG hold the readers to both
// (ViewMark: a take while a view is alive on the thread ends the process).  Index
// arrays are read as int32 or int64 without narrowing; a broken structure raises
// ValueError, an index outside the shape IndexError.
class UserSparse {
public:
    // How the reader takes the stored values (`data`).
    enum class Values {
        counted,  // only their number: the length of a one-dimensional array
        blocks,   // only their number: the length of the first axis (BSR's blocks)
        numbers,  // as they are, for a copy that casts them (bool, int, uint, float, complex)
        float64,  // C-contiguous float64: the matrix's own array where it is one, else a copy
        scaled,   // the matrix's own array, which the reader scales in place: writeable
                  // contiguous float64 (scalable_values' TypeError / ValueError otherwise)
    };

    // The view's reading of the arrays held.
    struct View : ViewMark {
        IndexArray indptr, indices;      // compressed: CSR, CSC, BSR, a one-dimensional CSR
        std::vector<IndexArray> coords;  // coordinates: one per axis (`row`, `col` for two)
        tv::Ref data_array;              // the values as held
        const double *data = nullptr;    // float64 and scaled values
        npy_intp stored = 0;             // the number of values
        npy_intp major = 0;              // compressed: the entries of `indptr` but one
        // The values of a `scaled` view, to be written.
        double *scaled() const noexcept { return const_cast<double *>(data); }
    };

    // CSR, CSC, BSR, a one-dimensional CSR array: `indptr` and (with `indices`) `indices`.
    // `owner` names the matrix in scalable_values' errors.
    static UserSparse compressed(PyObject *matrix, Values values, bool indices = true,
                                 const char *owner = "sparse matrix");
    // CSR, CSC: as compressed(matrix, float64), when the matrix holds its arrays as scipy
    // makes them, numpy arrays of one dimension: `indptr` and `indices` of integers,
    // `data` of booleans, integers or floats of at most 64 bits (the values scipy's
    // products read as float64).  Anything else is not taken, and nothing is raised but
    // what reading the attributes raises: for a reader that leaves such a matrix to a
    // route with conversions and refusals of its own.
    static std::optional<UserSparse> plain_compressed(PyObject *matrix);
    // COO: `row` and `col` for two dimensions, else `coords`, which must hold `ndim`.
    static UserSparse coordinates(PyObject *matrix, Py_ssize_t ndim, Values values);

    // `indptr` has `major + 1` entries, starts at 0 or more, never decreases and ends
    // within the stored values and `indices`, which are as many; every index in
    // [indptr[0], indptr[major]) lies in [0, bound).  Without `indices`, `bound` is unused.
    View compressed_view(npy_intp major, npy_intp bound) const;
    // compressed_view's view, or none where that raises: for the reader that leaves a
    // broken matrix to another route's refusal.
    std::optional<View> sound_view(npy_intp major, npy_intp bound) const;
    // As many coordinates on each axis as values, each in [0, extents[axis]).
    View coordinate_view(const npy_intp *extents) const;
    // The compressed arrays held, read as a view reads them (`major` from the length of
    // `indptr`, as many `indices` as values), their structure left unchecked: for a
    // reader that checks every entry it reads and reads few (the row product of
    // sparserows.h over a few rows of a long part, which would otherwise pay for
    // checking all of them).
    View compressed_arrays() const;
    // The first and last entries of `indptr`, when it has `major + 1` (false otherwise,
    // nothing raised): all that a reader reads to decide whether to view the arrays.
    bool pointer_ends(npy_intp major, int64_t &first, int64_t &last) const;

    // A scipy matrix of exactly the arrays held: of `format` (csr, csc, bsr; coo, whose
    // arrays coordinates() took), a sparse array (`array`) or a sparse matrix of scipy's
    // own class, of `shape`; what scipy's constructor makes of them (`(data, indices,
    // indptr)`, `(data, coords)`).  It runs Python code.  Where the constructor would
    // keep the arrays as they are (a two-dimensional shape, int32 index arrays, an index
    // pointer from 0 to the last value held, values of a dtype scipy keeps, in native
    // byte order), the matrix holds them, none copied, made as unpickling makes one, its
    // state laid out as the constructor laid out that of a matrix of the class once: the
    // constructor's own checks cost a small product several times over.  Otherwise the
    // constructor makes it of copies, with its own conversions and refusals.
    tv::Ref matrix(SparseFormat format, bool array, const std::vector<npy_intp> &shape) const;
    // The csr_matrix of `rows` x `cols` of arrays that a reader made (its own, which no
    // one else holds), as matrix() makes one.
    static tv::Ref fresh_csr(tv::Ref data, tv::Ref indices, tv::Ref indptr, npy_intp rows, npy_intp cols);

    // What a view finds wrong (defined where the views are).
    struct Fault;

private:
    friend class CheckedSparse;
    explicit UserSparse(Values values) : values_(values) {}
    struct Held {
        tv::Ref array;
        const char *what;
    };
    static void taking();
    void take_index(PyObject *obj, const char *what);
    void take_values(PyObject *matrix, const char *owner);
    Fault read_index(size_t k, IndexArray &out) const;
    Fault read_values(View &v) const;
    Fault read_compressed(View &v, npy_intp major, npy_intp bound) const;

    Values values_;
    std::vector<Held> index_;  // compressed: indptr (and indices); coordinates: one per axis
    tv::Ref data_;
};

// The compressed arrays of a CSR/CSC matrix, values in float64: the view of
// UserSparse::compressed(matrix, float64) for `major` and `bound`.  The arrays are the
// matrix's own where they need no conversion: no Python code may run between this call
// and the last read (ndwalks.h says how the walks keep that).
using Compressed = UserSparse::View;
Compressed compressed(PyObject *matrix, npy_intp major, npy_intp bound);

// A user's sparse matrix as it was checked.  of() checks a matrix in a format whose
// index arrays scipy's compiled conversions read without bounds checks (CSR, CSC, BSR,
// COO): it reads its format and shape, takes its arrays once (UserSparse, whose Python
// code all runs there) and checks them through a view: the structure as above
// (ValueError), every index within the shape (IndexError); int32 and int64 indices
// alike.  COO arrays of any dimension and one-dimensional CSR arrays are checked too.
// From then on what was taken is what is used: matrix() is the scipy matrix of exactly
// the arrays taken, of the user's format and shape, a sparse array where the user's is
// one (scipy's own class: a subclass's methods are not the user's object either), which
// is what a caller hands scipy in the user's object's place; dense() is its toarray().
// Python code that the take ran may have rebound the user's attributes since: the
// result is that of the matrix as it was checked.  Other formats and shapes are left to
// scipy, whose conversions read them with checks of their own: matrix() is then the
// user's object, as nothing was taken.
class CheckedSparse {
public:
    [[nodiscard]] static CheckedSparse of(PyObject *matrix);

    SparseFormat format() const noexcept { return format_; }
    const std::vector<npy_intp> &shape() const noexcept { return shape_; }
    // The matrix scipy reads in the user's place (made at the first call).
    tv::Ref matrix();
    // Its dense array (`toarray()`).
    tv::Ref dense();
    // matrix() with real values (bool, integers, floats of any width and byte order) as
    // float64, the values that scipy's products and the nonlinear kernels read, so that
    // values scipy's constructor would not keep (float16, another byte order) are read as
    // numbers rather than refused; complex values as they are.  Made anew at each call.
    tv::Ref float64_matrix();
    // The arrays taken as the float64 compressed matrix of a reader of CSR (`rows`) or
    // CSC arrays, when they are that already: two dimensions in that format, values
    // held as float64.  None otherwise; the reader then converts matrix().
    std::optional<UserSparse> float64_compressed(bool rows) const;

private:
    CheckedSparse() = default;
    SparseFormat format_ = SparseFormat::other;
    bool array_ = false;
    std::vector<npy_intp> shape_;
    std::optional<UserSparse> held_;
    tv::Ref matrix_;
};

// What scipy reads in the place of an operand that may be a sparse matrix: the checked
// matrix of one (CheckedSparse::of(A).matrix()), anything else as it is.  For a part
// set by hand, checked_if_formatted: checked where it has a `format` at all.
tv::Ref checked_if_sparse(PyObject *A);
tv::Ref checked_if_formatted(PyObject *A);

// Whether `obj` has a `format` attribute (any, for `name` nullptr) equal to `name`.
bool has_format(PyObject *obj, const char *name);

// Whether a sparse matrix is one of scipy's sparse arrays (its class derives from
// scipy's `sparray`), rather than a sparse matrix.
bool is_sparse_array(PyObject *M);

// The dense array of a sparse operand: CheckedSparse::of(sparse).dense().
tv::Ref dense_of_sparse(PyObject *sparse);

// The stored entries of a two-dimensional COO matrix (none for any other object), read
// as CheckedSparse reads it (its format, its shape, one take, a view that checks every
// index against the shape) and copied out: `rows` and `cols` as int64 arrays,
// `values` as float64 (complex values as they are, for the reader to convert), in
// stored order.  The copies are the reader's own, which Python code may then read:
// nothing it does to the matrix reaches them.
struct CoordinateEntries {
    tv::Ref rows, cols, values;
};
std::optional<CoordinateEntries> coo_entries(PyObject *matrix);

// A one-dimensional sparse array (scipy 1.14 and newer) in a matrix product is the
// vector it holds, and the products read it through their two-dimensional sparse paths:
// `vector_matrix` gives the 1 x n CSR matrix it stands for on the left of `@`
// (`on_left`) and the n x 1 CSC matrix on the right, and the caller removes that axis
// from the result, as numpy does for a dense vector.  The matrix holds private copies of
// the stored entries, in stored order (duplicates and explicit zeros kept), made from a
// view of its CSR or COO arrays (UserSparse): the copies are of what was checked, the
// values cast to float64 in the copy.  Complex values stay complex, for the nonlinear
// kernels to refuse them as they refuse a complex matrix; `real_vector_matrix` gives
// the linear products their real part, as scipy's conversion of a complex matrix does.
// Any other format (DOK) is read through its `tocoo()`.  It costs the stored entries,
// never the length.
bool is_sparse_vector(PyObject *sparse);
tv::Ref vector_matrix(PyObject *vector, bool on_left);
tv::Ref real_vector_matrix(PyObject *vector, bool on_left);

}  // namespace ndexpr

#endif
