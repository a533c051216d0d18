// Attribute calls: information, model values, element values, index lists, test writes.
//
// Order of the checks of a value call (the first that fails decides the code and text):
// optimization in progress, attribute name (NULL, unknown), kind (model or element),
// type, settable (writes), length, buffers, every index, then the values (writes of
// strings).  Nothing is written before all checks have passed.
#include "internal.h"

#include <cstring>
#include <type_traits>

using namespace tvx;

namespace {

// The shared text for every refusal made while the model is optimizing.
const char kInProgress[] = "Optimization in progress";

/* ---- value types ---- */

struct CharT {
  using Stored = unsigned char;
  using In = char;
  using Out = char;
  static constexpr int type = TVX_TYPE_CHAR;
  static constexpr bool is_string = false;
  // Column c of the table's char columns; the index comes from the attribute's definition.
  static std::vector<Stored> &col(ElementTable &t, int c) { return t.chars[c]; }
  static Out get(const Stored &s) { return static_cast<char>(s); }
  static Stored make(In v) { return static_cast<unsigned char>(v); }
};

struct IntT {
  using Stored = int;
  using In = int;
  using Out = int;
  static constexpr int type = TVX_TYPE_INT;
  static constexpr bool is_string = false;
  static std::vector<Stored> &col(ElementTable &t, int c) { return t.ints[c]; }
  static Out get(const Stored &s) { return s; }
  static Stored make(In v) { return v; }
};

struct DblT {
  using Stored = double;
  using In = double;
  using Out = double;
  static constexpr int type = TVX_TYPE_DOUBLE;
  static constexpr bool is_string = false;
  static std::vector<Stored> &col(ElementTable &t, int c) { return t.dbls[c]; }
  static Out get(const Stored &s) { return s; }
  static Stored make(In v) { return v; }
};

/* Strings hand out pointers into the library's own copy, valid until that value is
 * replaced or the model is freed; a never-set string is NULL. */
struct StrT {
  using Stored = Label;
  using In = const char *;
  using Out = char *;
  static constexpr int type = TVX_TYPE_STRING;
  static constexpr bool is_string = true;
  static std::vector<Stored> &col(ElementTable &t, int c) { return t.strs[c]; }
  static Out get(const Stored &s) { return s ? const_cast<char *>(s->c_str()) : nullptr; }
  // A NULL input gives an empty Label, which get turns back into NULL.
  static Stored make(In v) { return v ? Label(new std::string(v)) : Label(); }
};

/* ---- checks ---- */

int lookup(TVXmodel &m, const char *name, const AttrDef **out) {
  // A NULL name is refused before the table is searched.
  if (!name) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No attribute name given");
  const AttrDef *a = find_attr(name);
  if (!a) return fail(m.error, TVX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute " + quoted(name));
  *out = a;
  return 0;
}

int check_type(TVXmodel &m, const char *name, const AttrDef &a, int type) {
  if (a.type == type) return 0;
  // A type code outside the char to string range gets its own message, because type_name is not
  // used for it.
  if (a.type < TVX_TYPE_CHAR || a.type > TVX_TYPE_STRING)
    return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
                "Attribute " + quoted(name) + " is of an unsupported type");
  return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
              "Attribute " + quoted(name) + " is of type " + type_name(a.type));
}

int refuse_readonly(TVXmodel &m, const char *name) {
  return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Attribute " + quoted(name) + " cannot be set");
}

int refuse_index(TVXmodel &m, const char *name) {
  return fail(m.error, TVX_ERROR_INDEX_OUT_OF_RANGE,
              "Index out of range for attribute " + quoted(name));
}

struct Target {
  const AttrDef *attr;
  Section *section;
};

int resolve_element(TVXmodel &m, const char *name, int type, bool write, Target *t) {
  if (m.optimizing) return fail(m.error, TVX_ERROR_OPTIMIZATION_IN_PROGRESS, kInProgress);
  const AttrDef *a = nullptr;
  // The checks run in the order given in the file header: in progress, name, kind, type, then
  // settable.
  if (int rc = lookup(m, name, &a)) return rc;
  if (a->kind == TVX_KIND_MODEL)
    return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
                "Attribute " + quoted(name) + " is not an element attribute");
  if (int rc = check_type(m, name, *a, type)) return rc;
  if (write && !a->settable) return refuse_readonly(m, name);
  t->attr = a;
  // The section that holds the elements of the attribute's kind. Index checks and value columns
  // are both taken from it.
  t->section = m.section(a->kind);
  return 0;
}

/* While optimizing, the model getters still answer for the progress attributes. */
int resolve_model(TVXmodel &m, const char *name, int type, bool write, const AttrDef **out) {
  // The name is looked up early, without recording anything, only to see whether it is a progress
  // attribute. A NULL or unknown name while optimizing still gets the in-progress code.
  const AttrDef *a = name ? find_attr(name) : nullptr;
  if (m.optimizing && !(a && a->progress && !write))
    return fail(m.error, TVX_ERROR_OPTIMIZATION_IN_PROGRESS, kInProgress);
  if (int rc = lookup(m, name, &a)) return rc;
  if (a->kind != TVX_KIND_MODEL)
    return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
                "Attribute " + quoted(name) + " is not a model attribute");
  if (int rc = check_type(m, name, *a, type)) return rc;
  // A derived attribute is never writable, even when its definition is marked settable.
  if (write && (!a->settable || a->derived != Derived::None)) return refuse_readonly(m, name);
  *out = a;
  return 0;
}

// Sections 0 to 3 hold variables, linear, quadratic and general constraints, matching the Derived
// counts.
int derived_value(TVXmodel &m, Derived d) {
  switch (d) {
    case Derived::NumVars: return m.sections[0].count();
    case Derived::NumConstrs: return m.sections[1].count();
    case Derived::NumQConstrs: return m.sections[2].count();
    case Derived::NumGenConstrs: return m.sections[3].count();
    default: return 0;
  }
}

/* ---- model values ---- */

template <class T> int get_model_value(TVXmodel &m, const char *name, typename T::Out *valueP) {
  const AttrDef *a = nullptr;
  if (int rc = resolve_model(m, name, T::type, false, &a)) return rc;
  // The output pointer is checked only after the name, kind and type have passed.
  if (!valueP) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No output given");
  if constexpr (std::is_same<T, IntT>::value) {
    // Only int attributes can be derived. Their value is computed from the section counts on every
    // call, not stored.
    if (a->derived != Derived::None) {
      *valueP = derived_value(m, a->derived);
      return 0;
    }
  }
  *valueP = T::get(T::col(m.attrs, a->column)[0]);
  return 0;
}

template <class T> int set_model_value(TVXmodel &m, const char *name, typename T::In value) {
  const AttrDef *a = nullptr;
  if (int rc = resolve_model(m, name, T::type, true, &a)) return rc;
  if constexpr (T::is_string) {
    // NULL cannot be written to a model string, although a never-set string reads as NULL.
    if (!value) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No string value given");
  }
  T::col(m.attrs, a->column)[0] = T::make(value);
  return 0;
}

/* ---- one element ---- */

template <class T>
int get_element(TVXmodel &m, const char *name, int element, typename T::Out *valueP) {
  Target t;
  if (int rc = resolve_element(m, name, T::type, false, &t)) return rc;
  // The index is checked before the output pointer, following the header's order.
  if (element < 0 || element >= t.section->count()) return refuse_index(m, name);
  if (!valueP) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No output given");
  *valueP = T::get(T::col(t.section->live, t.attr->column)[element]);
  return 0;
}

template <class T>
int set_element(TVXmodel &m, const char *name, int element, typename T::In value) {
  Target t;
  if (int rc = resolve_element(m, name, T::type, true, &t)) return rc;
  if (element < 0 || element >= t.section->count()) return refuse_index(m, name);
  if constexpr (T::is_string) {
    if (!value) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No string value given");
  }
  T::col(t.section->live, t.attr->column)[element] = T::make(value);
  return 0;
}

/* ---- index lists: one resolution, then one pass of checks and one of values ---- */

/* The checks of an index list, in one branch-free pass (it vectorises; a negative index
 * reads as a huge unsigned one), which also tells whether the indices are one stretch
 * ind[0], ind[0] + 1 ... (set only when the checks pass). */
int check_list(TVXmodel &m, const char *name, const Target &t, int len, const int *ind,
               const void *values, bool *one_stretch = nullptr) {
  if (len < 0) return fail(m.error, TVX_ERROR_INVALID_ARGUMENT, "Negative length");
  // NULL arrays are tolerated only when the list is empty.
  if (len > 0 && (!ind || !values))
    return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No index or value array given");
  const unsigned count = static_cast<unsigned>(t.section->count());
  // With first the first index, the list is one stretch when ind[k] - first == k for every k. For
  // count = 5 and ind = [2, 3, 4], every term is 0, so off stays 0. For [2, 4], the second term is
  // 2 ^ 1 = 3. For [-1], the unsigned value 4294967295 is at least 5, so the list is bad.
  const unsigned first = len > 0 ? static_cast<unsigned>(ind[0]) : 0;
  unsigned bad = 0, off = 0;
  for (int k = 0; k < len; ++k) {
    bad |= static_cast<unsigned>(ind[k]) >= count;
    off |= (static_cast<unsigned>(ind[k]) - first) ^ static_cast<unsigned>(k);
  }
  if (bad) return refuse_index(m, name);
  // one_stretch is written only after every index has passed.
  if (one_stretch) *one_stretch = len > 0 && off == 0;
  return 0;
}

/* Calls run(k0, first, n) for each stretch of n consecutive indices first, first + 1 ...
 * starting at position k0 (copied as one piece), and each(k) for every other position,
 * in order.  Index lists are mostly such stretches (whole handles of fresh elements):
 * `one_stretch` when check_list found that the list is one; else they are found block
 * by block with a branch-free test, and neighbouring blocks that continue a stretch
 * extend it. */
template <class Run, class Each>
void by_runs(int len, const int *ind, bool one_stretch, Run &&run, Each &&each) {
  if (one_stretch) {
    // A single stretch needs only one copy.
    run(0, ind[0], len);
    return;
  }
  constexpr int block = 256;
  int run_at = 0, run_first = 0, run_len = 0;  // the stretch being extended
  for (int lo = 0; lo < len; lo += block) {
    // hi is the end of the block, and the last block may be short.
    const int hi = len - lo < block ? len : lo + block;
    const unsigned first = static_cast<unsigned>(ind[lo]);
    unsigned off = 0;
    for (int k = lo; k < hi; ++k)
      off |= (static_cast<unsigned>(ind[k]) - first) ^ static_cast<unsigned>(k - lo);
    // With ind = 0 to 299, the first block 0 to 255 starts a stretch. The second block starts at
    // 256 = 0 + 256 and also has off 0, so the stretch grows to 300 and is copied once at the end.
    if (off == 0 && run_len > 0 && static_cast<int>(first) == run_first + run_len) {
      run_len += hi - lo;
      continue;
    }
    // A block that breaks the stretch first flushes the stretch built so far, so the order is
    // kept.
    if (run_len > 0) run(run_at, run_first, run_len);
    run_len = 0;
    if (off == 0) {
      run_at = lo;
      run_first = static_cast<int>(first);
      run_len = hi - lo;
    } else {
      // A block with any gap is handled one element at a time, even where part of it is
      // consecutive.
      for (int k = lo; k < hi; ++k) each(k);
    }
  }
  if (run_len > 0) run(run_at, run_first, run_len);
}

template <class T>
int get_list(TVXmodel &m, const char *name, int len, const int *ind, typename T::Out *values) {
  Target t;
  if (int rc = resolve_element(m, name, T::type, false, &t)) return rc;
  bool one_stretch = false;
  if (int rc = check_list(m, name, t, len, ind, values, &one_stretch)) return rc;
  const std::vector<typename T::Stored> &col = T::col(t.section->live, t.attr->column);
  // A block copy needs stored and output types to be the same. Char (stored unsigned) and string
  // columns are converted one element at a time.
  if constexpr (std::is_same<typename T::Stored, typename T::Out>::value) {
    by_runs(
        len, ind, one_stretch,
        [&](int k0, int first, int n) {
          std::memcpy(values + k0, col.data() + first, static_cast<size_t>(n) * sizeof *values);
        },
        [&](int k) { values[k] = col[ind[k]]; });
  } else {
    for (int k = 0; k < len; ++k) values[k] = T::get(col[ind[k]]);
  }
  return 0;
}

template <class T>
int set_list(TVXmodel &m, const char *name, int len, const int *ind, const typename T::In *values) {
  Target t;
  if (int rc = resolve_element(m, name, T::type, true, &t)) return rc;
  bool one_stretch = false;
  if (int rc = check_list(m, name, t, len, ind, values, &one_stretch)) return rc;
  std::vector<typename T::Stored> &col = T::col(t.section->live, t.attr->column);
  if constexpr (T::is_string) {
    // Every value is checked for NULL before any column is touched, so a refused list writes
    // nothing.
    for (int k = 0; k < len; ++k)
      if (!values[k]) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No string value given");
    // Copies first, so a failed allocation changes nothing.
    std::vector<Label> fresh;
    fresh.reserve(static_cast<size_t>(len));
    for (int k = 0; k < len; ++k) fresh.push_back(T::make(values[k]));
    // Moving the fresh labels in cannot fail, so either every value is replaced or none is.
    for (int k = 0; k < len; ++k) col[ind[k]] = std::move(fresh[k]);
  } else if constexpr (std::is_same<typename T::Stored, typename T::In>::value) {
    by_runs(
        len, ind, one_stretch,
        [&](int k0, int first, int n) {
          std::memcpy(col.data() + first, values + k0, static_cast<size_t>(n) * sizeof *values);
        },
        [&](int k) { col[ind[k]] = values[k]; });
  } else {
    for (int k = 0; k < len; ++k) col[ind[k]] = T::make(values[k]);
  }
  return 0;
}

/* ---- test writes: every element (or the model value), ignoring the settable flag ---- */

template <class T>
int set_all(TVXmodel *model, const char *name, int len, const typename T::In *values) {
  return hook_call(model, [&](TVXmodel &m) -> int {
    const AttrDef *a = nullptr;
    if (int rc = lookup(m, name, &a)) return rc;
    if (int rc = check_type(m, name, *a, T::type)) return rc;
    // Derived values are computed from the sections, so they have no column to write.
    if (a->derived != Derived::None)
      return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
                  "Attribute " + quoted(name) + " is computed from the model and cannot be set");
    // A model attribute writes the model table. An element attribute writes the live table of its
    // kind's section.
    ElementTable &table = a->kind == TVX_KIND_MODEL ? m.attrs : m.section(a->kind)->live;
    // The list must cover the whole table, one value for each entry in index order.
    if (len < 0 || static_cast<size_t>(len) != table.size)
      return fail(m.error, TVX_ERROR_INVALID_ARGUMENT,
                  "Attribute " + quoted(name) + " needs " + std::to_string(table.size) +
                      " values, got " + std::to_string(len));
    if (len > 0 && !values) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No value array given");
    std::vector<typename T::Stored> &col = T::col(table, a->column);
    if constexpr (T::is_string) {
      std::vector<Label> fresh;
      fresh.reserve(static_cast<size_t>(len));
      for (int k = 0; k < len; ++k) fresh.push_back(T::make(values[k]));
      // Unlike set_list, NULL values are allowed here and give never-set strings. The swap
      // replaces the whole column at once.
      col.swap(fresh);
    } else {
      for (int k = 0; k < len; ++k) col[k] = T::make(values[k]);
    }
    return 0;
  });
}

}  // namespace

extern "C" {

/* ---- information and listing ---- */

TVX_API int TVXgetattrinfo(TVXmodel *model, const char *attrname, int *datatypeP, int *kindP,
                           int *settableP) {
  return handle_call(Fn::TVXgetattrinfo, model, [&](TVXmodel &m) -> int {
    // Unlike the model getters, this call refuses every name while optimizing, progress attributes
    // included.
    if (m.optimizing) return fail(m.error, TVX_ERROR_OPTIMIZATION_IN_PROGRESS, kInProgress);
    const AttrDef *a = nullptr;
    if (int rc = lookup(m, attrname, &a)) return rc;
    // Each output is optional, and a NULL pointer skips it.
    if (datatypeP) *datatypeP = a->type;
    if (kindP) *kindP = a->kind;
    if (settableP) *settableP = a->settable ? 1 : 0;
    return 0;
  });
}

TVX_API int TVXgetnumattributes(TVXmodel *model) {
  // This call returns a count rather than a code, so it takes the lock itself instead of going
  // through handle_call.
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = live_model(model);
  // An armed failure makes the call return -1. The failure's text is recorded only when the model
  // is live.
  if (enter(Fn::TVXgetnumattributes, &armed)) {
    if (is_live) record(model->error, armed.message);
    return -1;
  }
  // A handle that is not a live model also gives -1.
  return is_live ? num_attrs() : -1;
}

TVX_API int TVXgetattrname(TVXmodel *model, int attrnum, char **attrnameP) {
  return handle_call(Fn::TVXgetattrname, model, [&](TVXmodel &m) -> int {
    // This call has no in-progress check, so names can be listed while the model is optimizing.
    if (attrnum < 0 || attrnum >= num_attrs())
      return fail(m.error, TVX_ERROR_INDEX_OUT_OF_RANGE, "Attribute number out of range");
    if (!attrnameP) return fail(m.error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    *attrnameP = const_cast<char *>(attr_at(attrnum).name);
    return 0;
  });
}

/* Values are always in memory: prefetching only confirms the name. */
TVX_API int TVXprefetchattr(TVXmodel *model, const char *attrname) {
  return handle_call(Fn::TVXprefetchattr, model, [&](TVXmodel &m) -> int {
    if (m.optimizing) return fail(m.error, TVX_ERROR_OPTIMIZATION_IN_PROGRESS, kInProgress);
    const AttrDef *a = nullptr;
    return lookup(m, attrname, &a);
  });
}

/* ---- model attributes ---- */

TVX_API int TVXgetintattr(TVXmodel *model, const char *attrname, int *valueP) {
  // Each model getter and setter passes its own Fn and one of the value types to the shared
  // templates.
  return handle_call(Fn::TVXgetintattr, model,
                     [&](TVXmodel &m) { return get_model_value<IntT>(m, attrname, valueP); });
}

TVX_API int TVXsetintattr(TVXmodel *model, const char *attrname, int newvalue) {
  return handle_call(Fn::TVXsetintattr, model,
                     [&](TVXmodel &m) { return set_model_value<IntT>(m, attrname, newvalue); });
}

TVX_API int TVXgetdblattr(TVXmodel *model, const char *attrname, double *valueP) {
  return handle_call(Fn::TVXgetdblattr, model,
                     [&](TVXmodel &m) { return get_model_value<DblT>(m, attrname, valueP); });
}

TVX_API int TVXsetdblattr(TVXmodel *model, const char *attrname, double newvalue) {
  return handle_call(Fn::TVXsetdblattr, model,
                     [&](TVXmodel &m) { return set_model_value<DblT>(m, attrname, newvalue); });
}

TVX_API int TVXgetstrattr(TVXmodel *model, const char *attrname, char **valueP) {
  return handle_call(Fn::TVXgetstrattr, model,
                     [&](TVXmodel &m) { return get_model_value<StrT>(m, attrname, valueP); });
}

TVX_API int TVXsetstrattr(TVXmodel *model, const char *attrname, const char *newvalue) {
  return handle_call(Fn::TVXsetstrattr, model,
                     [&](TVXmodel &m) { return set_model_value<StrT>(m, attrname, newvalue); });
}

/* ---- one element ---- */

TVX_API int TVXgetcharattrelement(TVXmodel *model, const char *attrname, int element,
                                  char *valueP) {
  // One element: the index is checked against the section's current count.
  return handle_call(Fn::TVXgetcharattrelement, model,
                     [&](TVXmodel &m) { return get_element<CharT>(m, attrname, element, valueP); });
}

TVX_API int TVXsetcharattrelement(TVXmodel *model, const char *attrname, int element,
                                  char newvalue) {
  return handle_call(Fn::TVXsetcharattrelement, model, [&](TVXmodel &m) {
    return set_element<CharT>(m, attrname, element, newvalue);
  });
}

TVX_API int TVXgetintattrelement(TVXmodel *model, const char *attrname, int element, int *valueP) {
  return handle_call(Fn::TVXgetintattrelement, model,
                     [&](TVXmodel &m) { return get_element<IntT>(m, attrname, element, valueP); });
}

TVX_API int TVXsetintattrelement(TVXmodel *model, const char *attrname, int element, int newvalue) {
  return handle_call(Fn::TVXsetintattrelement, model, [&](TVXmodel &m) {
    return set_element<IntT>(m, attrname, element, newvalue);
  });
}

TVX_API int TVXgetdblattrelement(TVXmodel *model, const char *attrname, int element,
                                 double *valueP) {
  return handle_call(Fn::TVXgetdblattrelement, model,
                     [&](TVXmodel &m) { return get_element<DblT>(m, attrname, element, valueP); });
}

TVX_API int TVXsetdblattrelement(TVXmodel *model, const char *attrname, int element,
                                 double newvalue) {
  return handle_call(Fn::TVXsetdblattrelement, model, [&](TVXmodel &m) {
    return set_element<DblT>(m, attrname, element, newvalue);
  });
}

TVX_API int TVXgetstrattrelement(TVXmodel *model, const char *attrname, int element,
                                 char **valueP) {
  return handle_call(Fn::TVXgetstrattrelement, model,
                     [&](TVXmodel &m) { return get_element<StrT>(m, attrname, element, valueP); });
}

TVX_API int TVXsetstrattrelement(TVXmodel *model, const char *attrname, int element,
                                 const char *newvalue) {
  return handle_call(Fn::TVXsetstrattrelement, model, [&](TVXmodel &m) {
    return set_element<StrT>(m, attrname, element, newvalue);
  });
}

/* ---- index lists ---- */

TVX_API int TVXgetcharattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                               char *values) {
  // Index lists: one name resolution for the whole list, then one pass of checks and one pass of
  // values.
  return handle_call(Fn::TVXgetcharattrlist, model,
                     [&](TVXmodel &m) { return get_list<CharT>(m, attrname, len, ind, values); });
}

TVX_API int TVXsetcharattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                               const char *values) {
  return handle_call(Fn::TVXsetcharattrlist, model,
                     [&](TVXmodel &m) { return set_list<CharT>(m, attrname, len, ind, values); });
}

TVX_API int TVXgetintattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              int *values) {
  return handle_call(Fn::TVXgetintattrlist, model,
                     [&](TVXmodel &m) { return get_list<IntT>(m, attrname, len, ind, values); });
}

TVX_API int TVXsetintattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              const int *values) {
  return handle_call(Fn::TVXsetintattrlist, model,
                     [&](TVXmodel &m) { return set_list<IntT>(m, attrname, len, ind, values); });
}

TVX_API int TVXgetdblattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              double *values) {
  return handle_call(Fn::TVXgetdblattrlist, model,
                     [&](TVXmodel &m) { return get_list<DblT>(m, attrname, len, ind, values); });
}

TVX_API int TVXsetdblattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              const double *values) {
  return handle_call(Fn::TVXsetdblattrlist, model,
                     [&](TVXmodel &m) { return set_list<DblT>(m, attrname, len, ind, values); });
}

TVX_API int TVXgetstrattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              char **values) {
  return handle_call(Fn::TVXgetstrattrlist, model,
                     [&](TVXmodel &m) { return get_list<StrT>(m, attrname, len, ind, values); });
}

TVX_API int TVXsetstrattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              const char *const *values) {
  return handle_call(Fn::TVXsetstrattrlist, model,
                     [&](TVXmodel &m) { return set_list<StrT>(m, attrname, len, ind, values); });
}

/* ---- test writes ---- */

TVX_API int TVXtest_setcharattrall(TVXmodel *model, const char *attrname, int len,
                                   const char *values) {
  // Unlike the other calls, the test writes pass no Fn. set_all wraps them through hook_call.
  return set_all<CharT>(model, attrname, len, values);
}

TVX_API int TVXtest_setintattrall(TVXmodel *model, const char *attrname, int len,
                                  const int *values) {
  return set_all<IntT>(model, attrname, len, values);
}

TVX_API int TVXtest_setdblattrall(TVXmodel *model, const char *attrname, int len,
                                  const double *values) {
  return set_all<DblT>(model, attrname, len, values);
}

TVX_API int TVXtest_setstrattrall(TVXmodel *model, const char *attrname, int len,
                                  const char *const *values) {
  return set_all<StrT>(model, attrname, len, values);
}

}  // extern "C"
