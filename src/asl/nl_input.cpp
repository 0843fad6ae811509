// The rest of a .nl file in memory, for the decoders of nl_input.h.
#include "nl_input.h"

#include <new>

namespace narvel::nlread {

bool read_rest(FILE* f, FileBytes& buf, size_t& size) try {
    size = 0;
    buf.clear();
    long pos = std::ftell(f);
    if (pos >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
        long end = std::ftell(f);
        if (end >= pos && std::fseek(f, pos, SEEK_SET) == 0) {
            size_t want = static_cast<size_t>(end - pos);
            buf.resize(want + 1);
            size = std::fread(buf.data(), 1, want, f);
            if (size == want && std::fgetc(f) == EOF) return !std::ferror(f);
            // The file grew meanwhile: fall through to chunked reading.
            std::fseek(f, pos + static_cast<long>(size), SEEK_SET);
        }
    }
    buf.resize(std::max<size_t>(size * 2, 1 << 16));
    for (;;) {
        size += std::fread(buf.data() + size, 1, buf.size() - size, f);
        if (size < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    return !std::ferror(f);
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace narvel::nlread
