// Expressions of a .nl body: the nodes of one expression in prefix order
// into the model's node arrays, for both input decoders.
//
// One set of checks serves two paths. The expression loop reads a node in
// its plain form in place (binary: with one bounds check; text: digits or a
// number, then the line end) when it passes the checks below; any other
// node goes to node(), which reads it from the same place, applies the same
// checks and reports what is wrong.
#ifndef NARVEL_NL_EXPR_H
#define NARVEL_NL_EXPR_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "funcs.h"
#include "nl_input.h"

namespace narvel::nlread {

// file_operands() of every file code, as a table for the expression loop.
struct OperandTable {
    int8_t a[op::kFileEnd];
    constexpr OperandTable() : a() {
        for (int32_t c = 0; c < op::kFileEnd; ++c) a[c] = file_operands(c);
    }
};
inline constexpr OperandTable kOperands{};

template <class In>
class ExprReader {
public:
    // n_var and ncom from the header; func_seen: the imported functions
    // declared so far; libs: the libraries that provide them.
    ExprReader(In& in, Model& m, int32_t n_var, int32_t ncom, const std::vector<char>& func_seen,
               const std::unique_ptr<FuncLibs, FuncLibsDeleter>& libs)
        : in_(in), m_(m), nv_(n_var), nvc_(n_var + ncom), func_seen_(func_seen), libs_(libs) {
        stack_.resize(64);
    }

    // One expression; the index of its root node.
    int32_t expr() {
        calls_.clear();
        int32_t root;
        if constexpr (In::kBinary)
            root = in_.swapped() ? expr_loop<true>() : expr_loop<false>();
        else
            root = expr_loop<false>();
        if (!calls_.empty()) check_string_args();
        return root;
    }
    size_t nodes_used() const { return nn_; }
    size_t kids_used() const { return nk_; }

private:
    // ---- the checks
    enum class VarFault { none, out_of_range, undefined };
    // v<j>: a variable, or a defined variable whose V segment came before.
    // dv: the model's defined variables.
    VarFault var_fault(int32_t j, const DefinedVar* dv) const {
        if (uint32_t(j) < uint32_t(nv_)) return VarFault::none;
        if (j < 0 || j >= nvc_) return VarFault::out_of_range;
        return dv[j - nv_].root >= 0 ? VarFault::none : VarFault::undefined;
    }
    enum class CountFault { none, too_few, too_long };
    // An operand count: at least `least`, at most what `room` bytes can hold.
    static CountFault count_fault(int32_t n, int32_t least, size_t room) {
        if (n < least) return CountFault::too_few;
        if (size_t(n) > room) return CountFault::too_long;
        return CountFault::none;
    }
    // o<op>: its operands (file_operands), or 0 for a code that is no file operator.
    static int8_t operands(int32_t op) { return uint32_t(op) < uint32_t(op::kFileEnd) ? kOperands.a[op] : 0; }

    // ---- the general path
    // Nodes and kids in use are nn_ and nk_; the arrays are longer.
    template <class V>
    static void grow(V& v, size_t need) {
        v.resize(std::max({need, v.size() * 2, size_t(64)}));
    }
    int32_t add_node(const Node& nd) {
        if (nn_ >= size_t(INT32_MAX)) in_.fail("expression too large");
        if (nn_ == m_.nodes.size()) grow(m_.nodes, nn_ + 1);
        m_.nodes[nn_] = nd;
        return static_cast<int32_t>(nn_++);
    }
    // Every slot is written before the expression ends.
    int32_t reserve_kids(int32_t n) {
        if (nk_ + size_t(n) >= size_t(INT32_MAX)) in_.fail("expression too large");
        const int32_t first = static_cast<int32_t>(nk_);
        if (nk_ + size_t(n) > m_.kids.size()) grow(m_.kids, nk_ + size_t(n));
        nk_ += size_t(n);
        return first;
    }
    int32_t var_node(int32_t j) {
        switch (var_fault(j, m_.defvars.data())) {
        case VarFault::out_of_range:
            in_.fail("variable " + std::to_string(j) + " out of range (0.." + std::to_string(nvc_ - 1) + ")");
        case VarFault::undefined:
            in_.fail("defined variable " + std::to_string(j) + " used before its V segment");
        case VarFault::none:
            break;
        }
        return add_node(Node{op::var, 0, 0, j});
    }
    // Operand count line of n-ary operators and piecewise-linear terms.
    int32_t operand_count(int32_t least, const char* what) {
        in_.begin_line();
        const int32_t n = in_.integer();
        switch (count_fault(n, least, in_.remaining())) {
        case CountFault::too_few:
            in_.fail(std::string(what) + " needs at least " + std::to_string(least) + ", got " + std::to_string(n));
        case CountFault::too_long:
            in_.fail_eof();
        case CountFault::none:
            break;
        }
        in_.eol();
        return n;
    }

    // Reads one node; for an operator with operands, sets pending_.
    int32_t node() {
        const char k = in_.key();
        switch (k) {
        case 'n': {
            const double v = in_.real();
            in_.eol();
            return add_node(Node::number(v));
        }
        case 'l': {
            const double v = in_.long_const();
            in_.eol();
            return add_node(Node::number(v));
        }
        case 's': {
            const double v = in_.short_const();
            in_.eol();
            return add_node(Node::number(v));
        }
        case 'v': {
            const int32_t j = in_.integer();
            const int32_t id = var_node(j);
            in_.eol();
            return id;
        }
        case 'h': {
            std::string s;
            in_.str(s);
            in_.eol();
            m_.strings.push_back(std::move(s));
            return add_node(Node{op::str, 0, 0, static_cast<int32_t>(m_.strings.size() - 1)});
        }
        case 'f': {
            const long at = in_.here();
            const int32_t i = in_.integer();
            const int32_t n = in_.integer();
            if (i < 0 || size_t(i) >= func_seen_.size() || !func_seen_[size_t(i)])
                in_.fail("call of undeclared imported function " + std::to_string(i));
            const std::string fault = call_fault(m_.funcs[size_t(i)], libs_.get(), n);
            if (!fault.empty()) {
                if constexpr (In::kBinary) in_.fail_at(at, fault);  // at the f byte, as every fault of the call
                in_.fail(fault);
            }
            if (count_fault(n, 0, in_.remaining()) != CountFault::none) in_.fail_eof();
            in_.eol();
            const int32_t first = reserve_kids(n);
            pending_ = n;
            pending_first_ = first;
            const int32_t id = add_node(Node{op::call, n, first, i});
            calls_.push_back({id, at});
            return id;
        }
        case 'o':
            break;
        default:
            if (static_cast<unsigned char>(k) >= 32 && static_cast<unsigned char>(k) < 127)
                in_.fail(std::string("unknown expression node '") + k + "'");
            in_.fail("unknown expression node (byte " + std::to_string(static_cast<unsigned char>(k)) + ")");
        }
        const int32_t op = in_.integer();
        if (!is_file_operator(op)) in_.fail("unknown opcode " + std::to_string(op));
        in_.eol();
        const int32_t ar = operands(op);
        if (ar == 0) return plterm();
        const int32_t n = ar > 0 ? ar : operand_count(-ar, "operator");
        const int32_t first = reserve_kids(n);
        pending_ = n;
        pending_first_ = first;
        return add_node(Node{op, n, first, 0});
    }

    // The string arguments of the expression's calls, which their
    // functions must allow; a fault is placed at its call.
    [[gnu::noinline]] void check_string_args() const {
        for (const auto& [id, at] : calls_) {
            const Node& nd = m_.nodes[size_t(id)];
            for (int32_t k = 0; k < nd.nargs; ++k)
                if (string_valued(m_.nodes[size_t(m_.kids[size_t(nd.first + k)])].op)) {
                    const std::string fault = string_arg_fault(m_.funcs[size_t(nd.index)], libs_.get(), k);
                    if (!fault.empty()) in_.fail_at(at, fault);
                }
        }
    }

    // plterm: slope count p, then 2p-1 constants s1 b1 ... sp, then a variable.
    int32_t plterm() {
        const int32_t p = operand_count(2, "piecewise-linear term: slope count");
        if (p > INT32_MAX / 2) in_.fail("too many slopes");
        const int32_t n = 2 * p;
        const int32_t first = reserve_kids(n);
        const int32_t id = add_node(Node{op::plterm, n, first, 0});
        for (int32_t t = 0; t < n - 1; ++t) {
            const char k = in_.key();
            double v = 0;
            if (k == 'n')
                v = in_.real();
            else if (k == 'l')
                v = in_.long_const();
            else if (k == 's')
                v = in_.short_const();
            else
                in_.fail("piecewise-linear term: expected a constant");
            in_.eol();
            m_.kids[size_t(first + t)] = add_node(Node::number(v));
        }
        if (in_.key() != 'v') in_.fail("piecewise-linear term: expected a variable");
        const int32_t j = in_.integer();
        const int32_t var = var_node(j);
        in_.eol();
        m_.kids[size_t(first + n - 1)] = var;
        return id;
    }

    // node() for the expression loop: the loop's place and counts in, the
    // node's index, operand count (0 for leaves) and first kid out.
    struct Read {
        const char* p;
        int32_t id, a, first;
    };
    [[gnu::noinline]] Read read_node(const char* p, size_t nn, size_t nk) {
        in_.seek(p);
        nn_ = nn;
        nk_ = nk;
        pending_ = 0;
        const int32_t id = node();
        return Read{in_.pos(), id, pending_, pending_first_};
    }

    // ---- the plain forms of text nodes
    // The end of a line at q ("\n" or "\r\n"): the next line, else null.
    static const char* line_end(const char* q, const char* e) {
        if (q < e && *q == '\n') return q + 1;
        if (q + 1 < e && q[0] == '\r' && q[1] == '\n') return q + 2;
        return nullptr;
    }
    // Up to 9 digits at q into v; null unless a line end follows them.
    static const char* digits_line(const char* q, const char* e, int32_t& v) {
        const char* s = q;
        uint32_t x = 0;
        while (q < e && q - s < 9 && static_cast<unsigned char>(*q - '0') < 10) x = x * 10 + uint32_t(*q++ - '0');
        v = static_cast<int32_t>(x);
        return q > s ? line_end(q, e) : nullptr;
    }

    struct Frame {
        int32_t slot;       // next kids entry to fill
        int32_t remaining;  // operands still to read
    };

    // The nodes of one expression in prefix order. Each operator with
    // operands opens a frame that closes with its last operand; the top
    // frame lives in slot/rem, the ones below it in stack_ (they all have
    // operands to come: a frame that gets its last operand is replaced).
    template <bool Swap>
    int32_t expr_loop() {
        const char* p = in_.pos();
        const char* const e = in_.end();
        const char* plim = e - p >= 9 ? e - 8 : p;  // binary, p < plim: at least 9 bytes left
        long line = 0;                             // text: the line of p
        if constexpr (!In::kBinary) line = in_.line();
        const DefinedVar* dv = m_.defvars.data();
        // Node nn < ncap and kids nk + n <= kcap fit, with indices < INT32_MAX.
        size_t nn = nn_, nk = nk_, ncap = 0, kcap = 0;
        Node* nodes = nullptr;
        int32_t* kids = nullptr;
        auto arrays = [&] {
            nodes = m_.nodes.data();
            kids = m_.kids.data();
            ncap = std::min(m_.nodes.size(), size_t(INT32_MAX));
            kcap = std::min(m_.kids.size(), size_t(INT32_MAX) - 1);
        };
        arrays();
        Frame* st = stack_.data();
        size_t scap = stack_.size(), depth = 0;
        int32_t root = -1, slot = 0, rem = 0;
        for (;;) {
            int32_t id = 0, a = 0, first = 0;
            bool done = false;
            // A node read in place: an operator with its a operands to come, or a leaf.
            auto take_op = [&](int32_t op, int32_t n) {
                first = static_cast<int32_t>(nk);
                nodes[nn++] = Node{op, n, first, 0};
                nk += size_t(n);
                done = true;
            };
            auto take_leaf = [&](const Node& leaf) {
                nodes[nn++] = leaf;
                done = true;
            };
            if constexpr (In::kBinary) {
                if (p < plim && nn < ncap) {
                    id = static_cast<int32_t>(nn);
                    const char k = *p;
                    if (k == 'o') {
                        const int32_t op = load<int32_t, Swap>(p + 1);
                        const int32_t ar = operands(op);
                        if (ar > 0) {
                            if (kcap - nk >= 3) {
                                a = ar;
                                p += 5;
                            }
                        } else if (ar < 0) {
                            const int32_t n = load<int32_t, Swap>(p + 5);
                            if (count_fault(n, -ar, size_t(plim - p - 1)) == CountFault::none && size_t(n) <= kcap - nk) {
                                a = n;
                                p += 9;
                            }
                        }
                        if (a) take_op(op, a);
                    } else if (k == 'v') {
                        const int32_t j = load<int32_t, Swap>(p + 1);
                        if (var_fault(j, dv) == VarFault::none) {
                            take_leaf(Node{op::var, 0, 0, j});
                            p += 5;
                        }
                    } else if (k == 'n') {
                        take_leaf(Node::number(load<double, Swap>(p + 1)));
                        p += 9;
                    }
                }
            } else {
                if (p < e && nn < ncap) {
                    id = static_cast<int32_t>(nn);
                    const char k = *p;
                    if (k == 'o') {
                        int32_t op = 0;
                        const char* q = digits_line(p + 1, e, op);
                        const int32_t ar = q ? operands(op) : 0;
                        if (ar > 0) {
                            if (kcap - nk >= 3) {
                                a = ar;
                                p = q;
                                line += 1;
                            }
                        } else if (ar < 0) {
                            int32_t n = 0;
                            const char* r = digits_line(q, e, n);
                            // The room: the bytes after the count line (node() counts from the digits' end).
                            if (r && count_fault(n, -ar, size_t(e - r)) == CountFault::none && size_t(n) <= kcap - nk) {
                                a = n;
                                p = r;
                                line += 2;
                            }
                        }
                        if (a) take_op(op, a);
                    } else if (k == 'v') {
                        int32_t j = 0;
                        const char* q = digits_line(p + 1, e, j);
                        if (q && var_fault(j, dv) == VarFault::none) {
                            take_leaf(Node{op::var, 0, 0, j});
                            p = q;
                            line += 1;
                        }
                    } else if (k == 'n') {
                        double v = 0;
                        const char* q = p + 1 < e && !is_blank(p[1]) ? scan_real(p + 1, e, v) : nullptr;
                        if (q) q = line_end(q, e);
                        if (q) {
                            take_leaf(Node::number(v));
                            p = q;
                            line += 1;
                        }
                    }
                }
            }
            if (!done) {
                if constexpr (!In::kBinary) in_.set_line(line);
                const Read r = read_node(p, nn, nk);
                if constexpr (!In::kBinary) line = in_.line();
                p = r.p;
                id = r.id;
                a = r.a;
                first = r.first;
                nn = nn_;
                nk = nk_;
                arrays();
            }
            if (depth == 0) {
                root = id;
                if (a == 0) break;
                depth = 1;
                slot = first;
                rem = a;
                continue;
            }
            kids[slot++] = id;
            if (a > 0) {
                if (--rem > 0) {
                    if (depth > scap) {
                        stack_.resize(2 * depth);
                        st = stack_.data();
                        scap = stack_.size();
                    }
                    st[depth - 1] = Frame{slot, rem};
                    ++depth;
                }
                slot = first;
                rem = a;
            } else if (--rem == 0) {
                if (--depth == 0) break;
                slot = st[depth - 1].slot;
                rem = st[depth - 1].remaining;
            }
        }
        in_.seek(p);
        if constexpr (!In::kBinary) in_.set_line(line);
        nn_ = nn;
        nk_ = nk;
        return root;
    }

    In& in_;
    Model& m_;
    const int32_t nv_, nvc_;
    const std::vector<char>& func_seen_;
    const std::unique_ptr<FuncLibs, FuncLibsDeleter>& libs_;
    std::vector<std::pair<int32_t, long>> calls_;  // the expression's calls: node, place
    std::vector<Frame> stack_;
    size_t nn_ = 0, nk_ = 0;
    int32_t pending_ = 0, pending_first_ = 0;
};

}  // namespace narvel::nlread

#endif
