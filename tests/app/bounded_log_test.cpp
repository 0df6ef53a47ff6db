// The service's log file: bounded in size, the newest lines kept, whole lines only, across a restart.
#include "app/BoundedLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(BoundedLog, KeepsTheNewestWholeLinesWithinItsBound) {
    TempDir dir("kivo-log-");
    const std::string path = dir.path() + "/kivonet.log";
    constexpr std::size_t maxBytes = 1000;
    int written = 0;
    for (int run = 0; run < 2; ++run) {  // the second run appends to the first one's file
        BoundedLog log(path, maxBytes);
        ASSERT_EQ(log.error(), "");
        std::ostream out(&log);
        for (int i = 0; i < 300; ++i, ++written)
            out << "line " << written << (written % 7 == 0 ? " with some more words" : "") << '\n' << std::flush;
        // A line whose end has not come is not in the file yet.
        out << "unfinished" << std::flush;
        EXPECT_EQ(linesOf(path).back(), "line " + std::to_string(written - 1));
        out << '\n';
        ++written;
    }
    // A line longer than the bound is a file of its own, not a loop or a loss.
    {
        BoundedLog log(path, maxBytes);
        std::ostream(&log) << std::string(1500, 'x') + "\nlast\n";
    }
    EXPECT_LE(std::filesystem::file_size(path + ".old"), 1501u);
    EXPECT_EQ(linesOf(path), std::vector<std::string>{"last"});

    // Before that: the two files held a run of whole lines ending with the newest.
    BoundedLog log(path + "2", maxBytes);
    std::ostream out(&log);
    for (int i = 0; i < 500; ++i) out << "entry " << i << '\n';
    out.flush();
    EXPECT_LE(std::filesystem::file_size(path + "2"), maxBytes);
    EXPECT_LE(std::filesystem::file_size(path + "2.old"), maxBytes);
    std::vector<std::string> kept = linesOf(path + "2.old");
    for (const std::string& line : linesOf(path + "2")) kept.push_back(line);
    ASSERT_GT(kept.size(), 50u);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], "entry " + std::to_string(500 - kept.size() + i));
}

}  // namespace
