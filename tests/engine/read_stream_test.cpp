// A .nl file that cannot be measured in advance (a FIFO: its body arrives
// in pieces, read into a block that grows as it fills) reads to the same
// model as the same bytes in a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "same_model.h"
#include "test_files.h"

namespace {

// sum (x_i - i/n)^2 over n free variables: about 15 bytes a variable.
std::string sum_of_squares(int n) {
    std::string s = "g3 1 1 0\t# sum of squares\n " + std::to_string(n) + " 0 1 0 0\n 0 1\n 0 0\n 0 " + std::to_string(n) +
                    " 0\n 0 0 0 1\n 0 0 0 0 0\n 0 " + std::to_string(n) + "\n 0 0\n 0 0 0 0 0\n";
    s += "O0 0\no54\n" + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) s += "o5\no0\nv" + std::to_string(i) + "\nn" + std::to_string(-double(i) / n) + "\nn2\n";
    s += "b\n";
    for (int i = 0; i < n; ++i) s += "3\n";
    s += "k" + std::to_string(n - 1) + "\n";
    for (int i = 1; i < n; ++i) s += "0\n";
    s += "G0 " + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) s += std::to_string(i) + " 0\n";
    return s;
}

TEST(ReadStream, AFifoReadsAsTheSameBytesInARegularFile) {
    nltest::TempDir d;
    const std::string bytes = sum_of_squares(20000);  // several times the first block of 64 KB
    ASSERT_GT(bytes.size(), size_t(4) << 16);
    nltest::write_file(d.file("m.nl"), bytes);
    const std::string fifo = d.file("fifo.nl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early fails the test, not the process
    std::thread writer([&] {
        std::ofstream(fifo, std::ios::binary) << bytes;  // blocks until the reader opens it
    });
    nltest::Problem streamed(fifo);
    writer.join();
    nltest::Problem plain(d.file("m.nl"));
    ASSERT_TRUE(plain.ok) << plain.error;
    ASSERT_TRUE(streamed.ok) << streamed.error;
    EXPECT_EQ(nltest::model_differences(plain.asl, streamed.asl), "");
}

}  // namespace
