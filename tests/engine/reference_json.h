// The ASL's reference evaluations (gjh_asl_json's .gjh.json files), read
// with nlohmann-json. They write infinite values as the bare words Infinity
// and -Infinity, which JSON has not: outside strings those words are read as
// strings, and num() gives them back as numbers.
#ifndef NARVEL_TEST_REFERENCE_JSON_H
#define NARVEL_TEST_REFERENCE_JSON_H

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace reftest {

using Json = nlohmann::json;  // objects sorted by key: lookups in log time

// The reference in text; false when it does not parse. With keys, the keys
// of the object at path (its members' names from the top) are put there in
// file order, which the sorted objects do not keep.
inline bool parse(const std::string& text, Json& out, const std::vector<std::string>& path = {},
                  std::vector<std::string>* keys = nullptr) {
    std::string t;
    t.reserve(text.size() + 64);
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            t += c;
            if (c == '\\' && i + 1 < text.size()) t += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        bool word = false;
        for (const char* w : {"-Infinity", "Infinity", "NaN"})
            if (!word && text.compare(i, std::strlen(w), w) == 0) {
                t += '"';
                t += w;
                t += '"';
                i += std::strlen(w) - 1;
                word = true;
            }
        if (!word) t += c;
    }
    std::vector<std::string> at;  // the keys leading to the current member
    auto order = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (keys && event == Json::parse_event_t::key) {
            at.resize(size_t(depth > 0 ? depth - 1 : 0));
            if (at == path) keys->push_back(parsed.get<std::string>());
            at.push_back(parsed.get<std::string>());
        }
        return true;
    };
    out = Json::parse(t, order, false);
    return !out.is_discarded();
}

// A number of the reference: a JSON number, or one of the words.
inline double num(const Json& j) {
    if (j.is_number()) return j.get<double>();
    const std::string& w = j.get_ref<const std::string&>();
    return w == "Infinity" ? INFINITY : w == "-Infinity" ? -INFINITY : NAN;
}

}  // namespace reftest

#endif
