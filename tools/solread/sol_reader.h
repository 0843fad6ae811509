// A reader of AMPL solution files (.sol), text and binary, written from the
// file format's description: the message, the Options block, the dual and
// primal values, the objno line and the suffix sections. Used by the solread
// tool and by the engine tests to read back what write_sol wrote.
//
// It is strict about what it finds (counts, lengths, ranges, the end of the
// file) so that a writer's fault shows, and it never trusts a count before
// the file has room for it.
#ifndef NARVEL_SOLREAD_SOL_READER_H
#define NARVEL_SOLREAD_SOL_READER_H

#include <string>
#include <string_view>
#include <vector>

namespace solread {

struct Suffix {
    std::string name;
    int kind = 0;  // as written: item kind (0 var, 1 con, 2 obj, 3 problem), +4 real, +8 in-out
    bool has_table = false;
    std::string table;        // the table text, without the writer's final line end
    std::vector<int> index;   // items, in file order
    std::vector<int> ivalue;  // integer suffix (kind & 4 clear)
    std::vector<double> rvalue;  // real suffix
};

struct Solution {
    bool binary = false;
    bool swapped = false;  // binary in the other byte order
    std::string message;   // its lines joined by '\n'
    bool has_options = false;
    std::vector<int> options;  // the option words
    bool has_vbtol = false;
    double vbtol = 0;
    int n_con = 0, n_var = 0;   // from the Options block, or as given
    std::vector<double> y, x;   // as many as the file gives
    bool has_objno = false;
    int objno = 0;
    bool has_solve_result = false;
    int solve_result_num = -1;
    std::vector<Suffix> suffixes;
};

// The model's sizes: a text file without an Options block cannot be read
// without them; when given they must agree with the file.
struct Sizes {
    int n_con = 0;
    int n_var = 0;
};

// Reads the contents of a .sol file into `out`. Returns an empty string on
// success, else where and what is wrong ("line N: ..." for text, "byte N: ..."
// for binary).
std::string read_sol(std::string_view bytes, Solution& out, const Sizes* sizes = nullptr);

// The same for a file; an unreadable file is an error naming it.
std::string read_sol_file(const std::string& path, Solution& out, const Sizes* sizes = nullptr);

}  // namespace solread

#endif
