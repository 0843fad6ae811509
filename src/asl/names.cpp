// var_name, con_name, lcon_name, obj_name: the names in stub.col and stub.row.
//
// Each file is read once, at the first request of one of its names, and only
// as far as it names items: a model with a million variables costs one pass
// over its .col file, one block of default names for what the file leaves
// out, and one pointer per item; a request after that is an index.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine.h"

namespace narvel {

namespace {

// A run of items that share a default name: _svar[1], _svar[2], ...
struct DefaultRun {
    const char* prefix;
    int count;
};

}  // namespace

// The names of one file's items, in file order.
struct NameFile {
    bool loaded = false;
    std::vector<char> text;      // the file's lines, each ended by a NUL
    std::vector<char> defaults;  // the default names, each ended by a NUL
    std::vector<const char*> at;
};

struct NameTable {
    const char* read_for = nullptr;  // asl->filename the names belong to
    NameFile col;                    // variables
    NameFile row;                    // constraints, logical constraints, objectives
};

void NameTableDeleter::operator()(NameTable* t) const { delete t; }

namespace {

constexpr size_t kChunk = 1 << 16;

// Reads path up to the end of its n-th line into text. A missing or
// unreadable file gives no lines.
void read_lines(const std::string& path, size_t n, std::vector<char>& text) {
    text.clear();
    if (n == 0) return;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    size_t lines = 0, scanned = 0;
    bool failed = false;
    while (lines < n) {
        size_t have = text.size();
        text.resize(have + kChunk);
        size_t got = std::fread(text.data() + have, 1, kChunk, f);
        text.resize(have + got);
        const char* b = text.data();
        size_t in_chunk = size_t(std::count(b + scanned, b + text.size(), '\n'));
        if (lines + in_chunk < n) {
            lines += in_chunk;
            scanned = text.size();
        } else {
            for (; lines < n; ++scanned) lines += b[scanned] == '\n';
        }
        if (lines == n) {
            text.resize(scanned);  // drop what follows the last line needed
            break;
        }
        if (got < kChunk) {
            failed = std::ferror(f) != 0;
            break;
        }
    }
    std::fclose(f);
    if (failed) text.clear();
}

// Splits text into lines in place (line ends, with a CR before them, become
// NULs) and points at[i] at line i; an empty line or a line past the end
// leaves at[i] null.
void split_lines(std::vector<char>& text, std::vector<const char*>& at) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');  // no final newline
    char* const b = text.data();
    size_t i = 0, start = 0;
    for (size_t p = 0; p < text.size() && i < at.size(); ++p) {
        if (b[p] != '\n') continue;
        size_t end = p;
        if (end > start && b[end - 1] == '\r') --end;
        b[end] = '\0';
        b[p] = '\0';
        if (end > start) at[i] = b + start;
        ++i;
        start = p + 1;
    }
}

// Gives every item still without a name its default one.
void fill_defaults(const std::vector<DefaultRun>& runs, std::vector<char>& buf, std::vector<const char*>& at) {
    auto each_missing = [&](auto&& f) {
        size_t i = 0;
        for (const DefaultRun& r : runs)
            for (int k = 1; k <= r.count; ++k, ++i)
                if (!at[i]) f(i, r.prefix, k);
    };
    size_t size = 0;
    each_missing([&](size_t, const char* prefix, int k) {
        char digits[16];
        auto e = std::to_chars(digits, digits + sizeof digits, k).ptr;
        size += std::strlen(prefix) + size_t(e - digits) + 3;  // "[", "]", NUL
    });
    buf.resize(size);
    char* p = buf.data();
    each_missing([&](size_t i, const char* prefix, int k) {
        at[i] = p;
        size_t n = std::strlen(prefix);
        std::memcpy(p, prefix, n);
        p += n;
        *p++ = '[';
        p = std::to_chars(p, buf.data() + buf.size(), k).ptr;
        *p++ = ']';
        *p++ = '\0';
    });
}

void load(NameFile& f, const std::string& path, const std::vector<DefaultRun>& runs) {
    size_t n = 0;
    for (const DefaultRun& r : runs) n += size_t(r.count);
    read_lines(path, n, f.text);
    f.at.assign(n, nullptr);
    split_lines(f.text, f.at);
    fill_defaults(runs, f.defaults, f.at);
    f.loaded = true;
}

enum class Item { var, con, lcon, obj };

const char* name_of(ASL* asl, Item item, int i) noexcept {
    if (!asl || !asl->engine || !asl->filename || !asl->stub_end || i < 0) return nullptr;
    int count = 0;
    size_t offset = 0;
    switch (item) {
    case Item::var: count = asl->n_var; break;
    case Item::con: count = asl->n_con; break;
    case Item::lcon: count = asl->n_lcon, offset = size_t(asl->n_con); break;
    case Item::obj: count = asl->n_obj, offset = size_t(asl->n_con) + size_t(asl->n_lcon); break;
    }
    if (i >= count) return nullptr;
    Engine& e = *asl->engine;
    if (!e.names || e.names->read_for != asl->filename) {
        e.names.reset(new (std::nothrow) NameTable());  // a new problem: the old names go
        if (!e.names) return nullptr;
        e.names->read_for = asl->filename;
    }
    NameFile& f = item == Item::var ? e.names->col : e.names->row;
    if (!f.loaded) {
        try {
            std::string stub(asl->filename, asl->stub_end);
            if (item == Item::var)
                load(f, stub + ".col", {{"_svar", asl->n_var}});
            else
                load(f, stub + ".row", {{"_scon", asl->n_con}, {"_slogcon", asl->n_lcon}, {"_sobj", asl->n_obj}});
        } catch (const std::bad_alloc&) {
            f = NameFile();  // the other file's names stay valid
            return nullptr;
        }
    }
    return f.at[offset + size_t(i)];
}

}  // namespace
}  // namespace narvel

const char* var_name(ASL* asl, int i) { return narvel::name_of(asl, narvel::Item::var, i); }
const char* con_name(ASL* asl, int i) { return narvel::name_of(asl, narvel::Item::con, i); }
const char* lcon_name(ASL* asl, int i) { return narvel::name_of(asl, narvel::Item::lcon, i); }
const char* obj_name(ASL* asl, int i) { return narvel::name_of(asl, narvel::Item::obj, i); }
