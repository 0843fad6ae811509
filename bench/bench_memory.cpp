// Memory of a loaded model against its file size. Each file is read in a
// child process of its own (this program run with --one FILE), which reports
// its peak resident memory during the read and the heap the model keeps.
//
//   bench_memory            every family, sizes from NARVEL_BENCH_SIZES, text and binary
//   bench_memory --one F    one file: "peak kept peak2 kept2" in bytes, after the
//                           read and again after one of every evaluation, then the
//                           seconds of the read and of a bare pass (--one-binary: binary file)
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

int one(const char* path, bool binary) {
    // A first read in this fresh process against a first bare pass (as in
    // bench_read), both on fresh memory; the bare pass goes first and gives
    // its buffer back before the engine reads.
    const size_t size = static_cast<size_t>(bench::file_size(path));
    auto t0 = bench::Clock::now();
    {
        std::unique_ptr<char[]> buf;
        long numbers = 0;
        if (!bench::read_all(path, buf, size)) return 1;
        volatile double sink = binary ? 0.0 : bench::parse_numbers(buf.get(), buf.get() + size, numbers);
        (void)sink;
    }
    auto t1 = bench::Clock::now();
    long rss0 = bench::status_kb("VmRSS:");
    size_t heap0 = heap_in_use();
    auto t2 = bench::Clock::now();
    ASL* asl = bench::load(path);
    auto t3 = bench::Clock::now();
    long hwm = bench::status_kb("VmHWM:");
    size_t heap1 = heap_in_use();
    // First use of every evaluation, with the buffers a caller would hold.
    std::vector<real> x(asl->X0, asl->X0 + asl->n_var), g(x.size()), c(static_cast<size_t>(asl->n_con)),
        J(static_cast<size_t>(asl->nzc)), y(c.size(), 1.0);
    fint ne = 0;
    objval(asl, 0, x.data(), &ne);
    objgrd(asl, 0, x.data(), g.data(), &ne);
    if (asl->n_con) {
        conval(asl, x.data(), c.data(), &ne);
        jacval(asl, x.data(), J.data(), &ne);
    }
    fint nnz = sphsetup(asl, -1, 1, asl->n_con ? 1 : 0, 1);
    std::vector<real> H(static_cast<size_t>(nnz));
    real ow = 1;
    sphes(asl, H.data(), -1, &ow, asl->n_con ? y.data() : nullptr);
    size_t caller = (x.size() + g.size() + c.size() + J.size() + y.size() + H.size()) * sizeof(real);
    long hwm2 = bench::status_kb("VmHWM:");
    size_t heap2 = heap_in_use() - caller;
    std::printf("%ld %zu %ld %zu %.9f %.9f\n", (hwm - rss0) * 1024, heap1 - heap0, (hwm2 - rss0) * 1024, heap2 - heap0,
                bench::seconds(t2, t3), bench::seconds(t0, t1));
    ASL_free(&asl);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) return one(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "--one-binary") == 0) return one(argv[2], true);
    std::printf("Read: peak resident growth and heap kept by pfgh_read; eval: the same after the first\n"
                "objval, objgrd, conval, jacval, sphsetup and sphes (caller's buffers not counted).\n\n");
    std::printf("First read: the read in a fresh process against a first bare pass over the file (from_chars\n"
                "for text, fread for binary), both on fresh memory.\n\n");
    std::printf("| family | n_var | format | file MB | read peak / file | read kept / file | eval peak / file | eval kept / file | first read ms | first read ratio |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
    int failures = 0;
    for (const char* family : nlgen::kFamilies)
        for (long size : bench::sizes())
            for (bool binary : {false, true}) {
                auto fam = nlgen::make_family(family, size);
                std::string path = bench::model_file(*fam, size, binary);
                double file = static_cast<double>(bench::file_size(path)), v[6] = {0, 0, 0, 0, 0, 0};
                if (!bench::run_self({binary ? "--one-binary" : "--one", path}, v, 6)) {
                    std::printf("| %s | %d | %s | failed |\n", family, fam->n, binary ? "binary" : "text");
                    ++failures;
                    continue;
                }
                std::printf("| %s | %d | %s | %.1f | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f |\n", family, fam->n,
                            binary ? "binary" : "text", file / 1e6, v[0] / file, v[1] / file, v[2] / file, v[3] / file,
                            1e3 * v[4], v[5] > 0 ? v[4] / v[5] : 0.0);
                std::fflush(stdout);
            }
    return failures ? 1 : 0;
}
