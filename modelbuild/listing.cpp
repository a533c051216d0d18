// The disassembler's listing of a generator expression, read as 3.9 writes it.
//
// The key recovery (genexpr_key.cpp) places each loop variable by the first listing
// line that ends in "(name)": on 3.9 that is the instruction storing the variable, and
// the stores follow the `for` clauses.  Later interpreters list the same expression
// with three changes that move or hide such lines (tv::listing_forms says which this
// interpreter shows), and the reader here undoes each before any line is matched:
//
// - Call marks (3.11 on).  Loads of globals and attributes carry the call protocol in
//   their argument: "(NULL + f)", "(NULL|self + m)", and from 3.13 "(f + NULL)",
//   "(m + NULL|self)", where 3.9 writes "(f)" and "(m)".  The mark is dropped.
// - Fused pairs (3.13 on).  Two local loads or stores in a row become one instruction
//   naming both: "STORE_FAST_LOAD_FAST (i, i)", "STORE_FAST_STORE_FAST (a, b)",
//   "LOAD_FAST_LOAD_FAST (a, b)".  Such a line is split into the two 3.9 would write.
// - Renamed instructions (3.14 on).  Most local loads are LOAD_FAST_BORROW (and their
//   fused pairs LOAD_FAST_BORROW_LOAD_FAST_BORROW), and the loop's iterator is popped by
//   POP_ITER after END_FOR, where 3.9's names are LOAD_FAST and POP_TOP.  The walk reads
//   3.9's names.
// - Inlined comprehensions (3.12 on).  A list, set or dict comprehension inside the
//   expression is compiled into the expression's own code: its loop variables become
//   locals of the generator, and the listing holds its instructions, bracketed by a
//   LOAD_FAST_AND_CLEAR of each variable it binds (which saves the outer value) and,
//   once its loop has ended, a store of each (which puts the value back).  On 3.9 those
//   variables belong to the comprehension's own code, whose listing is not written.
//   Between the first save and the last restore only the loads of the expression's own
//   loop variables stay (where 3.9 writes the LOAD_CLOSURE that hands them to the
//   comprehension); every other line is the comprehension's own and is dropped.
//
// The same walk over the code's instructions tells which locals only inlined
// comprehensions bind: 3.9 has no such locals, so they are no candidate keys.
#include "buildaids.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using tv::Ref;

namespace buildaids {

namespace {

tv::Name n_get_instructions("get_instructions");
tv::Name n_opname("opname");
tv::Name n_argval("argval");

// One instruction as the walk sees it: its name ("" where a line shows none) and the
// variable or argument text it names ("" where none).
struct Instruction {
    std::string op;
    std::string arg;
};

// A line of the listing as 3.9 writes it, with the instruction it shows.
struct Written {
    Instruction ins;
    Ref text;
};

bool is_store(const std::string &op) { return op == "STORE_FAST" || op == "STORE_DEREF"; }

bool is_local_load(const std::string &op) {
    return op == "LOAD_FAST" || op == "LOAD_FAST_CHECK" || op == "LOAD_DEREF" || op == "LOAD_CLOSURE";
}

// Follows the comprehensions compiled into the code being walked, one instruction at a
// time, in listing order.
class InlinedComprehensions {
public:
    // Whether `ins` is an open comprehension's own instruction, one that 3.9 writes in
    // the comprehension's code: all but the loads of the generator's own variables.
    bool own(const Instruction &ins) {
        if (ins.op == "LOAD_FAST_AND_CLEAR") {
            if (open_.empty() || open_.back().phase != Phase::saving) open_.push_back({{}, {}, depth_, Phase::saving});
            open_.back().names.push_back(ins.arg);
            return true;
        }
        if (!open_.empty() && open_.back().phase == Phase::restoring) {
            Region &r = open_.back();
            auto it = std::find(r.unrestored.begin(), r.unrestored.end(), ins.arg);
            if (is_store(ins.op) && it != r.unrestored.end()) {
                r.unrestored.erase(it);
                if (r.unrestored.empty()) open_.pop_back();
                return true;
            }
            // Between the loop's end and the restores only the stack is shuffled.
            if (ins.op != "SWAP" && ins.op != "POP_TOP" && ins.op != "NOP" && !ins.op.empty()) open_.pop_back();
        }
        if (ins.op == "FOR_ITER") {
            ++depth_;
            if (!open_.empty() && open_.back().phase == Phase::saving) open_.back().phase = Phase::looping;
        } else if (ins.op == "END_FOR") {
            --depth_;
            if (!open_.empty() && open_.back().phase == Phase::looping && depth_ == open_.back().depth) {
                open_.back().phase = Phase::restoring;
                open_.back().unrestored = open_.back().names;
            }
        }
        if (open_.empty()) return false;
        // Inside a comprehension 3.9 lists only what the comprehension's own code takes
        // from the generator: the loads of the generator's variables.
        return !is_local_load(ins.op) || binds(ins.arg);
    }

private:
    enum class Phase { saving, looping, restoring };
    struct Region {
        std::vector<std::string> names;       // what the comprehension binds
        std::vector<std::string> unrestored;  // while restoring: names not yet put back
        int depth;                            // loops open around the comprehension
        Phase phase;
    };

    bool binds(const std::string &name) const {
        for (const Region &r : open_)
            if (std::find(r.names.begin(), r.names.end(), name) != r.names.end()) return true;
        return false;
    }

    std::vector<Region> open_;
    int depth_ = 0;
};

// The two instructions 3.9 writes for a fused pair, "A_B" with A and B each LOAD_FAST
// or STORE_FAST over "a, b": A over a, then B over b.  None for any other instruction.
std::vector<Instruction> fused_halves(const Instruction &ins) {
    const size_t comma = ins.arg.find(", ");
    if (comma == std::string::npos || ins.arg.find(", ", comma + 1) != std::string::npos) return {};
    for (const char *a : {"LOAD_FAST", "STORE_FAST"}) {
        const std::string_view head(a);
        const std::string &op = ins.op;
        if (op.size() <= head.size() + 1 || op.compare(0, head.size(), head) != 0 || op[head.size()] != '_') continue;
        const std::string rest = op.substr(head.size() + 1);
        if (rest == "LOAD_FAST" || rest == "STORE_FAST")
            return {{a, ins.arg.substr(0, comma)}, {rest, ins.arg.substr(comma + 2)}};
    }
    return {};
}

// The name 3.9 gives the instruction `op` where this interpreter renamed it.
void rename_as_39(std::string &op, unsigned forms) {
    if (!(forms & tv::listing_renamed_ops)) return;
    static const std::pair<std::string_view, std::string_view> renamed[] = {
        {"LOAD_FAST_BORROW", "LOAD_FAST"},
        {"LOAD_FAST_BORROW_LOAD_FAST_BORROW", "LOAD_FAST_LOAD_FAST"},
        {"POP_ITER", "POP_TOP"},
    };
    for (const auto &[now, then] : renamed)
        if (op == now) {
            op = then;
            return;
        }
}

// The called name of a load's argument with its call mark: "NULL + f", "NULL|self + m",
// "f + NULL", "m + NULL|self" give "f" or "m".
bool strip_call_mark(const std::string &arg, std::string &name) {
    for (const char *mark : {"NULL|self", "NULL"}) {
        const std::string before = std::string(mark) + " + ", after = std::string(" + ") + mark;
        if (arg.size() > before.size() && arg.compare(0, before.size(), before) == 0) {
            name = arg.substr(before.size());
            return true;
        }
        if (arg.size() > after.size() && arg.compare(arg.size() - after.size(), after.size(), after) == 0) {
            name = arg.substr(0, arg.size() - after.size());
            return true;
        }
    }
    return false;
}

bool is_opname(std::string_view t) {
    if (t.empty() || t[0] < 'A' || t[0] > 'Z') return false;
    bool label = t[0] == 'L' && t.size() > 1;  // "L12" of the exception table
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        if (i > 0 && !(c >= '0' && c <= '9')) label = false;
    }
    return !label;
}

// A listing line: its instruction name (the first word that is one) and the text in
// its last parentheses when it ends with them.  `op_at` is where the name starts.
Instruction parse_line(const std::string &line, size_t &op_at) {
    Instruction ins;
    op_at = std::string::npos;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i && is_opname(std::string_view(line).substr(i, j - i))) {
            ins.op = line.substr(i, j - i);
            op_at = i;
            break;
        }
        i = j;
    }
    if (!line.empty() && line.back() == ')') {
        const size_t open = line.rfind('(');
        if (open != std::string::npos) ins.arg = line.substr(open + 1, line.size() - open - 2);
    }
    return ins;
}

// Lines are text the disassembler (or whatever stands in for it) wrote: kept exactly,
// lone surrogates included.
std::string utf8_of(PyObject *text) {
    Ref bytes = tv::own(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Ref text_of(const std::string &s) {
    return tv::own(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// The variables an instruction of the code names, as the listing writes them between
// its parentheses: one name as it is, the pair of a fused instruction as "a, b"; ""
// where the argument is no name (only the arguments of local loads and stores are read).
std::string argument_text(PyObject *argval) {
    if (PyUnicode_Check(argval)) return utf8_of(argval);
    if (PyTuple_Check(argval) && PyTuple_GET_SIZE(argval) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(argval, 0)) &&
        PyUnicode_Check(PyTuple_GET_ITEM(argval, 1)))
        return utf8_of(PyTuple_GET_ITEM(argval, 0)) + ", " + utf8_of(PyTuple_GET_ITEM(argval, 1));
    return std::string();
}

}  // namespace

Ref lines_as_39(PyObject *lines) {
    const unsigned forms = tv::listing_forms();
    if (forms == 0) return tv::borrow(lines);
    Ref out = tv::own(PyList_New(0));
    InlinedComprehensions comprehensions;
    const Py_ssize_t n = PyList_GET_SIZE(lines);
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref line = tv::borrow(PyList_GET_ITEM(lines, k));
        const std::string text = utf8_of(line.get());
        size_t op_at;
        Instruction ins = parse_line(text, op_at);
        rename_as_39(ins.op, forms);
        // What 3.9 writes in this line's place: usually the line itself.
        std::vector<Written> written;
        std::vector<Instruction> halves;
        if (forms & tv::listing_fused_pairs) halves = fused_halves(ins);
        std::string name;
        if (!halves.empty()) {
            const std::string head = text.substr(0, op_at);
            for (const Instruction &half : halves)
                written.push_back(Written{half, text_of(head + half.op + " (" + half.arg + ")")});
        } else if ((forms & tv::listing_call_marks) && ins.op.compare(0, 5, "LOAD_") == 0 &&
                   strip_call_mark(ins.arg, name)) {
            const size_t open = text.rfind('(');
            written.push_back(Written{{ins.op, name}, text_of(text.substr(0, open) + "(" + name + ")")});
        } else {
            written.push_back(Written{ins, std::move(line)});
        }
        for (const Written &w : written) {
            if ((forms & tv::listing_inlined_comprehensions) && comprehensions.own(w.ins)) continue;
            tv::check_status(PyList_Append(out.get(), w.text.get()));
        }
    }
    return out;
}

// Read through the interpreter's own `dis`, not the namespace's: which locals the
// compiler gave to inlined comprehensions is a fact of the code, while the namespace's
// `dis` only writes the listing (a stand-in there need offer nothing but `disassemble`,
// and with a single candidate it is never touched).
Ref comprehension_locals(PyObject *code) {
    Ref result = tv::own(PySet_New(nullptr));
    const unsigned forms = tv::listing_forms();
    if (!(forms & tv::listing_inlined_comprehensions)) return result;
    Ref dis = tv::own(PyImport_ImportModule("dis"));
    Ref instructions = tv::call_method(dis.get(), n_get_instructions, {code});
    Ref it = tv::own(PyObject_GetIter(instructions.get()));
    InlinedComprehensions comprehensions;
    std::vector<std::string> saved, stored;  // saved by comprehensions; stored outside them
    for (;;) {
        Ref item = tv::next_item(it.get());
        if (!item) break;
        Ref opname = tv::getattr(item.get(), n_opname);
        Ref argval = tv::getattr(item.get(), n_argval);
        Instruction ins{utf8_of(opname.get()), argument_text(argval.get())};
        rename_as_39(ins.op, forms);
        // The generator's own code ends with its one return; the exception handlers
        // after it only put comprehension variables back.
        if (ins.op == "RETURN_VALUE" || ins.op == "RETURN_CONST") break;
        std::vector<Instruction> steps;
        if (forms & tv::listing_fused_pairs) steps = fused_halves(ins);
        if (steps.empty()) steps.push_back(std::move(ins));
        for (const Instruction &step : steps) {
            if (step.op == "LOAD_FAST_AND_CLEAR") saved.push_back(step.arg);
            if (!comprehensions.own(step) && is_store(step.op)) stored.push_back(step.arg);
        }
    }
    for (const std::string &name : saved) {
        if (std::find(stored.begin(), stored.end(), name) != stored.end()) continue;
        Ref text = text_of(name);
        tv::check_status(PySet_Add(result.get(), text.get()));
    }
    return result;
}

}  // namespace buildaids
