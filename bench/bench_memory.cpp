// Memory of a loaded model against its file size. Each file is read in a
// child process of its own (this program run with --one FILE), which reports
// its peak resident memory during the read and the heap the model keeps.
//
//   bench_memory            every family, sizes from NARVEL_BENCH_SIZES, text and binary
//   bench_memory --one F    one file: "peak kept peak2 kept2" in bytes, after the
//                           read and again after one of every evaluation, then the
//                           seconds of the read and of a bare pass (--one-binary: binary file)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

long status_kb(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t k = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, k) == 0) v = std::atol(line + k);
    std::fclose(f);
    return v;
}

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
    long rss0 = status_kb("VmRSS:");
    size_t heap0 = heap_in_use();
    auto t2 = bench::Clock::now();
    ASL* asl = bench::load(path);
    auto t3 = bench::Clock::now();
    long hwm = status_kb("VmHWM:");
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
    long hwm2 = status_kb("VmHWM:");
    size_t heap2 = heap_in_use() - caller;
    std::printf("%ld %zu %ld %zu %.9f %.9f\n", (hwm - rss0) * 1024, heap1 - heap0, (hwm2 - rss0) * 1024, heap2 - heap0,
                bench::seconds(t2, t3), bench::seconds(t0, t1));
    ASL_free(&asl);
    return 0;
}

bool run_child(const char* self, const std::string& path, bool binary, double v[6]) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        execl(self, self, binary ? "--one-binary" : "--one", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd[1]);
    char buf[128] = {0};
    ssize_t got = read(fd[0], buf, sizeof buf - 1);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return got > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && std::sscanf(buf, "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6;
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
                if (!run_child("/proc/self/exe", path, binary, v)) {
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
