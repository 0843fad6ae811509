// The segment grammar of a .nl body: the key letter of each segment picks
// its reader; each reads its items through the input decoder (nl_input.h),
// its expressions through the expression reader (nl_expr.h), and checks
// what it reads against the header's counts and the segments before it.
// The record's structures are built after the last segment (nl_build.h).
#ifndef NARVEL_NL_GRAMMAR_H
#define NARVEL_NL_GRAMMAR_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "nl_build.h"
#include "nl_expr.h"
#include "nl_input.h"

namespace narvel::nlread {

// Walks a .nl body held in memory and turns it into the model's functions, suffixes, expressions,
// bounds and linear lists. The reader loops over key letters, and each one selects a segment
// method that pulls its fields from the shared input cursor in file order, so the order of the
// reads is the format itself. Expression text goes to one expression reader, whose running node
// total the segments can consult. Checks for repeats rest on state kept between segments, and
// tallies gathered on the way go to the record builder once the input is used up. A fault leaves
// by exception, with the model partly filled.
template <class In>
class SegmentReader {
public:
    // Members initialise in declaration order, not in the order written here. ex_ takes n_var_,
    // ncom_ and func_seen_, so these must stay declared ahead of it. func_seen_ is still empty at
    // this point and gets its size in run().
    SegmentReader(ASL* asl, In& in)
        : asl_(asl),
          m_(asl->engine->model),
          in_(in),
          b_(asl),
          n_var_(asl->n_var),
          n_con_(asl->n_con),
          n_obj_(asl->n_obj),
          n_lcon_(asl->n_lcon),
          ncom_(asl->comb + asl->comc + asl->como + asl->comc1 + asl->como1),
          ex_(in, m_, n_var_, ncom_, func_seen_, asl->engine->funcs) {}

    // Every segment, then the record's structures.
    void run() {
        // The bytes left, divided by the smallest encoding of a node, bound how many nodes the
        // body can hold: 3000 bytes of text at 3 bytes each give at most 1000.
        b_.setup(in_.remaining() / In::kMinNodeBytes);
        // Zero means "not listed yet", because lin_list raises stamp_ to at least 1 before it
        // compares.
        mark_.assign(size_t(n_var_), 0);
        func_seen_.assign(size_t(asl_->nfunc), 0);
        while (!in_.at_end()) {
            const char k = in_.key();
            in_.set_segment(k);
            switch (k) {
            case 'F': seg_F(); break;
            case 'S': seg_S(); break;
            case 'V': seg_V(); break;
            case 'C': seg_C(); break;
            case 'L': seg_L(); break;
            case 'O': seg_O(); break;
            case 'd': seg_x(false); break;
            case 'x': seg_x(true); break;
            case 'r': seg_bounds(true); break;
            case 'b': seg_bounds(false); break;
            case 'k': seg_k(true); break;
            case 'K': seg_k(false); break;
            case 'J': seg_J(); break;
            case 'G': seg_G(); break;
            default:
                // The casts matter where char is signed: byte 200 would otherwise be tested and
                // printed as -56. Bytes outside printable ASCII are reported by number.
                if (static_cast<unsigned char>(k) >= 32 && static_cast<unsigned char>(k) < 127)
                    in_.fail(std::string("unknown segment letter '") + k + "'");
                in_.fail("unknown segment letter (byte " + std::to_string(static_cast<unsigned char>(k)) + ")");
            }
            // With the letter cleared, an end-of-file fault raised between segments does not name
            // the one just completed.
            in_.set_segment(0);
        }
        // Runs after the loop because the node and child totals and the tally are final only when
        // no segment is left.
        b_.finish(t_, ex_.nodes_used(), ex_.kids_used());
    }

private:
    // Binary: the loops over the items of a segment read the items that pass
    // every check in place, with one bounds check each, and leave the rest
    // to the general code, which reports what is wrong.

    // ---- checks
    int32_t index(int32_t i, int32_t n, const char* what) {
        // With n equal to 0 no index passes, so a segment for an item the header does not declare
        // is refused here.
        if (i < 0 || i >= n)
            in_.fail(std::string(what) + " " + std::to_string(i) + " out of range (0.." + std::to_string(n - 1) + ")");
        return i;
    }
    // Both ends are allowed, unlike index(), where n itself is already out of range.
    int32_t count(int32_t n, int32_t lo, int32_t hi, const char* what) {
        if (n < lo || n > hi)
            in_.fail(std::string(what) + " " + std::to_string(n) + " out of range (" + std::to_string(lo) + ".." +
                     std::to_string(hi) + ")");
        return n;
    }

    // ---- segments
    void seg_F() {
        int32_t i = in_.integer();
        int32_t type = in_.integer();
        int32_t nargs = in_.integer();
        std::string name;
        in_.name(name);
        index(i, asl_->nfunc, "function number");
        if (type != 0 && type != 1) in_.fail("function type must be 0 or 1");
        if (func_seen_[size_t(i)]) in_.fail("function " + std::to_string(i) + " declared twice");
        // The libraries are loaded at the first declaration. A function no
        // library provides fails its first call.
        std::string fault;
        // The lookup needs the name, so it comes before the name is moved into the declaration
        // below. A fault text stops the read; impl is stored as returned.
        const int32_t impl = find_imported(asl_, name, fault);
        if (!fault.empty()) in_.fail(fault);
        in_.eol();
        // Set only after the checks have passed; a later F segment with the same number then fails
        // the test above.
        func_seen_[size_t(i)] = 1;
        FuncDecl& f = m_.funcs[size_t(i)];
        f.name = std::move(name);
        f.type = type;
        f.nargs = nargs;
        f.impl = impl;
    }

    void seg_S() {
        int32_t kind = in_.integer();
        int32_t n = in_.integer();
        std::string name;
        in_.name(name);
        if (kind < 0 || kind > 7) in_.fail("suffix kind " + std::to_string(kind) + " out of range (0..7)");
        static const char* what[] = {"variable", "constraint", "objective", "problem"};
        // Stays 1 for kind & 3 equal to 3, the problem itself, whose only valid index is 0.
        int32_t items = 1;
        switch (kind & 3) {
        case 0: items = n_var_; break;
        // Constraint suffixes span both sorts of constraint: with 10 algebraic and 2 logical ones,
        // indices 0 to 11 are accepted.
        case 1: items = n_con_ + n_lcon_; break;
        case 2: items = n_obj_; break;
        }
        count(n, 0, items, "suffix value count");
        in_.eol();
        Suffix s;
        s.name = std::move(name);
        s.kind = kind;
        s.index.reserve(size_t(n));
        // Bit 4 selects the value type and the low two bits the item, so kind 5 is a real-valued
        // constraint suffix. Just one of rvalue and ivalue is filled, in step with index.
        bool is_real = kind & 4;
        for (int32_t j = 0; j < n; ++j) {
            in_.begin_line();
            int32_t ix = index(in_.integer(), items, what[kind & 3]);
            s.index.push_back(ix);
            if (is_real)
                s.rvalue.push_back(in_.real());
            else
                s.ivalue.push_back(in_.suffix_int());
            in_.eol();
        }
        m_.suffixes.push_back(std::move(s));
    }

    void seg_V() {
        int32_t j = in_.integer();
        int32_t nlin = in_.integer();
        int32_t pos = in_.integer();
        // Defined variables are numbered after the ordinary ones. With 10 variables and 3 defined
        // ones, j runs from 10 to 12 and the slot in defvars is j - 10.
        if (j < n_var_ || j >= n_var_ + ncom_)
            in_.fail("defined variable " + std::to_string(j) + " out of range (" + std::to_string(n_var_) + ".." +
                     std::to_string(n_var_ + ncom_ - 1) + ")");
        DefinedVar& d = m_.defvars[size_t(j - n_var_)];
        if (d.root >= 0 || defvar_open_ == j) in_.fail("defined variable " + std::to_string(j) + " defined twice");
        count(nlin, 0, n_var_, "linear term count");
        in_.eol();
        d.pos = pos;
        d.lin.reserve(size_t(nlin));
        int32_t t = 0;
        if constexpr (In::kBinary) {
            const char* p = in_.pos();
            // An item is 12 bytes, a 4-byte index and an 8-byte coefficient. On a bad index or too
            // few bytes, p and t both stay at that item, so the general loop resumes exactly
            // there.
            for (; t < nlin && in_.end() - p >= 12; ++t, p += 12) {
                int32_t v = in_.template field<int32_t>(p);
                // The unsigned comparison also catches negative indices: -1 becomes 4294967295,
                // which is beyond any count.
                if (uint32_t(v) >= uint32_t(n_var_)) break;
                d.lin.push_back({v, in_.template field<double>(p + 4)});
            }
            in_.seek(p);
        }
        for (; t < nlin; ++t) {
            in_.begin_line();
            int32_t v = index(in_.integer(), n_var_, "variable");
            double c = in_.real();
            in_.eol();
            d.lin.push_back({v, c});
        }
        defvar_open_ = j;
        // Nodes are appended as the expression is read, so those from n0 up belong to this
        // variable. The scan below stops once the flag is set, and later V segments then skip it.
        const size_t n0 = ex_.nodes_used();
        int32_t root = ex_.expr();
        defvar_open_ = -1;
        m_.defvars[size_t(j - n_var_)].root = root;
        // Its nodes, just written: whether it reads a defined variable.
        for (size_t q = n0, q1 = ex_.nodes_used(); q < q1 && !m_.defvar_reads_defvar; ++q)
            m_.defvar_reads_defvar = m_.nodes[q].op == op::var && m_.nodes[q].index >= n_var_;
    }

    void seg_C() {
        int32_t i = index(in_.integer(), n_con_, "constraint");
        // A root of 0 or more means the constraint already has its expression. The index check
        // comes first because i is used as a subscript here.
        if (m_.con_root[size_t(i)] >= 0) in_.fail("second C segment for constraint " + std::to_string(i));
        in_.eol();
        m_.con_root[size_t(i)] = ex_.expr();
    }

    void seg_L() {
        int32_t i = index(in_.integer(), n_lcon_, "logical constraint");
        if (m_.lcon_root[size_t(i)] >= 0) in_.fail("second L segment for logical constraint " + std::to_string(i));
        in_.eol();
        m_.lcon_root[size_t(i)] = ex_.expr();
    }

    void seg_O() {
        int32_t i = index(in_.integer(), n_obj_, "objective");
        int32_t sense = in_.integer();
        if (m_.obj_root[size_t(i)] >= 0) in_.fail("second O segment for objective " + std::to_string(i));
        in_.eol();
        // Any nonzero sense is stored as 1.
        asl_->objtype[i] = sense != 0;
        int32_t root = ex_.expr();
        m_.obj_root[size_t(i)] = root;
        const Node& nd = m_.nodes[size_t(root)];
        // The constant is taken only when the whole expression is a single number: 3.5 alone gives
        // 3.5, while a sum containing 3.5 gives 0.
        m_.obj_const[size_t(i)] = nd.op == op::num ? nd.value() : 0.0;
    }

    void seg_x(bool primal) {
        int32_t n = in_.integer();
        int32_t items = primal ? n_var_ : n_con_;
        count(n, 0, items, primal ? "starting value count" : "starting dual count");
        in_.eol();
        real* val = primal ? asl_->X0 : asl_->pi0;
        // The flags tell a value given as 0 from one not given. Items may come in any order, and a
        // repeated index overwrites the earlier value.
        char* have = primal ? asl_->havex0 : asl_->havepi0;
        int32_t t = 0;
        if constexpr (In::kBinary) {
            const char* p = in_.pos();
            for (; t < n && in_.end() - p >= 12; ++t, p += 12) {
                int32_t i = in_.template field<int32_t>(p);
                if (uint32_t(i) >= uint32_t(items)) break;
                val[i] = in_.template field<double>(p + 4);
                have[i] = 1;
            }
            in_.seek(p);
        }
        for (; t < n; ++t) {
            in_.begin_line();
            int32_t i = index(in_.integer(), items, primal ? "variable" : "constraint");
            double v = in_.real();
            in_.eol();
            val[i] = v;
            have[i] = 1;
        }
    }

    void seg_bounds(bool rows) {
        // The flag lives in the tally, so finish() also receives whether each bounds segment was
        // present.
        bool& seen = rows ? t_.seen_r : t_.seen_b;
        if (seen) in_.fail(rows ? "second r segment" : "second b segment");
        seen = true;
        in_.eol();
        int32_t n = rows ? n_con_ : n_var_;
        real* lo = rows ? asl_->LUrhs : asl_->LUv;
        real* up = rows ? asl_->Urhsx : asl_->Uvx;
        int32_t i = 0;
        if constexpr (In::kBinary) {
            const char* p = in_.pos();
            // 17 bytes is the longest record handled here, a code and two doubles, so one check
            // covers all the codes. Shorter records near the end of the file fall to the general
            // loop: ten trailing '3' codes take only 10 bytes.
            for (; i < n && in_.end() - p >= 17; ++i) {
                double l = -INFINITY, u = INFINITY;
                switch (*p) {
                case '0':
                    l = in_.template field<double>(p + 1);
                    u = in_.template field<double>(p + 9);
                    p += 17;
                    break;
                case '1':
                    u = in_.template field<double>(p + 1);
                    p += 9;
                    break;
                case '2':
                    l = in_.template field<double>(p + 1);
                    p += 9;
                    break;
                case '3':
                    p += 1;
                    break;
                case '4':
                    l = u = in_.template field<double>(p + 1);
                    p += 9;
                    break;
                default:
                    // p still points at the code byte, so the general loop reads this record again
                    // from its start. It handles code 5, reports unknown codes, and also reads the
                    // rest of the segment.
                    goto general;
                }
                lo[i] = l;
                up[i] = u;
            }
        general:
            in_.seek(p);
        }
        for (; i < n; ++i) {
            char c = in_.key();
            double l = -INFINITY, u = INFINITY;
            switch (c) {
            case '0':
                l = in_.real();
                u = in_.real();
                break;
            case '1':
                u = in_.real();
                break;
            case '2':
                l = in_.real();
                break;
            case '3':
                break;
            case '4':
                l = u = in_.real();
                break;
            case '5': {
                if (!rows) in_.fail("complementarity code 5 in the b segment");
                int32_t k = in_.integer();
                int32_t v = in_.integer();
                // The variable number counts from 1 here, unlike the other indices in the body,
                // and is stored in cvar unchanged.
                if (v < 1 || v > n_var_)
                    in_.fail("complementary variable " + std::to_string(v) + " out of range (1.." + std::to_string(n_var_) +
                             ")");
                if (!asl_->cvar) in_.fail("complementarity condition, but the header declares none");
                asl_->cvar[i] = v;
                ++t_.ncc;
                if (i < asl_->nlc) ++t_.nlcc;
                // Bit 2 of k removes the lower bound and bit 1 the upper one; a bound that remains
                // is 0. So k = 1 gives 0 to infinity, k = 2 gives minus infinity to 0, and k = 3
                // leaves the row free.
                l = (k & 2) ? -INFINITY : 0.0;
                u = (k & 1) ? INFINITY : 0.0;
                break;
            }
            default:
                in_.fail(std::string("bad bound code '") + c + "'");
            }
            in_.eol();
            lo[i] = l;
            up[i] = u;
        }
    }

    // Both forms describe the same columns: entry counts 2, 0, 3 appear as 2, 2, 5 in a k segment
    // and as 2, 0, 3 in a K segment. The values are only checked, not stored; seg_J counts the
    // columns from the entries themselves. The two letters share have_k_, so a file may hold one
    // or the other.
    void seg_k(bool cumulative) {
        if (have_k_) in_.fail("second k segment");
        have_k_ = true;
        int32_t m = in_.integer();
        // The last column is left out, since its end is the total number of entries.
        if (m != n_var_ - 1)
            in_.fail("column count " + std::to_string(m) + ", wanted " + std::to_string(n_var_ - 1));
        in_.eol();
        long long sum = 0;
        for (int32_t j = 1; j < n_var_; ++j) {
            in_.begin_line();
            long long v = in_.integer();
            if (cumulative) {
                if (v < sum) in_.fail("column starts must not decrease");
                sum = v;
            } else {
                if (v < 0) in_.fail("negative column count");
                sum += v;
            }
            // Tested at each step, so sum stays within nzc from one column to the next.
            if (sum > asl_->nzc) in_.fail("column start beyond nzc = " + std::to_string(asl_->nzc));
            in_.eol();
        }
    }

    void lin_list(std::vector<LinTerm>& out, int32_t n, bool& sorted) {
        // A new stamp makes all marks from earlier lists stale at once, so mark_ need not be
        // cleared for each list.
        ++stamp_;
        out.reserve(size_t(n));
        int32_t prev = -1;
        sorted = true;
        int32_t t = 0;
        if constexpr (In::kBinary) {
            const char* p = in_.pos();
            bool up = true;
            for (; t < n && in_.end() - p >= 12; ++t, p += 12) {
                int32_t v = in_.template field<int32_t>(p);
                // A repeated variable also leaves the fast loop, so that the general loop can name
                // it in its message.
                if (uint32_t(v) >= uint32_t(n_var_) || mark_[size_t(v)] == stamp_) break;
                mark_[size_t(v)] = stamp_;
                up &= v >= prev;
                prev = v;
                out.push_back({v, in_.template field<double>(p + 4)});
            }
            // The order found so far carries over along with prev, so the general loop compares
            // its first item with the last one read here.
            sorted = up;
            in_.seek(p);
        }
        for (; t < n; ++t) {
            in_.begin_line();
            int32_t v = index(in_.integer(), n_var_, "variable");
            double c = in_.real();
            if (mark_[size_t(v)] == stamp_) in_.fail("variable " + std::to_string(v) + " listed twice");
            mark_[size_t(v)] = stamp_;
            in_.eol();
            if (v < prev) sorted = false;
            prev = v;
            out.push_back({v, c});
        }
    }

    // A J or G segment: item, entry count, then the list, into lists[item]
    // (unsorted set when it is not in variable order); the list read.
    const std::vector<LinTerm>& gradient_list(std::vector<std::vector<LinTerm>>& lists, int32_t items, const char* item,
                                              char seg, long long& entries, bool& unsorted) {
        const int32_t i = index(in_.integer(), items, item);
        const int32_t n = in_.integer();
        std::vector<LinTerm>& list = lists[size_t(i)];
        // A non-empty list is the sign of an earlier segment. This works because the count below
        // must be at least 1, so a segment that was read cannot leave its list empty.
        if (!list.empty()) in_.fail(std::string("second ") + seg + " segment for " + item + " " + std::to_string(i));
        count(n, 1, n_var_, "entry count");
        in_.eol();
        bool sorted;
        lin_list(list, n, sorted);
        // Only ever raised: one list out of order marks the whole set, and later sorted lists do
        // not reset it.
        if (!sorted) unsorted = true;
        entries += n;
        return list;
    }

    void seg_J() {
        int* cols = b_.column_counts();
        // Variable v is counted in slot v + 1, so an entry for variable 2 raises cols[3]; with
        // this layout a running sum yields column starts. The list is a reference into con_lin,
        // which outlives the loop.
        for (const LinTerm& t : gradient_list(m_.con_lin, n_con_, "constraint", 'J', t_.nzc, t_.unsorted_rows))
            ++cols[t.var + 1];
    }

    void seg_G() { gradient_list(m_.obj_lin, n_obj_, "objective", 'G', t_.nzo, t_.unsorted_obj); }

    ASL* asl_;
    // Refers to the engine's model, so what the segments store is in place at once, before
    // finish() runs.
    Model& m_;
    In& in_;
    RecordBuilder b_;
    const int32_t n_var_, n_con_, n_obj_, n_lcon_, ncom_;
    std::vector<char> func_seen_;  // F segments read
    ExprReader<In> ex_;
    // Entry totals, order flags, bounds segments seen and complementarity counts, collected across
    // segments for finish().
    BodyTally t_;
    int32_t defvar_open_ = -1;    // the V segment being read
    std::vector<int32_t> mark_;   // per variable: stamp_ when listed in the current linear list
    // Number of the current linear list, shared by J and G segments because both go through
    // lin_list.
    int32_t stamp_ = 0;
    bool have_k_ = false;
};

}  // namespace narvel::nlread

#endif
