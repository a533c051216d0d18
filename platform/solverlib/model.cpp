// Environments, models and model building: additions, removals and the update.
#include "internal.h"

#include <cstring>
#include <iterator>
#include <utility>

using namespace tvx;

namespace {

// Element indices are ints in the C interface and count() casts the live size to int, so live plus
// pending elements of one section are capped at INT_MAX.
constexpr size_t kMaxElements = static_cast<size_t>(INT_MAX);

/* ---- releasing ---- */

void destroy_model(TVXmodel *model) noexcept {
  // A model whose environment was freed already has env set to NULL by destroy_env, so it skips
  // the environment's set and leaves only the registry.
  if (model->env) model->env->models.erase(model);
  state().models.erase(model);
  delete model;
}

}  // namespace

namespace tvx {

/* Frees an environment; its models stay usable but lose their environment. */
void destroy_env(TVXenv *env) noexcept {
  // Detaching first keeps destroy_model of a surviving model from touching the deleted
  // environment; such models then report a NULL environment.
  for (TVXmodel *m : env->models) m->env = nullptr;
  state().envs.erase(env);
  delete env;
}

}  // namespace tvx

namespace {

/* ---- building ---- */

/* Index space in which new constraint terms name variables: the updated variables
 * 0 .. NumVars-1, then the pending ones in the order they were added. */
size_t var_space(TVXmodel &m) {
  // sections[0] is the variable section, as the model's constructor builds the sections in the
  // order var, constr, qconstr, genconstr.
  const Section &vars = m.sections[0];
  return vars.live.size + vars.pending.size;
}

std::string element_word(int kind) {
  switch (kind) {
    case TVX_KIND_VAR: return "Variable";
    case TVX_KIND_CONSTR: return "Constraint";
    case TVX_KIND_QCONSTR: return "Quadratic constraint";
    default: return "General constraint";
  }
}

// Negative counts are rejected before the sum, so the cast to size_t cannot wrap; for example 10
// live, 5 pending and n = INT_MAX exceeds the cap and gives TVX_ERROR_VALUE_OUT_OF_RANGE.
int check_room(TVXmodel &m, const Section &s, long long n) {
  if (n < 0) return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Negative number of elements");
  if (s.live.size + s.pending.size + static_cast<size_t>(n) > kMaxElements)
    return fail(m.error, TVX_ERROR_VALUE_OUT_OF_RANGE, "Too many elements for one model");
  return 0;
}

/* Checks that every term names an existing or pending variable. */
int check_terms(TVXmodel &m, long long from, long long to, const int *ind, const int *ind2) {
  // Pending variables count, so constraints added before the update may use variables added in the
  // same round; with 3 live and 2 pending variables the valid indices are 0..4.
  const long long space = static_cast<long long>(var_space(m));
  for (long long k = from; k < to; ++k) {
    // ind2 is given only for quadratic terms; the error names the position k in the caller's
    // arrays, counted from their start and not from `from`.
    if (ind[k] < 0 || ind[k] >= space || (ind2 && (ind2[k] < 0 || ind2[k] >= space)))
      return fail(m.error, TVX_ERROR_INDEX_OUT_OF_RANGE,
                  "Variable index out of range in term " + std::to_string(k));
  }
  return 0;
}

void set_label(ElementTable &t, AttrIx ix, size_t row, const char *text) {
  // A NULL text leaves the row's label as it is, which for a freshly grown row is null and reads
  // as NULL.
  if (text) t.strs[attr(ix).column][row].reset(new std::string(text));
}

/* Appends rows to `rows`; `beg` may be NULL for rows without terms.  Exception-safe
 * through SparseRows::truncate by the caller. */
void append_rows(SparseRows &rows, int n, const long long *beg, const int *ind, const int *ind2,
                 const double *val) {
  // Rows without a beg array carry no terms at all; otherwise the terms are the caller's positions
  // beg[0] .. beg[n]-1, already checked to be non-decreasing.
  long long nterms = beg ? beg[n] - beg[0] : 0;
  rows.reserve_more(static_cast<size_t>(n), static_cast<size_t>(nterms), ind2 != nullptr);
  // base turns the caller's offsets into offsets of this store: with 7 stored terms and beg = {4,
  // 6, 9}, base is 3 and the rows end at 9 and 12, holding 2 and 3 terms from position 7.
  const long long base = static_cast<long long>(rows.first.size()) - (beg ? beg[0] : 0);
  if (nterms > 0) {
    // The rows' terms are contiguous from beg[0]: one bulk copy of each array.
    rows.first.insert(rows.first.end(), ind + beg[0], ind + beg[n]);
    if (ind2) rows.second.insert(rows.second.end(), ind2 + beg[0], ind2 + beg[n]);
    rows.val.insert(rows.val.end(), val + beg[0], val + beg[n]);
  }
  // Without beg every new row ends where it starts, so it is empty but still present, keeping one
  // row per added element.
  for (int r = 0; r < n; ++r) rows.beg.push_back(beg ? base + beg[r + 1] : base);
}

// Only updated elements can be marked, since count() is the live size; pending elements are out of
// range. All indices are checked before any is marked, so a bad index marks nothing, and a
// repeated index just marks the same element again.
int delete_elements(TVXmodel &m, int kind, int num, const int *ind) {
  Section &s = *m.section(kind);
  if (num < 0) return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Negative number of indices");
  if (num == 0) return 0;
  if (!ind) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No index array given");
  for (int k = 0; k < num; ++k) {
    if (ind[k] < 0 || ind[k] >= s.count())
      return fail(m.error, TVX_ERROR_INDEX_OUT_OF_RANGE,
                  element_word(kind) + " index " + std::to_string(ind[k]) + " out of range");
  }
  // An empty mask means nothing is marked; it is sized to the live elements on the first mark, and
  // a failed allocation here happens before any element is marked.
  if (s.doomed.empty()) s.doomed.assign(s.live.size, 0);
  for (int k = 0; k < num; ++k) s.doomed[ind[k]] = 1;
  return 0;
}

/* ---- the update ---- */

template <class T>
void merge_column(std::vector<T> &out, std::vector<T> &live,
                  const std::vector<unsigned char> &doomed, std::vector<T> &pending) {
  // Kept live entries come first in their old order, then all pending ones, matching the new index
  // order of varmap; moving transfers the labels' ownership.
  for (size_t i = 0; i < live.size(); ++i)
    if (doomed.empty() || !doomed[i]) out.push_back(std::move(live[i]));
  for (auto &v : pending) out.push_back(std::move(v));
}

/* Terms of `rows` that survive the renumbering; rows marked in `doomed` are skipped. */
size_t count_kept_terms(const SparseRows &rows, const std::vector<unsigned char> *doomed,
                        const std::vector<int> &varmap, bool quad) {
  // Uses the same skip rules as merge_rows, so the total it returns is exactly the number of terms
  // merge_rows will push and can size the reservation ahead of time.
  size_t n = 0;
  for (size_t r = 0; r < rows.rows(); ++r) {
    if (doomed && !doomed->empty() && (*doomed)[r]) continue;
    for (long long k = rows.beg[r]; k < rows.beg[r + 1]; ++k)
      if (varmap[rows.first[k]] >= 0 && (!quad || varmap[rows.second[k]] >= 0)) ++n;
  }
  return n;
}

// Every surviving row gets a beg entry even when all its terms were dropped, so the output keeps
// one row per kept element and stays aligned with the element table.
void merge_rows(SparseRows &out, const SparseRows &rows, const std::vector<unsigned char> *doomed,
                const std::vector<int> &varmap, bool quad) {
  for (size_t r = 0; r < rows.rows(); ++r) {
    if (doomed && !doomed->empty() && (*doomed)[r]) continue;
    for (long long k = rows.beg[r]; k < rows.beg[r + 1]; ++k) {
      int a = varmap[rows.first[k]];
      // Linear terms have no second index; b = 0 lets the test below look only at a.
      int b = quad ? varmap[rows.second[k]] : 0;
      if (a < 0 || b < 0) continue;
      out.first.push_back(a);
      if (quad) out.second.push_back(b);
      out.val.push_back(rows.val[k]);
    }
    out.beg.push_back(static_cast<long long>(out.first.size()));
  }
}

/* The new state of one section; the fresh pending parts replace the old ones so that
 * their memory goes back too. */
struct Plan {
  // The pending tables and stores stay empty and are swapped in by the commit, so the old pending
  // memory is freed when the plan goes away.
  ElementTable table, pending;
  SparseRows lin, quad, lin_pending, quad_pending;
  explicit Plan(int kind) : table(kind), pending(kind) {}
};

// For example, 5 live elements with mask {0,1,0,1,0} keep 3.
size_t kept_count(const Section &s) {
  if (s.doomed.empty()) return s.live.size;
  size_t n = 0;
  for (unsigned char d : s.doomed) n += d ? 0 : 1;
  return n;
}

template <class T> void append_column(std::vector<T> &live, std::vector<T> &pending) {
  live.insert(live.end(), std::make_move_iterator(pending.begin()),
              std::make_move_iterator(pending.end()));
}

// pending.beg[0] is the zero start and is skipped; the others are shifted by the live term count,
// so with 10 live terms and pending beg {0,2,5} live gains row ends 12 and 15.
void append_all_rows(SparseRows &live, const SparseRows &pending) {
  const long long base = live.beg.back();
  for (size_t r = 1; r < pending.beg.size(); ++r) live.beg.push_back(base + pending.beg[r]);
  live.first.insert(live.first.end(), pending.first.begin(), pending.first.end());
  live.second.insert(live.second.end(), pending.second.begin(), pending.second.end());
  live.val.insert(live.val.end(), pending.val.begin(), pending.val.end());
}

/* The update when nothing is marked for removal: no element moves and no variable is
 * renumbered (pending variables already have the indices they get), so the pending
 * parts are appended to the live ones, or simply become them.  As in the general case,
 * everything is allocated before the first change. */
void update_appending(TVXmodel &m) {
  // These plans provide empty pending parts only; the old pending parts are swapped into them and
  // released when the function returns.
  Plan fresh[4] = {Plan(TVX_KIND_VAR), Plan(TVX_KIND_CONSTR), Plan(TVX_KIND_QCONSTR),
                   Plan(TVX_KIND_GENCONSTR)};
  for (Section &s : m.sections) {
    // Sections with nothing pending need no room, and sections with an empty live part take the
    // pending part whole by swapping, which does not allocate.
    if (s.pending.size == 0 || s.live.size == 0) continue;
    s.live.reserve(s.live.size + s.pending.size);
    // All reservations come before the first change, so a throw here leaves every section as it
    // was.
    s.lin_live.reserve_more(s.lin_pending.rows(), s.lin_pending.first.size(), false);
    // The quadratic flag follows whether the pending store holds second indices at all.
    s.quad_live.reserve_more(s.quad_pending.rows(), s.quad_pending.first.size(),
                             !s.quad_pending.second.empty());
  }
  for (int k = 0; k < 4; ++k) {
    Section &s = m.sections[k];
    if (s.pending.size == 0) continue;
    if (s.live.size == 0) {
      // The live part is empty, so the pending table and its rows become the live ones without
      // copying.
      std::swap(s.live, s.pending);
      std::swap(s.lin_live, s.lin_pending);
      std::swap(s.quad_live, s.quad_pending);
    } else {
      ElementTable &t = s.live;
      // Live and pending tables of a section are built from the same kind's layout, so column c of
      // one matches column c of the other.
      for (size_t c = 0; c < t.chars.size(); ++c) append_column(t.chars[c], s.pending.chars[c]);
      for (size_t c = 0; c < t.ints.size(); ++c) append_column(t.ints[c], s.pending.ints[c]);
      for (size_t c = 0; c < t.dbls.size(); ++c) append_column(t.dbls[c], s.pending.dbls[c]);
      for (size_t c = 0; c < t.strs.size(); ++c) append_column(t.strs[c], s.pending.strs[c]);
      t.size += s.pending.size;
      append_all_rows(s.lin_live, s.lin_pending);
      append_all_rows(s.quad_live, s.quad_pending);
    }
    // The section gets empty pending parts; the moved-from old ones end up in fresh and are freed
    // with it.
    std::swap(s.pending, fresh[k].pending);
    std::swap(s.lin_pending, fresh[k].lin_pending);
    std::swap(s.quad_pending, fresh[k].quad_pending);
  }
}

/* Everything is allocated first (phase A), so a failed allocation leaves the model as it
 * was; the moves of phase B do not allocate. */
void update_model(TVXmodel &m) {
  // If no section has a mask, no index changes and the cheaper appending update applies.
  bool marked = false;
  for (const Section &s : m.sections) marked = marked || !s.doomed.empty();
  if (!marked) return update_appending(m);
  Section &vars = m.sections[0];
  const size_t nlive = vars.live.size, npend = vars.pending.size;
  // Sizes the variable map against physical memory so an impossible request throws bad_alloc
  // before anything is changed.
  ensure_fits(nlive + npend, sizeof(int));
  std::vector<int> varmap(nlive + npend);
  int next = 0;
  // varmap takes each old variable index (live, then pending at nlive + j) to its new index, or -1
  // if removed: 4 live with variable 1 marked and 2 pending give {0, -1, 1, 2, 3, 4}.
  for (size_t i = 0; i < nlive; ++i)
    varmap[i] = (!vars.doomed.empty() && vars.doomed[i]) ? -1 : next++;
  // Pending variables follow the kept live ones, matching the order in which merge_column places
  // them.
  for (size_t j = 0; j < npend; ++j) varmap[nlive + j] = next++;

  Plan plans[4] = {Plan(TVX_KIND_VAR), Plan(TVX_KIND_CONSTR), Plan(TVX_KIND_QCONSTR),
                   Plan(TVX_KIND_GENCONSTR)};
  for (int k = 0; k < 4; ++k) {
    Section &s = m.sections[k];
    Plan &p = plans[k];
    // The new size of the section: kept live elements followed by all pending ones.
    size_t rows = kept_count(s) + s.pending.size;
    p.table.reserve(rows);
    // Only linear and quadratic constraints own linear rows; variables and general constraints
    // have none.
    if (s.kind == TVX_KIND_CONSTR || s.kind == TVX_KIND_QCONSTR) {
      size_t n = count_kept_terms(s.lin_live, &s.doomed, varmap, false) +
                 count_kept_terms(s.lin_pending, nullptr, varmap, false);
      p.lin.reserve_more(rows, n, false);
    }
    if (s.kind == TVX_KIND_QCONSTR) {
      size_t n = count_kept_terms(s.quad_live, &s.doomed, varmap, true) +
                 count_kept_terms(s.quad_pending, nullptr, varmap, true);
      p.quad.reserve_more(rows, n, true);
    }
  }

  // Phase B fills the reserved plans by moving, so no allocation happens here and the old sections
  // are still intact until the commit.
  for (int k = 0; k < 4; ++k) {
    Section &s = m.sections[k];
    Plan &p = plans[k];
    ElementTable &t = p.table;
    for (size_t c = 0; c < t.chars.size(); ++c)
      merge_column(t.chars[c], s.live.chars[c], s.doomed, s.pending.chars[c]);
    for (size_t c = 0; c < t.ints.size(); ++c)
      merge_column(t.ints[c], s.live.ints[c], s.doomed, s.pending.ints[c]);
    for (size_t c = 0; c < t.dbls.size(); ++c)
      merge_column(t.dbls[c], s.live.dbls[c], s.doomed, s.pending.dbls[c]);
    for (size_t c = 0; c < t.strs.size(); ++c)
      merge_column(t.strs[c], s.live.strs[c], s.doomed, s.pending.strs[c]);
    // Terms of removed variables have been dropped from the kept rows, while every kept row still
    // has its beg entry.
    t.size = kept_count(s) + s.pending.size;
    if (s.kind == TVX_KIND_CONSTR || s.kind == TVX_KIND_QCONSTR) {
      merge_rows(p.lin, s.lin_live, &s.doomed, varmap, false);
      merge_rows(p.lin, s.lin_pending, nullptr, varmap, false);
    }
    if (s.kind == TVX_KIND_QCONSTR) {
      merge_rows(p.quad, s.quad_live, &s.doomed, varmap, true);
      merge_rows(p.quad, s.quad_pending, nullptr, varmap, true);
    }
  }

  // The commit only swaps, so it cannot fail; the old parts land in the plans and are freed on
  // return, and swapping with an empty mask releases it and returns the section to the
  // nothing-marked state.
  for (int k = 0; k < 4; ++k) {
    Section &s = m.sections[k];
    std::swap(s.live, plans[k].table);
    std::swap(s.pending, plans[k].pending);
    std::vector<unsigned char>().swap(s.doomed);
    std::swap(s.lin_live, plans[k].lin);
    std::swap(s.quad_live, plans[k].quad);
    std::swap(s.lin_pending, plans[k].lin_pending);
    std::swap(s.quad_pending, plans[k].quad_pending);
  }
}

}  // namespace

extern "C" {

/* ---- environments ---- */

TVX_API int TVXemptyenv(TVXenv **envP) {
  // There is no handle yet, so this call does its own prologue; an armed failure returns its code
  // with no text to record.
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  if (enter(Fn::TVXemptyenv, &armed)) return armed.code;
  if (!envP) return TVX_ERROR_NULL_ARGUMENT;
  try {
    // The unique_ptr frees the environment if inserting it into the registry throws.
    std::unique_ptr<TVXenv> env(new TVXenv());
    state().envs.insert(env.get());
    *envP = env.release();
    return 0;
  } catch (const std::bad_alloc &) {
    return TVX_ERROR_OUT_OF_MEMORY;
  }
}

// The return of enter is ignored: an armed failure is consumed and counted but does not stop the
// release, and a null or unknown handle is ignored silently.
TVX_API void TVXfreeenv(TVXenv *env) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  enter(Fn::TVXfreeenv, &armed);
  if (!live_env(env)) return;
  // An environment owned by a batch handle is refused and left alive; the text goes to its own
  // error slot.
  if (env->owner) {
    record(env->error, "The environment of a batch is released with the batch");
    return;
  }
  destroy_env(env);
}

// The returned pointer is into the environment's error string, so it changes when a later call
// records a new text and dies with the environment.
TVX_API const char *TVXgeterrormsg(TVXenv *env) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = live_env(env);
  if (enter(Fn::TVXgeterrormsg, &armed)) {
    if (is_live) record(env->error, armed.message);
    return nullptr;
  }
  return is_live ? env->error.c_str() : nullptr;
}

// Same pattern as TVXgeterrormsg, reading the model's own error slot.
TVX_API const char *TVXgetmodelerrormsg(TVXmodel *model) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = live_model(model);
  if (enter(Fn::TVXgetmodelerrormsg, &armed)) {
    if (is_live) record(model->error, armed.message);
    return nullptr;
  }
  return is_live ? model->error.c_str() : nullptr;
}

/* ---- models ---- */

TVX_API int TVXnewmodel(TVXenv *env, TVXmodel **modelP, const char *name) {
  // The body runs under run_guarded, so a failed allocation below returns TVX_ERROR_OUT_OF_MEMORY
  // with its text in the environment's slot.
  return handle_call(Fn::TVXnewmodel, env, [&](TVXenv &e) -> int {
    if (!modelP) return fail(e.error, TVX_ERROR_NULL_ARGUMENT, "No output given for the new model");
    std::unique_ptr<TVXmodel> m(new TVXmodel());
    m->env = &e;
    // The model attributes are one row; a NULL name leaves the model name null.
    m->attrs.reserve(1);
    m->attrs.grow(1);
    set_label(m->attrs, AttrIx::ModelName, 0, name);
    // Registered globally first; if the insertion into the environment's set throws, the registry
    // entry is undone so it does not keep a pointer the unique_ptr is about to delete.
    state().models.insert(m.get());
    try {
      e.models.insert(m.get());
    } catch (...) {
      state().models.erase(m.get());
      throw;
    }
    *modelP = m.release();
    return 0;
  });
}

/* The model is released even when an armed test failure makes the call report a code. */
TVX_API int TVXfreemodel(TVXmodel *model) {
  // An armed failure code takes precedence over the null and unknown handle codes as well as over
  // success.
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool failing = enter(Fn::TVXfreemodel, &armed);
  if (!model) return failing ? armed.code : TVX_ERROR_NULL_ARGUMENT;
  if (!live_model(model)) return failing ? armed.code : TVX_ERROR_INVALID_ARGUMENT;
  destroy_model(model);
  return failing ? armed.code : 0;
}

// NULL both for an unknown model and for a model whose environment was freed.
TVX_API TVXenv *TVXgetenv(TVXmodel *model) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = live_model(model);
  if (enter(Fn::TVXgetenv, &armed)) {
    if (is_live) record(model->error, armed.message);
    return nullptr;
  }
  return is_live ? model->env : nullptr;
}

/* ---- additions ---- */

TVX_API int TVXaddvars(TVXmodel *model, int numvars, const double *lb, const double *ub,
                       const double *obj, const char *vtype, const char *const *names) {
  // New variables go to the pending table and become live, with their final indices, at the next
  // TVXupdatemodel.
  return handle_call(Fn::TVXaddvars, model, [&](TVXmodel &m) -> int {
    Section &s = m.sections[0];
    // Rejects negative counts and sizes that would push the section past INT_MAX elements.
    if (int rc = check_room(m, s, numvars)) return rc;
    if (numvars == 0) return 0;
    ElementTable &t = s.pending;
    // old is the pending count before the call; the new variables take pending rows old ..
    // old+n-1.
    const size_t old = t.size, n = static_cast<size_t>(numvars);
    try {
      t.reserve(old + n);
      // Each value array is optional; a missing one leaves the values the grown rows start with.
      t.grow(n);
      struct {
        AttrIx ix;
        const double *src;
      } dbl[] = {{AttrIx::LB, lb}, {AttrIx::UB, ub}, {AttrIx::Cost, obj}};
      // Each array given must hold n values; vtype is copied byte for byte into the char column.
      for (auto &d : dbl)
        if (d.src) std::memcpy(t.dbls[attr(d.ix).column].data() + old, d.src, n * sizeof(double));
      if (vtype) std::memcpy(t.chars[attr(AttrIx::VKind).column].data() + old, vtype, n);
      if (names)
        for (size_t i = 0; i < n; ++i) set_label(t, AttrIx::VLabel, old + i, names[i]);
    } catch (...) {
      t.truncate(old);
      throw;
    }
    return 0;
  });
}

// beg must hold numconstrs+1 entries; every check below runs before any change, so a rejected call
// leaves the model untouched.
TVX_API int TVXaddconstrs(TVXmodel *model, int numconstrs, const long long *beg, const int *ind,
                          const double *val, const char *sense, const double *rhs,
                          const char *const *names) {
  return handle_call(Fn::TVXaddconstrs, model, [&](TVXmodel &m) -> int {
    Section &s = m.sections[1];
    if (int rc = check_room(m, s, numconstrs)) return rc;
    if (numconstrs == 0) return 0;
    if (beg) {
      // A NULL beg adds constraints without terms; otherwise the starts must begin at 0 or later
      // and never decrease.
      if (beg[0] < 0)
        return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Negative start of the first row");
      for (int r = 0; r < numconstrs; ++r)
        if (beg[r + 1] < beg[r])
          return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
                      "Row starts decrease at row " + std::to_string(r));
      // Term arrays are needed only when the rows hold at least one term.
      if (beg[numconstrs] > beg[0] && (!ind || !val))
        return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No term arrays given");
      // Terms are checked at the caller's positions beg[0] .. beg[numconstrs]-1.
      if (int rc = check_terms(m, beg[0], beg[numconstrs], ind, nullptr)) return rc;
    }
    ElementTable &t = s.pending;
    const size_t old = t.size, n = static_cast<size_t>(numconstrs);
    try {
      t.reserve(old + n);
      t.grow(n);
      if (rhs)
        std::memcpy(t.dbls[attr(AttrIx::Level).column].data() + old, rhs, n * sizeof(double));
      if (sense) std::memcpy(t.chars[attr(AttrIx::CKind).column].data() + old, sense, n);
      if (names)
        for (size_t i = 0; i < n; ++i) set_label(t, AttrIx::CLabel, old + i, names[i]);
      // This is the one step that may throw after the table has grown.
      append_rows(s.lin_pending, numconstrs, beg, ind, nullptr, val);
    } catch (...) {
      t.truncate(old);
      // lin_pending holds one row per pending constraint, so old is also its row count before the
      // call.
      s.lin_pending.truncate(old);
      throw;
    }
    return 0;
  });
}

// One quadratic constraint, with its linear and quadratic terms each stored as a single row of
// their own store.
TVX_API int TVXaddqconstr(TVXmodel *model, int lnz, const int *lind, const double *lval, int qnz,
                          const int *qrow, const int *qcol, const double *qval, char sense,
                          double rhs, const char *name) {
  return handle_call(Fn::TVXaddqconstr, model, [&](TVXmodel &m) -> int {
    Section &s = m.sections[2];
    // Room is checked for exactly one new element.
    if (int rc = check_room(m, s, 1)) return rc;
    if (lnz < 0 || qnz < 0)
      return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Negative number of terms");
    if ((lnz > 0 && (!lind || !lval)) || (qnz > 0 && (!qrow || !qcol || !qval)))
      return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No term arrays given");
    if (int rc = check_terms(m, 0, lnz, lind, nullptr)) return rc;
    if (int rc = check_terms(m, 0, qnz, qrow, qcol)) return rc;
    ElementTable &t = s.pending;
    const size_t old = t.size;
    // Two-entry starts describe one row each so append_rows can be reused; lnz or qnz of 0 still
    // adds an empty row, keeping both stores aligned with the table.
    const long long lbeg[2] = {0, lnz}, qbeg[2] = {0, qnz};
    try {
      t.reserve(old + 1);
      t.grow(1);
      // grow(1) made row old exist, so these writes are in range.
      t.dbls[attr(AttrIx::QLevel).column][old] = rhs;
      t.chars[attr(AttrIx::QKind).column][old] = static_cast<unsigned char>(sense);
      set_label(t, AttrIx::QLabel, old, name);
      append_rows(s.lin_pending, 1, lbeg, lind, nullptr, lval);
      append_rows(s.quad_pending, 1, qbeg, qrow, qcol, qval);
    } catch (...) {
      t.truncate(old);
      s.lin_pending.truncate(old);
      // Both term stores are cut back to old rows, the pending count before the call.
      s.quad_pending.truncate(old);
      throw;
    }
    return 0;
  });
}

// All added general constraints take the same form value, written as given.
TVX_API int TVXaddgenconstrs(TVXmodel *model, int numgenconstrs, int form,
                             const char *const *names) {
  return handle_call(Fn::TVXaddgenconstrs, model, [&](TVXmodel &m) -> int {
    Section &s = m.sections[3];
    if (int rc = check_room(m, s, numgenconstrs)) return rc;
    if (numgenconstrs == 0) return 0;
    ElementTable &t = s.pending;
    const size_t old = t.size, n = static_cast<size_t>(numgenconstrs);
    try {
      t.reserve(old + n);
      t.grow(n);
      std::vector<int> &forms = t.ints[attr(AttrIx::GForm).column];
      for (size_t i = 0; i < n; ++i) forms[old + i] = form;
      if (names)
        for (size_t i = 0; i < n; ++i) set_label(t, AttrIx::GLabel, old + i, names[i]);
    } catch (...) {
      t.truncate(old);
      throw;
    }
    return 0;
  });
}

/* ---- removals and the update ---- */

TVX_API int TVXdelvars(TVXmodel *model, int num, const int *ind) {
  // Variables are only marked here; at the update they vanish together with every constraint term
  // that uses them, and the remaining variables are renumbered.
  return handle_call(Fn::TVXdelvars, model,
                     [&](TVXmodel &m) { return delete_elements(m, TVX_KIND_VAR, num, ind); });
}

// Marking only; removed constraints and their rows disappear at the next update.
TVX_API int TVXdelconstrs(TVXmodel *model, int num, const int *ind) {
  return handle_call(Fn::TVXdelconstrs, model,
                     [&](TVXmodel &m) { return delete_elements(m, TVX_KIND_CONSTR, num, ind); });
}

// Marking only; both the linear and quadratic rows of a removed constraint are dropped at the
// update.
TVX_API int TVXdelqconstrs(TVXmodel *model, int num, const int *ind) {
  return handle_call(Fn::TVXdelqconstrs, model,
                     [&](TVXmodel &m) { return delete_elements(m, TVX_KIND_QCONSTR, num, ind); });
}

// Marking only, applied at the next update.
TVX_API int TVXdelgenconstrs(TVXmodel *model, int num, const int *ind) {
  return handle_call(Fn::TVXdelgenconstrs, model,
                     [&](TVXmodel &m) { return delete_elements(m, TVX_KIND_GENCONSTR, num, ind); });
}

TVX_API int TVXupdatemodel(TVXmodel *model) {
  // update_model allocates everything before its first change, so a failed allocation surfaces as
  // TVX_ERROR_OUT_OF_MEMORY through run_guarded with the model as it was.
  return handle_call(Fn::TVXupdatemodel, model, [&](TVXmodel &m) -> int {
    update_model(m);
    return 0;
  });
}

/* ---- test hooks ---- */

TVX_API int TVXtest_setoptimizing(TVXmodel *model, int flag) {
  // A test hook: it bypasses call counting and armed failures.
  return hook_call(model, [&](TVXmodel &m) -> int {
    m.optimizing = flag != 0;
    return 0;
  });
}

// Reads only updated constraints. Passing NULL ind and val returns just the term count, so a
// caller can size buffers first; a row of 3 terms with capacity 2 fails and writes nothing.
TVX_API int TVXtest_getconstrrow(TVXmodel *model, int constr, int capacity, int *nnzP, int *ind,
                                 double *val) {
  return hook_call(model, [&](TVXmodel &m) -> int {
    const Section &s = m.sections[1];
    if (constr < 0 || constr >= s.count())
      return fail(m.error, TVX_ERROR_INDEX_OUT_OF_RANGE, "Constraint index out of range");
    if (!nnzP) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    // Live rows align with live constraints, so row constr spans beg[constr] .. beg[constr+1]-1.
    const long long b = s.lin_live.beg[constr], e = s.lin_live.beg[constr + 1];
    const int n = static_cast<int>(e - b);
    if (ind || val) {
      if (!ind || !val || capacity < n)
        return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Term buffers too small");
      for (int k = 0; k < n; ++k) {
        ind[k] = s.lin_live.first[b + k];
        val[k] = s.lin_live.val[b + k];
      }
    }
    *nnzP = n;
    return 0;
  });
}

// Same protocol as TVXtest_getconstrrow, with the linear and quadratic parts requested
// independently.
TVX_API int TVXtest_getqconstrterms(TVXmodel *model, int qconstr, int lcapacity, int *lnzP,
                                    int *lind, double *lval, int qcapacity, int *qnzP, int *qrow,
                                    int *qcol, double *qval) {
  return hook_call(model, [&](TVXmodel &m) -> int {
    const Section &s = m.sections[2];
    if (qconstr < 0 || qconstr >= s.count())
      return fail(m.error, TVX_ERROR_INDEX_OUT_OF_RANGE, "Quadratic constraint index out of range");
    if (!lnzP || !qnzP) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    const long long lb = s.lin_live.beg[qconstr], le = s.lin_live.beg[qconstr + 1];
    const long long qb = s.quad_live.beg[qconstr], qe = s.quad_live.beg[qconstr + 1];
    const int ln = static_cast<int>(le - lb), qn = static_cast<int>(qe - qb);
    const bool lin_out = lind || lval, quad_out = qrow || qcol || qval;
    // Both parts are checked before anything is written, so a failure leaves all outputs, the
    // counts included, unchanged.
    if ((lin_out && (!lind || !lval || lcapacity < ln)) ||
        (quad_out && (!qrow || !qcol || !qval || qcapacity < qn)))
      return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Term buffers too small");
    if (lin_out)
      for (int k = 0; k < ln; ++k) {
        lind[k] = s.lin_live.first[lb + k];
        lval[k] = s.lin_live.val[lb + k];
      }
    if (quad_out)
      for (int k = 0; k < qn; ++k) {
        qrow[k] = s.quad_live.first[qb + k];
        qcol[k] = s.quad_live.second[qb + k];
        qval[k] = s.quad_live.val[qb + k];
      }
    *lnzP = ln;
    *qnzP = qn;
    return 0;
  });
}

}  // extern "C"
