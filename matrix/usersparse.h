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
// never the user's object again.  An expression's own parts (a compact expression's
// matrices, which code can set by hand or change in place) are read the same way, by
// every path that reads one (CheckedSparse::of_part).  The matrices handed to scipy are
// ScipySparse values (scipysparse.h), which only this reader and the package's own
// constructors make.
#ifndef TEVANOPY_USERSPARSE_H
#define TEVANOPY_USERSPARSE_H

#include "ndarrays.h"
#include "scipysparse.h"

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
    // The caller checked the arrays (a view) with no Python code run since.
    ScipySparse matrix(SparseFormat format, bool array, const std::vector<npy_intp> &shape) const;
    // The csr_matrix of `rows` x `cols` of arrays that a reader made (its own, which no
    // one else holds), as matrix() makes one.
    static ScipySparse fresh_csr(tv::Ref data, tv::Ref indices, tv::Ref indptr, npy_intp rows, npy_intp cols);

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

// A sparse matrix as it was checked: a user's operand, or a part that an expression
// stores (which code may have set by hand, or changed in place), read one way.
//
// of() takes a matrix in a format whose index arrays scipy's compiled conversions read
// without bounds checks (CSR, CSC, BSR, COO; COO arrays of any dimension and
// one-dimensional CSR arrays too): it reads its format and shape, once, and takes its
// arrays (UserSparse, whose Python code all runs there; a BSR matrix's block size is
// checked there).  The arrays are checked where they are used: an operation takes every
// operand it reads (a user's operands, its receivers' parts) first, and the take of one
// runs Python code that may change the arrays of another in place.  So matrix() checks
// the arrays as they are then, through a view: the structure (ValueError), every index
// within the shape (IndexError; int32 and int64 indices alike, never narrowed), values
// of numbers (the operands' dtype TypeError); and gives the scipy matrix of exactly the
// arrays taken, of the format and shape read, a sparse array where the matrix is one
// (scipy's own class: a subclass's methods are not the user's object either), which is
// what scipy is handed in the matrix's place.  Every other reader of what was taken
// checks it where it reads it (copy(), vector(), dense(), the views of
// float64_compressed() and csr_arrays()).  of_part() takes a part so.  From the
// check to scipy's reading no Python code of the package's runs: what Python code run
// inside scipy's own operations does to the arrays (a finaliser, another thread) is
// outside, as it is for scipy alone given the same matrix.  dense() is the
// matrix's toarray().  Python code that the take ran may have rebound the matrix's
// attributes since: the result is that of the matrix as it was taken.
//
// Other formats (DIA, LIL, DOK) and shapes are left to scipy, whose conversions read
// them with checks of their own: matrix() is then the object itself, only its shape
// taken (a one-dimensional one is taken as its own conversion to COO).  A
// part (of_part) of such a format, or of none (a dense array), is first converted by
// scipy to the part's own format (`to`: CSR for a linear part, COO for a bilinear one),
// and the conversion is taken.
class CheckedSparse {
public:
    [[nodiscard]] static CheckedSparse of(PyObject *matrix);
    [[nodiscard]] static CheckedSparse of_part(PyObject *part, SparseFormat to);

    SparseFormat format() const noexcept { return format_; }
    const std::vector<npy_intp> &shape() const noexcept { return shape_; }
    // The shape read, as a tuple of ints.
    tv::Ref shape_tuple() const;
    // Whether it is a sparse array (the class derives from scipy's `sparray`).
    bool array() const noexcept { return array_; }
    // The arrays taken, checked now, as the matrix scipy reads in the matrix's place.
    ScipySparse matrix();
    // Its dense array (`toarray()`).
    tv::Ref dense();
    // matrix() with real values (bool, integers, floats of any width and byte order) as
    // float64, the values that scipy's products and the nonlinear kernels read, so that
    // values scipy's constructor would not keep (float16, another byte order) are read as
    // numbers rather than refused; complex values as they are.  Made anew at each call.
    ScipySparse float64_matrix();
    // The arrays taken as the float64 compressed matrix of a reader of CSR (`rows`) or
    // CSC arrays, when they are that already: two dimensions in that format, values
    // held as float64.  None otherwise; the reader then converts matrix().  Unchecked:
    // the reader's view checks them.
    std::optional<UserSparse> float64_compressed(bool rows) const;
    // A reader of float64 CSR arrays: the arrays taken where they are that
    // (float64_compressed), else those of scipy's float64 CSR conversion of matrix(),
    // taken.  The reader's view checks them.
    UserSparse csr_arrays();
    // scipy's copy() of matrix(): made of copies of the arrays as checked.
    ScipySparse copy();
    // matrix() as a float64 CSR matrix: the matrix itself where it is one, else scipy's
    // conversion of it (`copy`: a copy in any case).
    ScipySparse csr(bool copy = false);
    // A one-dimensional CSR or COO array (scipy 1.14 and newer), checked, as the 1 x n
    // CSR matrix it stands for on the left of `@` (`on_left`) or the n x 1 CSC matrix on
    // the right (vector_matrix below); `real`: a complex one's real part.
    ScipySparse vector(bool on_left, bool real);

private:
    CheckedSparse() = default;
    static CheckedSparse taken(PyObject *matrix, SparseFormat format, PyObject *shape);
    void check() const;
    void block_size(npy_intp &rows, npy_intp &cols) const;
    SparseFormat format_ = SparseFormat::other;
    bool array_ = false;
    std::vector<npy_intp> shape_;
    std::optional<UserSparse> held_;
    tv::Ref matrix_;
};

// Whether `obj` has a `format` attribute (any, for `name` nullptr) equal to `name`.
bool has_format(PyObject *obj, const char *name);
// The format named by `obj`'s `format` attribute among those a check takes (csr, csc,
// bsr, coo); `other` for any other name and where it has none.
SparseFormat sparse_format(PyObject *obj);

// Whether a sparse matrix is one of scipy's sparse arrays (its class derives from
// scipy's `sparray`), rather than a sparse matrix.
bool is_sparse_array(PyObject *M);

// The dense array of a sparse operand: CheckedSparse::of(sparse).dense().
tv::Ref dense_of_sparse(PyObject *sparse);

// TypeError("unsupported operand dtype ...: expected a boolean, integer or
// floating-point array"): the refusal of an operand's dtype, dense or sparse.
[[noreturn]] void refuse_operand_dtype(PyObject *dtype);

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
// `sparse_vector` gives the 1 x n CSR matrix it stands for on the left of `@`
// (`on_left`) and the n x 1 CSC matrix on the right, and the caller removes that axis
// from the result, as numpy does for a dense vector.  The matrix holds private copies of
// the stored entries, in stored order (duplicates and explicit zeros kept), made from a
// view of its CSR or COO arrays (UserSparse): the copies are of what was checked, the
// values cast to float64 in the copy.  Complex values stay complex, for the nonlinear
// kernels to refuse them as they refuse a complex matrix.  Any other format (DOK) is
// read through its `tocoo()`.  It costs the stored entries, never the length.
bool is_sparse_vector(PyObject *sparse);
ScipySparse sparse_vector(PyObject *vector, bool on_left);

}  // namespace ndexpr

#endif
