/*
 * Internal state of the stand-in solver library, shared by its source files.
 *
 * Nothing here is exported: the shared object exports only the TVX* functions of
 * tevano_c.h.  Every exported call takes the one library lock, counts itself, consumes
 * an armed test failure if there is one, validates its handle against the registry of
 * live objects and then runs its body; C++ exceptions never leave the library (an
 * allocation failure becomes TVX_ERROR_OUT_OF_MEMORY).
 */
#ifndef TEVANO_SOLVERLIB_INTERNAL_H
#define TEVANO_SOLVERLIB_INTERNAL_H

#include "tevano_c.h"

#include <climits>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tvx {

/* ------------------------------------------------------------------------------------
 * Attribute table
 * ------------------------------------------------------------------------------------ */

/* The attributes in the order TVXgetattrname lists them. */
// clang-format off: one line per kind of element
enum class AttrIx : int {
  NumVars, NumConstrs, NumQConstrs, NumGenConstrs, ModelName, ModelTag,
  Status, BarIterCount, ObjVal, ObjBound, ObjBoundC, IterCount, NodeCount, OpenNodeCount,
  LB, UB, Cost, VKind, VLabel, VPriority, X, VOpaque,
  Level, CKind, CLabel, CGroup, Pi, Surplus,
  QLevel, QKind, QLabel, QPi,
  GLabel, GForm,
  Count
};
// clang-format on

/* Model attributes computed from the element counts instead of stored. */
enum class Derived { None, NumVars, NumConstrs, NumQConstrs, NumGenConstrs };

/* A type code no value call serves, so callers can meet an attribute of a type they
 * do not handle. */
constexpr int kUnsupportedType = 7;

struct AttrDef {
  const char *name;
  int type;
  int kind;
  bool settable;
  bool progress;  // still answered by the model getters while optimizing
  Derived derived;
  double dbl_default;
  int int_default;
  unsigned char char_default;
  int column;  // index among the stored columns of its kind and type; -1 if none
};

int num_attrs();
const AttrDef &attr_at(int i);
inline const AttrDef &attr(AttrIx ix) { return attr_at(static_cast<int>(ix)); }
/* Case-insensitive lookup; NULL for an unknown name. */
const AttrDef *find_attr(const char *name);
const char *type_name(int type);

/* The stored columns of one element kind (or of the model, kind TVX_KIND_MODEL). */
struct Layout {
  std::vector<const AttrDef *> chars, ints, dbls, strs;
};
const Layout &layout_of(int kind);

/* ------------------------------------------------------------------------------------
 * Element storage
 * ------------------------------------------------------------------------------------ */

/* A never-set string is a null Label and reads as NULL. */
using Label = std::unique_ptr<std::string>;

/* Throws std::bad_alloc when `count` items of `bytes_each` bytes exceed the machine's
 * physical memory: such a request cannot succeed, and with overcommitted memory it would
 * otherwise end the process when the pages are touched instead of failing the call. */
void ensure_fits(size_t count, size_t bytes_each);

/* Column store of one attribute set: one vector per stored attribute, all of length
 * `size`.  Growing is done as reserve() (may throw) then grow() (does not allocate),
 * so a failed addition can be undone with truncate(). */
struct ElementTable {
  const Layout *layout;
  size_t size = 0;
  std::vector<std::vector<unsigned char>> chars;
  std::vector<std::vector<int>> ints;
  std::vector<std::vector<double>> dbls;
  std::vector<std::vector<Label>> strs;

  explicit ElementTable(int kind);
  void reserve(size_t n);
  void grow(size_t n);
  void truncate(size_t n) noexcept;
  void clear() noexcept { truncate(0); }
};

/* Terms of rows in compressed form: row r owns positions beg[r] .. beg[r+1]-1.  Linear
 * terms use `first` and `val`; quadratic terms also `second`. */
struct SparseRows {
  std::vector<long long> beg;
  std::vector<int> first, second;
  std::vector<double> val;

  SparseRows() : beg(1, 0) {}
  size_t rows() const { return beg.size() - 1; }
  /* Room for `nrows` more rows and `nterms` more terms. */
  void reserve_more(size_t nrows, size_t nterms, bool quad);
  void truncate(size_t nrows) noexcept;
};

/* One element kind of a model.  `live` holds the updated elements, `pending` those
 * added since the last update; `doomed` marks live elements removed at the next update
 * (empty while nothing is marked). */
struct Section {
  int kind;
  ElementTable live, pending;
  std::vector<unsigned char> doomed;
  SparseRows lin_live, lin_pending, quad_live, quad_pending;

  explicit Section(int k) : kind(k), live(k), pending(k) {}
  int count() const { return static_cast<int>(live.size); }
};

}  // namespace tvx

/* ------------------------------------------------------------------------------------
 * Handles
 * ------------------------------------------------------------------------------------ */

struct _TVXenv {
  std::string error;
  _TVXbatch *owner = nullptr;              // set for the environment of a batch handle
  std::unordered_set<_TVXmodel *> models;  // detached when the environment goes away
};

struct _TVXmodel {
  _TVXenv *env = nullptr;
  std::string error;
  bool optimizing = false;
  tvx::ElementTable attrs;  // model attributes: one row
  tvx::Section sections[4];

  _TVXmodel()
      : attrs(TVX_KIND_MODEL),
        sections{tvx::Section(TVX_KIND_VAR), tvx::Section(TVX_KIND_CONSTR),
                 tvx::Section(TVX_KIND_QCONSTR), tvx::Section(TVX_KIND_GENCONSTR)} {}
  /* NULL for the model kind. */
  tvx::Section *section(int kind);
};

namespace tvx {

/* Batch status numbers (also in tevano_c.h). */
constexpr int kBatchCreated = 1, kBatchReady = 2, kBatchSubmitted = 3, kBatchAborted = 4,
              kBatchFailed = 5, kBatchCompleted = 6;

/* One request of the in-process batch table: what the server knows. */
struct BatchEntry {
  std::string id;
  int status = 0;
  int errorcode = 0;
  std::string errormessage;
  bool has_solution = false;
  std::string json;
};

}  // namespace tvx

struct _TVXbatch {
  std::shared_ptr<tvx::BatchEntry> entry;
  _TVXenv *env = nullptr;  // owned
  /* Values the handle caches at open and at TVXupdatebatch. */
  std::string id;
  int status = 0;
  int errorcode = 0;
  std::string errormessage;
};

namespace tvx {

/* ------------------------------------------------------------------------------------
 * Library state, call accounting, test failures
 * ------------------------------------------------------------------------------------ */

/* What a function returns, which decides how an armed failure is delivered. */
enum class Ret { Code, Count, Pointer, Void };

// clang-format off
#define TVX_EXPORTED_FUNCTIONS(X)                                                      \
  X(TVXemptyenv, Code) X(TVXfreeenv, Void) X(TVXgeterrormsg, Pointer)                  \
  X(TVXgetmodelerrormsg, Pointer) X(TVXnewmodel, Code) X(TVXfreemodel, Code)           \
  X(TVXgetenv, Pointer) X(TVXaddvars, Code) X(TVXaddconstrs, Code)                     \
  X(TVXaddqconstr, Code) X(TVXaddgenconstrs, Code) X(TVXdelvars, Code)                 \
  X(TVXdelconstrs, Code) X(TVXdelqconstrs, Code) X(TVXdelgenconstrs, Code)             \
  X(TVXupdatemodel, Code) X(TVXgetattrinfo, Code) X(TVXgetnumattributes, Count)        \
  X(TVXgetattrname, Code) X(TVXprefetchattr, Code) X(TVXgetintattr, Code)              \
  X(TVXsetintattr, Code) X(TVXgetdblattr, Code) X(TVXsetdblattr, Code)                 \
  X(TVXgetstrattr, Code) X(TVXsetstrattr, Code) X(TVXgetcharattrelement, Code)         \
  X(TVXsetcharattrelement, Code) X(TVXgetintattrelement, Code)                         \
  X(TVXsetintattrelement, Code) X(TVXgetdblattrelement, Code)                          \
  X(TVXsetdblattrelement, Code) X(TVXgetstrattrelement, Code)                          \
  X(TVXsetstrattrelement, Code) X(TVXgetcharattrlist, Code) X(TVXsetcharattrlist, Code) \
  X(TVXgetintattrlist, Code) X(TVXsetintattrlist, Code) X(TVXgetdblattrlist, Code)     \
  X(TVXsetdblattrlist, Code) X(TVXgetstrattrlist, Code) X(TVXsetstrattrlist, Code)     \
  X(TVXgetbatch, Code) X(TVXgetbatchenv, Pointer) X(TVXfreebatch, Code)                \
  X(TVXabortbatch, Code) X(TVXretrybatch, Code) X(TVXdiscardbatch, Code)               \
  X(TVXupdatebatch, Code) X(TVXgetbatchattrflags, Code) X(TVXgetbatchintattr, Code)    \
  X(TVXgetbatchstrattr, Code) X(TVXgetnumbatchattributes, Count)                       \
  X(TVXgetbatchattrname, Code) X(TVXgetbatchjsonsolution, Code)                        \
  X(TVXwritebatchjsonsolution, Code) X(TVXfree, Void)
// clang-format on

enum class Fn : int {
#define TVX_FN_ENUM(name, ret) name,
  TVX_EXPORTED_FUNCTIONS(TVX_FN_ENUM)
#undef TVX_FN_ENUM
      Count
};

struct Failure {
  int code;
  std::string message;
};

struct State {
  std::mutex lock;
  std::unordered_set<const void *> envs, models, batches;
  std::unordered_map<std::string, std::shared_ptr<BatchEntry>> batch_table;
};
State &state();

inline bool live_env(const TVXenv *e) { return e && state().envs.count(e) != 0; }
inline bool live_model(const TVXmodel *m) { return m && state().models.count(m) != 0; }
inline bool live_batch(const TVXbatch *b) { return b && state().batches.count(b) != 0; }

/* Counts the call and takes its armed failure, if any (both under the library lock). */
bool enter(Fn fn, Failure *armed);

/* Frees an environment; its models stay usable but lose their environment. */
void destroy_env(TVXenv *env) noexcept;

/* Records a last-error text without ever throwing. */
void record(std::string &slot, const std::string &text) noexcept;
inline int fail(std::string &slot, int code, const std::string &text) noexcept {
  record(slot, text);
  return code;
}
std::string quoted(const char *s);

/* What a call needs to know of its handle kind: whether a handle is live, and the slot
 * that takes the handle's last-error text (a batch's texts go to its environment). */
template <class Handle> struct HandleKind;
template <> struct HandleKind<TVXmodel> {
  static bool live(const TVXmodel *m) { return live_model(m); }
  static std::string &error(TVXmodel &m) { return m.error; }
};
template <> struct HandleKind<TVXenv> {
  static bool live(const TVXenv *e) { return live_env(e); }
  static std::string &error(TVXenv &e) { return e.error; }
};
template <> struct HandleKind<TVXbatch> {
  static bool live(const TVXbatch *b) { return live_batch(b); }
  static std::string &error(TVXbatch &b) { return b.env->error; }
};

/* Runs `body(handle)` so that no C++ exception leaves the library: each becomes a code,
 * and its text goes to the handle's error slot, looked up after the body has run.  The
 * one catch ladder of the exported calls. */
template <class Handle, class Body> int run_guarded(Handle &handle, Body &body) {
  try {
    return body(handle);
  } catch (const std::bad_alloc &) {
    return fail(HandleKind<Handle>::error(handle), TVX_ERROR_OUT_OF_MEMORY, "Out of memory");
  } catch (const std::length_error &) {
    return fail(HandleKind<Handle>::error(handle), TVX_ERROR_OUT_OF_MEMORY, "Out of memory");
  } catch (...) {
    return fail(HandleKind<Handle>::error(handle), TVX_ERROR_INTERNAL, "Internal error");
  }
}

/* Runs `body` for a live model, environment or batch handle: the shared prologue of
 * every exported call on a handle (lock, count, armed failure, handle check). */
template <class Handle, class Body> int handle_call(Fn fn, Handle *handle, Body &&body) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = HandleKind<Handle>::live(handle);
  if (enter(fn, &armed)) {
    if (is_live) record(HandleKind<Handle>::error(*handle), armed.message);
    return armed.code;
  }
  if (!handle) return TVX_ERROR_NULL_ARGUMENT;
  if (!is_live) return TVX_ERROR_INVALID_ARGUMENT;
  return run_guarded(*handle, body);
}

/* The prologue of the test hooks: no counting, no armed failures. */
template <class Body> int hook_call(TVXmodel *model, Body &&body) {
  std::lock_guard<std::mutex> guard(state().lock);
  if (!model) return TVX_ERROR_NULL_ARGUMENT;
  if (!live_model(model)) return TVX_ERROR_INVALID_ARGUMENT;
  return run_guarded(*model, body);
}

}  // namespace tvx

#endif /* TEVANO_SOLVERLIB_INTERNAL_H */
