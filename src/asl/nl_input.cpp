// The rest of a .nl file in memory, for the decoders of nl_input.h.
#include "nl_input.h"

#include <new>

namespace narvel::nlread {

bool read_rest(FILE* f, std::unique_ptr<char[]>& buf, size_t& size) try {
    size = 0;
    long pos = std::ftell(f);
    if (pos >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
        long end = std::ftell(f);
        if (end >= pos && std::fseek(f, pos, SEEK_SET) == 0) {
            size_t want = static_cast<size_t>(end - pos);
            buf.reset(new char[want + 1]);
            size = std::fread(buf.get(), 1, want, f);
            if (size == want && std::fgetc(f) == EOF) return !std::ferror(f);
            // The file grew meanwhile: fall through to chunked reading.
            std::fseek(f, pos + static_cast<long>(size), SEEK_SET);
        }
    }
    size_t cap = size > 0 ? size * 2 : 1 << 16;
    std::unique_ptr<char[]> b(new char[cap]);
    if (size) std::memcpy(b.get(), buf.get(), size);
    for (;;) {
        size_t got = std::fread(b.get() + size, 1, cap - size, f);
        size += got;
        if (size < cap) break;
        std::unique_ptr<char[]> nb(new char[cap * 2]);
        std::memcpy(nb.get(), b.get(), size);
        b = std::move(nb);
        cap *= 2;
    }
    buf = std::move(b);
    return !std::ferror(f);
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace narvel::nlread
