// The tools' JSON text (see json_doc.h).
#include "json_doc.h"

#include <cmath>
#include <cstring>

namespace narvel::json {
namespace {

// A non-finite real is held as an empty binary value whose subtype says
// which one; nothing else in the tools' documents is binary, so its dump,
// {"bytes":[],"subtype":N}, stands only where such a real does (a string
// holding that text is dumped with its quotes escaped).
enum : std::uint64_t { kInf = 1, kMinusInf = 2, kNaN = 3 };
constexpr const char kMark[] = "{\"bytes\":[],\"subtype\":";
constexpr size_t kMarkLen = sizeof kMark - 1;

// The dump of d with every mark written as its word.
void put(std::string& out, const Doc& d) {
    const std::string s = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    size_t p = 0;
    for (size_t m; (m = s.find(kMark, p)) != std::string::npos;) {
        out.append(s, p, m - p);
        const char code = s[m + kMarkLen];
        out += code == '1' ? "Infinity" : code == '2' ? "-Infinity" : "NaN";
        p = m + kMarkLen + 2;  // the digit and '}'
    }
    out.append(s, p, std::string::npos);
}

}  // namespace

Doc number(double v) {
    if (std::isfinite(v)) return v;
    return Doc::binary({}, std::isnan(v) ? kNaN : v > 0 ? kInf : kMinusInf);
}

std::string dump(const Doc& d) {
    std::string out;
    put(out, d);
    return out;
}

std::string text(Doc&& d) {
    std::string out;
    if (!d.is_object()) {
        put(out, d);
        return out + "\n";
    }
    out = "{\n";
    bool first = true;
    for (auto& [key, value] : d.items()) {
        if (!first) out += ",\n";
        first = false;
        put(out, Doc(key));
        out += ": ";
        put(out, value);
        value = nullptr;  // its memory goes while the text grows
    }
    return out + "\n}\n";
}

}  // namespace narvel::json
