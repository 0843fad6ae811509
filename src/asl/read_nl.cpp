// pfgh_read: the body of a .nl file (text or binary) into the record and
// the engine's model, in one pass over the file held in memory. The pieces:
// input decoding (nl_input.h), the segment grammar (nl_grammar.h),
// expressions (nl_expr.h), building the record's structures (nl_build.h).
#include <cstdio>
#include <new>
#include <string>

#include "nl_grammar.h"
#include "record_status.h"

int pfgh_read(ASL* asl, FILE* nl, int flags) {
    using namespace narvel::nlread;
    (void)flags;  // group structure and error-return requests need nothing extra here
    if (!asl) {
        if (nl) std::fclose(nl);
        return 1;
    }
    narvel::clear_status(asl);
    const std::string file = asl->filename ? asl->filename : "?";
    if (!nl) {
        narvel::set_status(asl, ASL_bad_file, file + ": no open file to read");
        return 1;
    }
    const long base = std::ftell(nl);
    FileBytes buf;
    size_t size = 0;
    const bool ok = read_rest(nl, buf, size);
    std::fclose(nl);
    if (!ok) {
        narvel::set_status(asl, ASL_bad_file, file + ": cannot read the file");
        return 1;
    }
    try {
        const char* b = buf.data();
        if (asl->binary_nl) {
            BinIn in(b, b + size, base, asl->binary_nl == 2);
            SegmentReader<BinIn>(asl, in).run();
        } else {
            TextIn in(b, b + size);
            SegmentReader<TextIn>(asl, in).run();
        }
    } catch (const ReadError& e) {
        narvel::set_status(asl, ASL_bad_file, file + ": " + place_words(e.place, e.at) + ": " + e.what, e.place, e.at);
        return 1;
    } catch (const std::bad_alloc&) {
        narvel::set_status(asl, ASL_bad_file, file + ": out of memory");
        return 1;
    }
    asl->engine->read_done = true;
    return 0;
}
