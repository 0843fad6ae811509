// Shared pieces of the benchmarks: the generated model files (made on first
// use in a cache folder), loading them, timers, and the summary tables that
// every bench program prints after Google Benchmark's own report.
#ifndef NARVEL_BENCH_COMMON_H
#define NARVEL_BENCH_COMMON_H

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asl.h"
#include "families.h"

namespace bench {

// Folder of generated models: $NARVEL_BENCH_DIR, else /tmp/narvel-bench-UID.
inline std::string model_dir() {
    const char* d = std::getenv("NARVEL_BENCH_DIR");
    std::string dir = d && *d ? d : "/tmp/narvel-bench-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Sizes in variables: $NARVEL_BENCH_SIZES (comma separated), else 1e4,1e5,1e6.
inline std::vector<long> sizes() {
    std::vector<long> v;
    const char* s = std::getenv("NARVEL_BENCH_SIZES");
    std::string str = s && *s ? s : "10000,100000,1000000";
    size_t p = 0;
    while (p < str.size()) {
        size_t q = str.find(',', p);
        if (q == std::string::npos) q = str.size();
        long n = std::atol(str.substr(p, q - p).c_str());
        if (n > 0) v.push_back(n);
        p = q + 1;
    }
    return v;
}

inline long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The file of that family and size, written when it is not there yet.
inline std::string model_file(const nlgen::Family& fam, long size, bool binary) {
    std::string path = model_dir() + "/" + fam.name() + "-" + std::to_string(size) + (binary ? ".b.nl" : ".nl");
    if (file_size(path) > 0) return path;
    std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && fam.write(f, binary);
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// f(family, size, fam, path) for every generated family at every size, its
// text file written first when it is not there yet.
template <class F>
void each_model(F f) {
    for (const char* family : nlgen::kFamilies)
        for (long size : sizes()) {
            auto fam = nlgen::make_family(family, size);
            const std::string path = model_file(*fam, size, false);
            f(std::string(family), size, *fam, path);
        }
}

// The large files of the corpus of real models ($NARVEL_BENCH_CORPUS, else
// the corpus the build was configured with); those that are missing are left out.
struct CorpusFile {
    std::string name, path;
    long nvar = 0;
};

inline std::vector<CorpusFile> corpus_files() {
    static const char* const kLarge[] = {"minotaur/arki0005",         "minotaur/jbearing100", "minotaur/flowchan400fix",
                                         "minotaur/ising2_5-300_5555", "minotaur/minsurf50",   "os/blpmpec1"};
    const char* env = std::getenv("NARVEL_BENCH_CORPUS");
#ifdef NARVEL_CORPUS_DIR
    std::string dir = env && *env ? env : NARVEL_CORPUS_DIR;
#else
    std::string dir = env && *env ? env : "";
#endif
    std::vector<CorpusFile> out;
    if (dir.empty()) return out;
    for (const char* k : kLarge) {
        CorpusFile f;
        f.path = dir + "/" + k + ".nl";
        f.name = std::string(k).substr(std::string(k).find('/') + 1);
        std::FILE* nl = std::fopen(f.path.c_str(), "rb");
        if (!nl) continue;
        // The header's second line starts with n_var (text and binary files alike).
        char line[256];
        if (std::fgets(line, sizeof line, nl) && std::fgets(line, sizeof line, nl)) f.nvar = std::atol(line);
        std::fclose(nl);
        out.push_back(f);
    }
    return out;
}

// Keeps freed memory in the process and never maps blocks of their own, so
// that every size is measured alike: a repeated read reuses pages already
// touched instead of paying fresh page faults only above glibc's mmap
// threshold. (bench_memory measures first reads in fresh processes.)
inline void warm_heap() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
}

// Reads a model; exits on failure (a benchmark has nothing to measure then).
inline ASL* load(const std::string& path) {
    ASL* asl = ASL_alloc(ASL_read_pfgh);
    asl->return_nofile = 1;
    std::FILE* nl = jac0dim(asl, path.c_str(), static_cast<ftnlen>(path.size()));
    if (!nl || pfgh_read(asl, nl, ASL_return_read_err) != 0) {
        std::fprintf(stderr, "bench: cannot read %s: %s\n", path.c_str(), asl->errmsg ? asl->errmsg : "?");
        std::exit(1);
    }
    return asl;
}

// A field of /proc/self/status in kB (VmRSS:, VmHWM:), or -1.
inline long status_kb(const char* key) {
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

// This program run again in a process of its own with args (the fresh
// pages and cold code a Scilab session's first calls meet); the first n
// numbers it prints into v. False when it fails or prints fewer.
inline bool run_self(const std::vector<std::string>& args, double* v, int n) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fd[0]);
        close(fd[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        std::vector<char*> argv{const_cast<char*>("/proc/self/exe")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fd[1]);
    std::string out;
    char buf[256];
    for (ssize_t got; (got = read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(got));
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    const char* p = out.c_str();
    for (int k = 0; k < n; ++k) {
        char* end = nullptr;
        v[k] = std::strtod(p, &end);
        if (end == p) return false;
        p = end;
    }
    return true;
}

// The whole file into a fresh buffer, as any reader that keeps the bytes
// must do (the engine's memory is fresh too).
inline bool read_all(const std::string& path, std::unique_ptr<char[]>& buf, size_t size) {
    buf.reset(new char[size]);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t got = std::fread(buf.get(), 1, size, f);
    std::fclose(f);
    return got == size;
}

// Visits every number of a text .nl: a key letter in column 1 is skipped,
// "# ..." comments (header only) are skipped, integers go through
// from_chars<long> and the other fields through from_chars<double>.
inline double parse_numbers(const char* p, const char* e, long& count) {
    double sum = 0;
    long cnt = 0;
    bool line_start = true;
    while (p < e) {
        char c = *p;
        if (c == '\n') {
            ++p;
            line_start = true;
            continue;
        }
        if (line_start) {
            line_start = false;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                ++p;
                continue;
            }
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++p;
            continue;
        }
        if (c == '#') {
            while (p < e && *p != '\n') ++p;
            continue;
        }
        long iv = 0;
        auto ri = std::from_chars(p, e, iv);
        if (ri.ec == std::errc() && (ri.ptr == e || *ri.ptr == ' ' || *ri.ptr == '\n')) {
            sum += static_cast<double>(iv);
            p = ri.ptr;
        } else {
            double dv = 0;
            auto rd = std::from_chars(p, e, dv);
            if (rd.ec != std::errc() || rd.ptr == p) {
                ++p;  // not a number: skip the byte
                continue;
            }
            sum += dv;
            p = rd.ptr;
        }
        ++cnt;
    }
    count = cnt;
    return sum;
}

using Clock = std::chrono::steady_clock;
inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One row of a summary: the engine's time, the baseline's, per variable.
struct Figure {
    double engine = 0;  // seconds per operation
    double base = 0;    // seconds per baseline operation (0: none)
    long nvar = 0;
    double ratio() const { return base > 0 ? engine / base : 0; }
    double ns_per_var() const { return nvar > 0 ? 1e9 * engine / static_cast<double>(nvar) : 0; }
};

// Results by (what, family, size); the last run of each benchmark wins.
inline std::map<std::string, std::map<std::string, std::map<long, Figure>>>& figures() {
    static std::map<std::string, std::map<std::string, std::map<long, Figure>>> f;
    return f;
}

// Prints, per measured quantity, the ratio at every size and the time per
// variable with its growth from the smallest to each larger size.
inline void print_summary(const char* title) {
    std::printf("\n## %s\n", title);
    for (auto& [what, fams] : figures()) {
        bool has_base = false;
        for (auto& [fam, bysize] : fams)
            for (auto& [n, fig] : bysize) has_base |= fig.base > 0;
        std::printf("\n%s\n\n| family | n_var | ns/var | growth%s |\n|---|---:|---:|---:|%s\n", what.c_str(),
                    has_base ? " | ratio" : "", has_base ? "---:|" : "");
        for (auto& [fam, bysize] : fams) {
            double first = 0;
            for (auto& [n, fig] : bysize) {
                if (first == 0) first = fig.ns_per_var();
                std::printf("| %s | %ld | %.2f | %.2f", fam.c_str(), fig.nvar, fig.ns_per_var(),
                            first > 0 ? fig.ns_per_var() / first : 0.0);
                if (has_base) std::printf(" | %.2f", fig.ratio());
                std::printf(" |\n");
            }
        }
    }
    std::fflush(stdout);
}

}  // namespace bench

#endif
