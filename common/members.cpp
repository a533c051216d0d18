#include "tv/members.h"

#include "tv/calls.h"
#include "tv/errors.h"
#include "tv/versions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tv {

namespace {

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits the parameter list at top-level commas (quotes and brackets respected).
std::vector<std::string> split_params(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : s) {
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

[[noreturn]] void bad_signature(const char *text) {
    raise_format(PyExc_SystemError, "invalid member signature: %s", text);
}

// The literal defaults that signature texts use.
Ref parse_default(const std::string &lit, const char *text) {
    if (lit == "None") return none();
    if (lit == "True") return boolean(true);
    if (lit == "False") return boolean(false);
    if (lit == "[]") return own(PyList_New(0));
    if (lit == "()") return own(PyTuple_New(0));
    if (lit == "{}") return own(PyDict_New());
    if (lit.size() >= 2 && (lit[0] == '\'' || lit[0] == '"') && lit.back() == lit[0]) {
        return own(PyUnicode_FromStringAndSize(lit.data() + 1, static_cast<Py_ssize_t>(lit.size() - 2)));
    }
    const char *b = lit.c_str();
    char *end = nullptr;
    if (lit.find_first_of(".eE") == std::string::npos) {
        long long v = std::strtoll(b, &end, 10);
        if (end != b && *end == '\0') return integer(v);
    } else {
        double d = std::strtod(b, &end);
        if (end != b && *end == '\0') return real(d);
    }
    bad_signature(text);
}

// The interpreter's "Did you mean" for a keyword (3.13 on, unchanged in 3.14 and 3.15):
// an edit distance over the names' UTF-8 bytes, where inserting, deleting or replacing
// a byte costs 2 and replacing a letter by itself in the other case costs 1.  A name is
// suggested when at most a third of the bytes of both names needs a change; the first
// of the nearest wins.  The names are compared without the bytes they share at either
// end; where more than 40 are left on either side nothing is suggested.
constexpr Py_ssize_t edit_cost = 2;
constexpr Py_ssize_t case_cost = 1;
constexpr Py_ssize_t longest_compared = 40;

Py_ssize_t replace_cost(unsigned char a, unsigned char b) {
    // Bytes that differ in their low five bits differ in more than case (a cheap first test).
    if ((a & 31) != (b & 31)) return edit_cost;
    if (a == b) return 0;
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + ('a' - 'A'));
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
    return a == b ? case_cost : edit_cost;
}

// The distance, or any value above `most` once it is certain to exceed it.
Py_ssize_t edit_distance(const char *a, Py_ssize_t na, const char *b, Py_ssize_t nb, Py_ssize_t most) {
    while (na > 0 && nb > 0 && a[0] == b[0]) {
        ++a, ++b;
        --na, --nb;
    }
    while (na > 0 && nb > 0 && a[na - 1] == b[nb - 1]) --na, --nb;
    if (na == 0 || nb == 0) return (na + nb) * edit_cost;
    if (na > longest_compared || nb > longest_compared) return most + 1;
    if (nb < na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if ((nb - na) * edit_cost > most) return most + 1;
    // One row of the table: row[i] is the cost of b's first bytes against a[0..i].
    Py_ssize_t row[longest_compared];
    for (Py_ssize_t i = 0; i < na; ++i) row[i] = (i + 1) * edit_cost;
    Py_ssize_t result = 0;
    for (Py_ssize_t j = 0; j < nb; ++j) {
        Py_ssize_t diagonal = result = j * edit_cost;
        Py_ssize_t row_least = PY_SSIZE_T_MAX;
        for (Py_ssize_t i = 0; i < na; ++i) {
            Py_ssize_t replaced =
                diagonal + replace_cost(static_cast<unsigned char>(b[j]), static_cast<unsigned char>(a[i]));
            diagonal = row[i];
            result = std::min(std::min(result, diagonal) + edit_cost, replaced);
            row[i] = result;
            row_least = std::min(row_least, result);
        }
        if (row_least > most) return most + 1;
    }
    return result;
}

// The parameter to suggest for the keyword `key` (a borrowed name), or nullptr.  A key
// that has no UTF-8 form (a lone surrogate) gets no suggestion, as in the interpreter.
PyObject *nearest_name(const std::vector<PyObject *> &names, PyObject *key) {
    Py_ssize_t nkey = 0;
    const char *k = PyUnicode_AsUTF8AndSize(key, &nkey);
    if (k == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (PyObject *name : names) {
        Py_ssize_t nname = 0;
        const char *n = PyUnicode_AsUTF8AndSize(name, &nname);
        if (n == nullptr) throw PyErrSet{};
        if (nname == nkey && std::memcmp(n, k, static_cast<size_t>(nkey)) == 0) continue;
        Py_ssize_t most = std::min((nkey + nname + 3) * edit_cost / 6, best_distance - 1);
        Py_ssize_t distance = edit_distance(k, nkey, n, nname, most);
        if (distance > most) continue;
        best = name;
        best_distance = distance;
    }
    return best;
}

}  // namespace

void Signature::prepare(const char *text, const char *doc, int flags, void *impl, const std::string &qualname) {
    if (claimed_in_ != 0 && claimed_in_ == setup_generation()) {
        raise_format(PyExc_SystemError, "%s and %s share one member body; each member needs its own function",
                     qualname_.c_str(), qualname.c_str());
    }
    claimed_in_ = setup_generation();
    qualname_ = qualname;
    const char *paren = std::strchr(text, '(');
    params_.clear();
    npositional_ = nrequired_positional_ = 0;
    bound_ = varargs_ = varkw_ = false;
    bound_name_ = Ref();
    take_ = nullptr;
    take_index_ = 0;
    if (paren == nullptr) {
        // A property getter: no parameters but the instance, which the text signature
        // says for inspect; the docstring the property shows is the rest.
        name_ = text;
        docbuf_ = name_ + "($self, /)\n--\n\n" + (doc ? doc : "");
    } else {
        name_.assign(text, paren);
        const char *close = std::strrchr(text, ')');
        if (close == nullptr || close < paren) bad_signature(text);
        std::vector<std::string> parts = split_params(std::string(paren + 1, close));
        bool kwonly = false;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string &p = parts[i];
            if (p.empty()) bad_signature(text);
            if (p[0] == '$') {
                if (i != 0) bad_signature(text);
                // A module is not counted among the arguments; self and cls are.
                bound_ = p != "$module";
                if (bound_) bound_name_ = own(PyUnicode_InternFromString(p.c_str() + 1));
                continue;
            }
            if (p == "*") {
                kwonly = true;
                continue;
            }
            if (p.compare(0, 2, "**") == 0) {
                varkw_ = true;
                continue;
            }
            if (p[0] == '*') {
                varargs_ = true;
                kwonly = true;
                continue;
            }
            if (params_.size() >= static_cast<size_t>(max_params)) bad_signature(text);
            Param param;
            size_t eq = p.find('=');
            std::string pname = trim(p.substr(0, eq));
            param.name = own(PyUnicode_InternFromString(pname.c_str()));
            if (eq != std::string::npos) param.deflt = parse_default(trim(p.substr(eq + 1)), text);
            param.kwonly = kwonly;
            if (!kwonly) {
                ++npositional_;
                if (!param.deflt) nrequired_positional_ = npositional_;
            }
            params_.push_back(std::move(param));
        }
        docbuf_ = std::string(text) + "\n--\n\n" + (doc ? doc : "");
    }
    def_.ml_name = name_.c_str();
    def_.ml_meth = reinterpret_cast<PyCFunction>(impl);
    def_.ml_flags = flags;
    def_.ml_doc = docbuf_.c_str();
}

void Signature::fail_too_many(Py_ssize_t nargs, const Args &out) const {
    // The interpreter's wording, which also counts the keyword-only arguments given:
    // "f() takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were given".
    int extra = bound_ ? 1 : 0;
    Py_ssize_t given = nargs + extra;
    int most = npositional_ + extra;
    int least = nrequired_positional_ + extra;
    Py_ssize_t kwonly_given = 0;
    for (size_t j = 0; j < params_.size(); ++j) {
        if (params_[j].kwonly && out.vals_[j] != nullptr) ++kwonly_given;
    }
    Ref takes = least == most ? own(PyUnicode_FromFormat("%d positional argument%s", most, most == 1 ? "" : "s"))
                              : own(PyUnicode_FromFormat("from %d to %d positional arguments", least, most));
    if (kwonly_given == 0) {
        raise_format(PyExc_TypeError, "%s() takes %U but %zd %s given", qualname_.c_str(), takes.get(), given,
                     given == 1 ? "was" : "were");
    }
    raise_format(
        PyExc_TypeError, "%s() takes %U but %zd positional argument%s (and %zd keyword-only argument%s) were given",
        qualname_.c_str(), takes.get(), given, given == 1 ? "" : "s", kwonly_given, kwonly_given == 1 ? "" : "s");
}

void Signature::fail_unexpected(PyObject *key, PyObject *kwnames) const {
    // The instance (or class) is positional-only; naming it as a keyword is the
    // interpreter's complaint rather than the first unknown keyword.
    if (bound_) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            int eq = PyObject_RichCompareBool(bound_name_.get(), PyTuple_GET_ITEM(kwnames, k), Py_EQ);
            if (eq < 0) throw PyErrSet{};
            if (eq) {
                raise_format(PyExc_TypeError,
                             "%s() got some positional-only arguments passed as keyword arguments: '%U'",
                             qualname_.c_str(), bound_name_.get());
            }
        }
    }
    if (suggests_keywords()) {
        // Every parameter but the bound one may be given by keyword (the bound one is
        // positional-only and so never suggested).
        std::vector<PyObject *> names;
        for (const Param &p : params_) names.push_back(p.name.get());
        if (PyObject *near = nearest_name(names, key)) {
            raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'. Did you mean '%U'?",
                         qualname_.c_str(), key, near);
        }
    }
    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(), key);
}

void Signature::fail_missing(const Args &out) const {
    // The interpreter's wording: "f() missing 2 required positional arguments: 'a' and 'b'".
    for (int pass = 0; pass < 2; ++pass) {
        bool kwonly = pass == 1;
        std::vector<PyObject *> names;
        for (const Param &p : params_) {
            size_t j = static_cast<size_t>(&p - params_.data());
            if (p.kwonly == kwonly && out.vals_[j] == nullptr && !p.deflt) names.push_back(p.name.get());
        }
        if (names.empty()) continue;
        Ref text = str("");
        for (size_t i = 0; i < names.size(); ++i) {
            const char *sep = i == 0 ? "" : (i + 1 < names.size() ? ", " : (names.size() > 2 ? ", and " : " and "));
            Ref piece = own(PyUnicode_FromFormat("%s'%U'", sep, names[i]));
            text = own(PyUnicode_Concat(text.get(), piece.get()));
        }
        raise_format(PyExc_TypeError, "%s() missing %zd required %s argument%s: %U", qualname_.c_str(),
                     static_cast<Py_ssize_t>(names.size()), kwonly ? "keyword-only" : "positional",
                     names.size() == 1 ? "" : "s", text.get());
    }
    raise(PyExc_SystemError, "missing argument not found");
}

void Signature::take_with(TakeStep step, int index) {
    if (step != nullptr && (index < 0 || index >= static_cast<int>(params_.size())))
        raise_format(PyExc_SystemError, "%s has no parameter %d to take", qualname_.c_str(), index);
    take_ = step;
    take_index_ = index;
}

void Signature::bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &out) const {
    // The interpreter's order of complaints: the keywords one by one (unexpected, or a
    // value given twice), then the positional count, then what is missing.
    const int n = static_cast<int>(params_.size());
    Py_ssize_t npos = nargs < npositional_ ? nargs : npositional_;
    for (Py_ssize_t i = 0; i < npos; ++i) out.vals_[i] = args[i];
    for (Py_ssize_t i = npos; i < n; ++i) out.vals_[i] = nullptr;
    if (varkw_) out.varkw_ = own(PyDict_New());
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            int j = 0;
            for (; j < n; ++j) {
                if (params_[j].name.get() == key) break;
            }
            if (j == n) {
                for (j = 0; j < n; ++j) {
                    int eq = PyObject_RichCompareBool(params_[j].name.get(), key, Py_EQ);
                    if (eq < 0) throw PyErrSet{};
                    if (eq) break;
                }
            }
            if (j == n) {
                if (!varkw_) fail_unexpected(key, kwnames);
                check_status(PyDict_SetItem(out.varkw_.get(), key, value));
                continue;
            }
            if (out.vals_[j] != nullptr) {
                raise_format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname_.c_str(),
                             params_[j].name.get());
            }
            out.vals_[j] = value;
        }
    }
    if (nargs > npositional_) {
        if (!varargs_) fail_too_many(nargs, out);
        out.varargs_ = own(PyTuple_New(nargs - npositional_));
        for (Py_ssize_t i = npositional_; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(out.varargs_.get(), i - npositional_, args[i]);
        }
    } else if (varargs_) {
        out.varargs_ = own(PyTuple_New(0));
    }
    for (int j = 0; j < n; ++j) {
        if (out.vals_[j] == nullptr) {
            if (!params_[j].deflt) fail_missing(out);
            out.vals_[j] = params_[j].deflt.get();
        }
    }
    if (take_ != nullptr) out.vals_[take_index_] = take_(out.vals_[take_index_], out.taken_);
}

}  // namespace tv
