// The tools' JSON (nldump, solread), built with nlohmann-json. JSON has no
// infinities; the tools write non-finite reals as the bare words Infinity,
// -Infinity and NaN, as the ASL's reference files (gjh_asl_json) do and
// Python's json reads.
#ifndef NARVEL_NLDUMP_JSON_DOC_H
#define NARVEL_NLDUMP_JSON_DOC_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace narvel::json {

using Doc = nlohmann::ordered_json;  // members in the order they are set

// A real: finite, a number; otherwise a mark that text() writes as a word.
Doc number(double v);

template <class T>
Doc numbers(const T* a, size_t n) {
    Doc d = Doc::array();
    d.get_ref<Doc::array_t&>().reserve(n);
    for (size_t i = 0; i < n; ++i) d.push_back(number(static_cast<double>(a[i])));
    return d;
}

template <class T>
Doc integers(const T* a, size_t n) {
    Doc d = Doc::array();
    d.get_ref<Doc::array_t&>().reserve(n);
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<long long>(a[i]));
    return d;
}

// One value as text (a number, a quoted string, an array ...).
std::string dump(const Doc& d);
// The document as text, one top-level member a line; d is emptied on the way.
std::string text(Doc&& d);

}  // namespace narvel::json

#endif
