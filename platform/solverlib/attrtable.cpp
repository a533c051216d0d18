// The attribute table and the column store the attributes live in.
#include "internal.h"

#include <algorithm>

#include <cctype>
#include <cstdint>

#include <unistd.h>

namespace tvx {

namespace {

constexpr double kInf = TVX_INFINITY;
constexpr double kUndef = TVX_UNDEFINED;

/*
 * Attributes, in listing order.  Names are case-insensitive and each belongs to one kind.
 *
 * Defaults of a new element or model:
 *   model      ModelName: the name given to TVXnewmodel (NULL if none); ModelTag ' ';
 *              Status 1 (loaded, nothing solved); BarIterCount 0; ObjVal, ObjBound,
 *              ObjBoundC TVX_UNDEFINED; IterCount, NodeCount, OpenNodeCount 0.
 *   variable   LB 0, UB TVX_INFINITY, Cost 0, VKind 'C' (or the values given to
 *              TVXaddvars), VLabel the given name or NULL, VPriority 0, X TVX_UNDEFINED.
 *   linear     Level = rhs (0 without), CKind = sense ('<' without), CLabel the given
 *              name or NULL, CGroup 0, Pi and Surplus TVX_UNDEFINED.
 *   quadratic  QLevel = rhs, QKind = sense, QLabel the given name or NULL,
 *              QPi TVX_UNDEFINED.
 *   general    GLabel the given name or NULL, GForm the form given to TVXaddgenconstrs.
 * Strings never set read as NULL.  Values that solving would produce (X, Pi, Surplus,
 * QPi, the progress attributes) are read-only and written only by the test hooks.
 *
 * ModelTag (a char model attribute, which no model value call serves) and VOpaque (a
 * variable attribute of a type no value call serves) exist so that callers can meet
 * attribute types they do not handle.
 */
#define ATTR(name, type, kind, settable, progress, derived, d, i, c) \
  {name, type, kind, settable, progress, Derived::derived, d, i, c, -1}
AttrDef g_attrs[] = {
    ATTR("NumVars", TVX_TYPE_INT, TVX_KIND_MODEL, false, false, NumVars, 0, 0, 0),
    ATTR("NumConstrs", TVX_TYPE_INT, TVX_KIND_MODEL, false, false, NumConstrs, 0, 0, 0),
    ATTR("NumQConstrs", TVX_TYPE_INT, TVX_KIND_MODEL, false, false, NumQConstrs, 0, 0, 0),
    ATTR("NumGenConstrs", TVX_TYPE_INT, TVX_KIND_MODEL, false, false, NumGenConstrs, 0, 0, 0),
    ATTR("ModelName", TVX_TYPE_STRING, TVX_KIND_MODEL, true, false, None, 0, 0, 0),
    ATTR("ModelTag", TVX_TYPE_CHAR, TVX_KIND_MODEL, true, false, None, 0, 0, ' '),
    ATTR("Status", TVX_TYPE_INT, TVX_KIND_MODEL, false, true, None, 0, 1, 0),
    ATTR("BarIterCount", TVX_TYPE_INT, TVX_KIND_MODEL, false, true, None, 0, 0, 0),
    ATTR("ObjVal", TVX_TYPE_DOUBLE, TVX_KIND_MODEL, false, true, None, kUndef, 0, 0),
    ATTR("ObjBound", TVX_TYPE_DOUBLE, TVX_KIND_MODEL, false, true, None, kUndef, 0, 0),
    ATTR("ObjBoundC", TVX_TYPE_DOUBLE, TVX_KIND_MODEL, false, true, None, kUndef, 0, 0),
    ATTR("IterCount", TVX_TYPE_DOUBLE, TVX_KIND_MODEL, false, true, None, 0, 0, 0),
    ATTR("NodeCount", TVX_TYPE_DOUBLE, TVX_KIND_MODEL, false, true, None, 0, 0, 0),
    ATTR("OpenNodeCount", TVX_TYPE_DOUBLE, TVX_KIND_MODEL, false, true, None, 0, 0, 0),
    ATTR("LB", TVX_TYPE_DOUBLE, TVX_KIND_VAR, true, false, None, 0, 0, 0),
    ATTR("UB", TVX_TYPE_DOUBLE, TVX_KIND_VAR, true, false, None, kInf, 0, 0),
    ATTR("Cost", TVX_TYPE_DOUBLE, TVX_KIND_VAR, true, false, None, 0, 0, 0),
    ATTR("VKind", TVX_TYPE_CHAR, TVX_KIND_VAR, true, false, None, 0, 0, 'C'),
    ATTR("VLabel", TVX_TYPE_STRING, TVX_KIND_VAR, true, false, None, 0, 0, 0),
    ATTR("VPriority", TVX_TYPE_INT, TVX_KIND_VAR, true, false, None, 0, 0, 0),
    ATTR("X", TVX_TYPE_DOUBLE, TVX_KIND_VAR, false, false, None, kUndef, 0, 0),
    ATTR("VOpaque", kUnsupportedType, TVX_KIND_VAR, true, false, None, 0, 0, 0),
    ATTR("Level", TVX_TYPE_DOUBLE, TVX_KIND_CONSTR, true, false, None, 0, 0, 0),
    ATTR("CKind", TVX_TYPE_CHAR, TVX_KIND_CONSTR, true, false, None, 0, 0, TVX_LESS_EQUAL),
    ATTR("CLabel", TVX_TYPE_STRING, TVX_KIND_CONSTR, true, false, None, 0, 0, 0),
    ATTR("CGroup", TVX_TYPE_INT, TVX_KIND_CONSTR, true, false, None, 0, 0, 0),
    ATTR("Pi", TVX_TYPE_DOUBLE, TVX_KIND_CONSTR, false, false, None, kUndef, 0, 0),
    ATTR("Surplus", TVX_TYPE_DOUBLE, TVX_KIND_CONSTR, false, false, None, kUndef, 0, 0),
    ATTR("QLevel", TVX_TYPE_DOUBLE, TVX_KIND_QCONSTR, true, false, None, 0, 0, 0),
    ATTR("QKind", TVX_TYPE_CHAR, TVX_KIND_QCONSTR, true, false, None, 0, 0, TVX_LESS_EQUAL),
    ATTR("QLabel", TVX_TYPE_STRING, TVX_KIND_QCONSTR, true, false, None, 0, 0, 0),
    ATTR("QPi", TVX_TYPE_DOUBLE, TVX_KIND_QCONSTR, false, false, None, kUndef, 0, 0),
    ATTR("GLabel", TVX_TYPE_STRING, TVX_KIND_GENCONSTR, true, false, None, 0, 0, 0),
    ATTR("GForm", TVX_TYPE_INT, TVX_KIND_GENCONSTR, false, false, None, 0, 0, 0),
};
#undef ATTR
constexpr int kNumAttrs = static_cast<int>(AttrIx::Count);
static_assert(sizeof(g_attrs) / sizeof(g_attrs[0]) == kNumAttrs,
              "attribute table out of step with the enumeration");

std::string lowered(const char *name) {
  std::string s(name);
  for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

int kind_slot(int kind) {
  switch (kind) {
    case TVX_KIND_MODEL: return 0;
    case TVX_KIND_VAR: return 1;
    case TVX_KIND_CONSTR: return 2;
    case TVX_KIND_QCONSTR: return 3;
    case TVX_KIND_GENCONSTR: return 4;
    default: return -1;
  }
}

/* Built once, on first use: the lookup map and the column numbers. */
struct Catalogue {
  std::unordered_map<std::string, int> by_name;
  Layout layouts[5];

  Catalogue() {
    for (int i = 0; i < kNumAttrs; ++i) {
      AttrDef &a = g_attrs[i];
      by_name.emplace(lowered(a.name), i);
      if (a.derived != Derived::None) continue;
      Layout &l = layouts[kind_slot(a.kind)];
      std::vector<const AttrDef *> *cols = nullptr;
      switch (a.type) {
        case TVX_TYPE_CHAR: cols = &l.chars; break;
        case TVX_TYPE_INT: cols = &l.ints; break;
        case TVX_TYPE_DOUBLE: cols = &l.dbls; break;
        case TVX_TYPE_STRING: cols = &l.strs; break;
        default: break;  // an unsupported type has no values to store
      }
      if (!cols) continue;
      a.column = static_cast<int>(cols->size());
      cols->push_back(&a);
    }
  }
};

const Catalogue &catalogue() {
  static const Catalogue *c = new Catalogue();
  return *c;
}

}  // namespace

int num_attrs() { return kNumAttrs; }

const AttrDef &attr_at(int i) {
  catalogue();  // columns are assigned there
  return g_attrs[i];
}

const AttrDef *find_attr(const char *name) {
  const Catalogue &c = catalogue();
  auto it = c.by_name.find(lowered(name));
  return it == c.by_name.end() ? nullptr : &g_attrs[it->second];
}

const char *type_name(int type) {
  switch (type) {
    case TVX_TYPE_CHAR: return "char";
    case TVX_TYPE_INT: return "int";
    case TVX_TYPE_DOUBLE: return "double";
    case TVX_TYPE_STRING: return "string";
    default: return "an unsupported type";
  }
}

const Layout &layout_of(int kind) { return catalogue().layouts[kind_slot(kind)]; }

void ensure_fits(size_t count, size_t bytes_each) {
  static const size_t ceiling = [] {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page)
                                 : SIZE_MAX;
  }();
  if (bytes_each && count > ceiling / bytes_each) throw std::bad_alloc();
}

/* ---- ElementTable ---- */

ElementTable::ElementTable(int kind) : layout(&layout_of(kind)) {
  chars.resize(layout->chars.size());
  ints.resize(layout->ints.size());
  dbls.resize(layout->dbls.size());
  strs.resize(layout->strs.size());
}

namespace {

// Room for at least n elements, growing geometrically so that a series of additions
// without an update stays linear.
template <class V> void reserve_geometric(V &v, size_t n) {
  if (n > v.capacity()) v.reserve(std::max(n, v.capacity() + v.capacity() / 2));
}

}  // namespace

void ElementTable::reserve(size_t n) {
  ensure_fits(n, chars.size() * sizeof(unsigned char) + ints.size() * sizeof(int) +
                     dbls.size() * sizeof(double) + strs.size() * sizeof(Label));
  for (auto &c : chars) reserve_geometric(c, n);
  for (auto &c : ints) reserve_geometric(c, n);
  for (auto &c : dbls) reserve_geometric(c, n);
  for (auto &c : strs) reserve_geometric(c, n);
}

void ElementTable::grow(size_t n) {
  size_t target = size + n;
  for (size_t k = 0; k < chars.size(); ++k) chars[k].resize(target, layout->chars[k]->char_default);
  for (size_t k = 0; k < ints.size(); ++k) ints[k].resize(target, layout->ints[k]->int_default);
  for (size_t k = 0; k < dbls.size(); ++k) dbls[k].resize(target, layout->dbls[k]->dbl_default);
  for (auto &c : strs) c.resize(target);
  size = target;
}

void ElementTable::truncate(size_t n) noexcept {
  if (n > size) return;
  for (auto &c : chars) c.resize(n);
  for (auto &c : ints) c.resize(n);
  for (auto &c : dbls) c.resize(n);
  for (auto &c : strs) c.resize(n);
  size = n;
}

void SparseRows::reserve_more(size_t nrows, size_t nterms, bool quad) {
  ensure_fits(nrows, sizeof(long long));
  ensure_fits(nterms, sizeof(int) * (quad ? 2 : 1) + sizeof(double));
  reserve_geometric(beg, beg.size() + nrows);
  reserve_geometric(first, first.size() + nterms);
  if (quad) reserve_geometric(second, second.size() + nterms);
  reserve_geometric(val, val.size() + nterms);
}

void SparseRows::truncate(size_t nrows) noexcept {
  if (nrows >= rows()) return;
  size_t nterms = static_cast<size_t>(beg[nrows]);
  beg.resize(nrows + 1);
  first.resize(nterms);
  if (!second.empty()) second.resize(nterms);
  val.resize(nterms);
}

}  // namespace tvx

tvx::Section *_TVXmodel::section(int kind) {
  switch (kind) {
    case TVX_KIND_VAR: return &sections[0];
    case TVX_KIND_CONSTR: return &sections[1];
    case TVX_KIND_QCONSTR: return &sections[2];
    case TVX_KIND_GENCONSTR: return &sections[3];
    default: return nullptr;
  }
}
