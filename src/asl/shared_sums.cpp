// Sums the model repeats: a logit's denominator, say, stands in each of its
// shares. Each long sum of variables and numbers that occurs more than once
// becomes a defined variable of its own, after the file's, computed once
// per point; its occurrences read it. The same operands in the same order
// give the same value, so values are unchanged.
#include <algorithm>
#include <bit>

#include "eval_compile.h"

namespace narvel {
namespace {

bool leaf_sum(const Model& m, const Node& nd) {
    for (int32_t k = 0; k < nd.nargs; ++k) {
        const int32_t o = m.nodes[size_t(m.kids[size_t(nd.first + k)])].op;
        if (o != op::var && o != op::num) return false;
    }
    return true;
}

// A leaf's identity: a variable's index, or a number's bits.
uint64_t leaf_key(const Node& nd) {
    return nd.op == op::var ? uint64_t(uint32_t(nd.index)) : std::bit_cast<uint64_t>(nd.value());
}

uint64_t sum_hash(const Model& m, const Node& nd) {
    uint64_t h = 1469598103934665603ull ^ uint64_t(nd.nargs);
    for (int32_t k = 0; k < nd.nargs; ++k) {
        const Node& c = m.nodes[size_t(m.kids[size_t(nd.first + k)])];
        h = (h ^ leaf_key(c) ^ (uint64_t(c.op) << 56)) * 1099511628211ull;
        h ^= h >> 29;
    }
    return h;
}

bool same_sum(const Model& m, const Node& a, const Node& b) {
    if (a.nargs != b.nargs) return false;
    for (int32_t k = 0; k < a.nargs; ++k) {
        const Node& x = m.nodes[size_t(m.kids[size_t(a.first + k)])];
        const Node& y = m.nodes[size_t(m.kids[size_t(b.first + k)])];
        if (x.op != y.op || leaf_key(x) != leaf_key(y)) return false;
    }
    return true;
}

// Leaves in cand only the candidates whose hash another one has (most
// models have none): one pass over an open-addressed table of the hashes,
// so that only those are sorted.
void keep_repeated_hashes(std::vector<std::pair<uint64_t, int32_t>>& cand) {
    size_t cap = 16;
    while (cap < 2 * cand.size()) cap *= 2;
    std::vector<uint64_t> table(cap, 0);  // a hash | 1 (never 0); bit 0 clear once seen twice
    auto slot = [&](uint64_t h) {
        size_t i = size_t(h >> 7) & (cap - 1);
        while (table[i] != 0 && (table[i] | 1) != (h | 1)) i = (i + 1) & (cap - 1);
        return i;
    };
    for (auto& c : cand) {
        c.first |= 1;  // the hash as the table holds it
        const size_t i = slot(c.first);
        table[i] = table[i] == 0 ? c.first : c.first & ~uint64_t(1);
    }
    size_t n = 0;
    for (const auto& c : cand)
        if ((table[slot(c.first)] & 1) == 0) cand[n++] = c;
    cand.resize(n);
}

}  // namespace

void find_shared_sums(Tape& t, const std::vector<int32_t>& long_sums, SharedSums& out) {
    const Model& m = *t.m;
    out.at.clear();
    t.shared_root.clear();
    std::vector<std::pair<uint64_t, int32_t>> cand;
    for (const int32_t v : long_sums)
        if (leaf_sum(m, m.nodes[size_t(v)])) cand.emplace_back(sum_hash(m, m.nodes[size_t(v)]), v);
    if (cand.size() < 2) return;
    keep_repeated_hashes(cand);
    std::sort(cand.begin(), cand.end());
    // Within one hash: the distinct sums, their occurrences, each
    // candidate's sum, each sum's defined variable.
    std::vector<int32_t> reps, count, of, dv;
    for (size_t b = 0, e; b < cand.size(); b = e) {
        for (e = b + 1; e < cand.size() && cand[e].first == cand[b].first;) ++e;
        if (e - b < 2) continue;
        reps.clear();
        count.clear();
        of.resize(e - b);
        for (size_t q = b; q < e; ++q) {
            const Node& nd = m.nodes[size_t(cand[q].second)];
            size_t r = 0;
            while (r < reps.size() && !same_sum(m, nd, m.nodes[size_t(reps[r])])) ++r;
            if (r == reps.size()) {
                reps.push_back(cand[q].second);
                count.push_back(0);
            }
            ++count[r];
            of[q - b] = int32_t(r);
        }
        const int32_t first = t.ncom;
        dv.assign(reps.size(), -1);
        for (size_t r = 0; r < reps.size(); ++r)
            if (count[r] > 1) {
                dv[r] = t.ncom++;
                t.shared_root.push_back(reps[r]);
            }
        if (t.ncom == first) continue;
        for (size_t q = b; q < e; ++q)
            if (dv[size_t(of[q - b])] >= 0) out.at.emplace(cand[q].second, dv[size_t(of[q - b])]);
    }
}

int32_t SharedSums::dv(const Model& m, int32_t v, int32_t self) const {
    if (at.empty() || v == self) return -1;
    const Node& nd = m.nodes[size_t(v)];
    if (nd.op != op::sum || nd.nargs < kSharedSumMin) return -1;
    const auto it = at.find(v);
    return it == at.end() ? -1 : it->second;
}

}  // namespace narvel
