// The Windows service's registered command line: each argument comes back whole when the C runtime
// splits it again, and the service's files default to its data folder.
#include "app/ServiceCommand.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceCommand, QuotesAsTheRuntimeSplits) {
    EXPECT_EQ(ServiceCommand::quote("--headless"), "--headless");
    EXPECT_EQ(ServiceCommand::quote(R"(C:\Program Files\KIVONet\kivonet.exe)"),
              R"("C:\Program Files\KIVONet\kivonet.exe")");
    EXPECT_EQ(ServiceCommand::quote(""), R"("")");
    // A trailing backslash would otherwise escape the closing quote.
    EXPECT_EQ(ServiceCommand::quote(R"(C:\My Data\)"), R"("C:\My Data\\")");
    EXPECT_EQ(ServiceCommand::quote(R"(say "hi"\)"), R"("say \"hi\"\\")");
    EXPECT_EQ(ServiceCommand::quote(R"(a\\"b)"), R"("a\\\\\"b")");
}

TEST(ServiceCommand, DefaultsTheFilesToTheDataFolder) {
    const std::string data = R"(C:\ProgramData\KIVONet)";
    EXPECT_EQ(ServiceCommand::build(R"(C:\Program Files\KIVONet\kivonet.exe)", {"--http-port", "8080"}, data),
              R"("C:\Program Files\KIVONet\kivonet.exe" --service --http-port 8080 )"
              R"(--state-file C:\ProgramData\KIVONet\kivonet.state --config C:\ProgramData\KIVONet\KIVONetCFG.txt)");
    EXPECT_EQ(ServiceCommand::build("k.exe", {"--config=D:\\my cfg.txt", "--state-file", "s"}, data),
              R"(k.exe --service "--config=D:\my cfg.txt" --state-file s)");
}

}  // namespace
