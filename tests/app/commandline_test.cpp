// The server's command line.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include "app/ConfigCodes.h"

namespace {

using A = CommandLine::Action;

// With no arguments the action is Run, the configuration path stays empty and every flag is off;
// later cases show that options take their value either as the next argument or after '='.
TEST(CommandLineParse, OptionsAndValues) {
    CommandLine none = CommandLine::parse({});
    EXPECT_EQ(none.action, A::Run);
    EXPECT_TRUE(none.configPath.empty());
    EXPECT_FALSE(none.headless);
    EXPECT_FALSE(none.simulate);

    // Separate-value and '=' forms are mixed in one call; the order of options does not matter
    // here.
    CommandLine all = CommandLine::parse(
        {"--config", "/etc/k.bin", "--headless", "--device=/dev/ttyS1", "--simulate"});
    EXPECT_EQ(all.action, A::Run);
    EXPECT_EQ(all.configPath, "/etc/k.bin");
    EXPECT_EQ(all.devicePath, "/dev/ttyS1");
    EXPECT_TRUE(all.headless);
    EXPECT_TRUE(all.simulate);

    // --allow given twice: both lists hold.
    CommandLine access = CommandLine::parse({"--listen", "::1", "--allow=127.0.0.2/32", "--allow", "::1",
                                             "--password-file", "pw", "--require-password"});
    EXPECT_EQ(access.action, A::Run);
    EXPECT_EQ(access.listenAddress, "::1");
    // Each --allow adds to the list, joined with commas in the order given; the value of one
    // --allow may itself be a comma list.
    EXPECT_EQ(access.allow, "127.0.0.2/32,::1");
    EXPECT_EQ(access.passwordFile, "pw");
    EXPECT_TRUE(access.requirePassword);

    // Only the first '=' splits option from value, so "--config=a=b" gives the path "a=b".
    EXPECT_EQ(CommandLine::parse({"--config=a=b"}).configPath, "a=b");
    // --help gives Help whatever else comes before it.
    EXPECT_EQ(CommandLine::parse({"--headless", "--help"}).action, A::Help);
    EXPECT_EQ(CommandLine::parse({"--version"}).action, A::Version);
}

TEST(CommandLineParse, Errors) {
    // Each list here must give Error with a message: an empty value after '=', an unknown option,
    // a bare positional argument, a value given to a flag, "localhost" for --listen, a trailing
    // comma in --allow, or an option standing where a value was due.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--config"}, {"--config="}, {"--device"}, {"--bogus"}, {"extra"}, {"--headless=1"},
             {"--listen", "localhost"}, {"--listen"}, {"--allow", "10.0.0.0/8,"}, {"--allow"},
             {"--password-file="}, {"--require-password=yes"},
             // A value left out does not take the next option as the value, silently dropping it.
             {"--config", "--require-password"}, {"--device", "--version"}, {"--state-file", "--headless"}}) {
        const CommandLine cl = CommandLine::parse(args);
        EXPECT_EQ(cl.action, A::Error) << args[0];
        EXPECT_FALSE(cl.error.empty());
    }
    // The message names the offending option, so the user can see which argument was refused.
    EXPECT_NE(CommandLine::parse({"--bogus"}).error.find("--bogus"), std::string::npos);
}

TEST(CommandLineParse, RouterPort) {
    // -1 means the option was not given; 0 is accepted as a real value.
    EXPECT_EQ(CommandLine::parse({}).routerPort, -1);
    EXPECT_EQ(CommandLine::parse({"--router-port", "9990"}).routerPort, 9990);
    EXPECT_EQ(CommandLine::parse({"--router-port=0"}).routerPort, 0);
    // Only plain digits within range pass: a sign, leading space, trailing letters, an empty
    // string and values above 65535 are all refused.
    for (const char* bad : {"65536", "-1", "99x", "", "123456", " 1"})
        EXPECT_EQ(CommandLine::parse({"--router-port", bad}).action, A::Error) << bad;
    EXPECT_EQ(CommandLine::parse({"--router-port"}).action, A::Error);
}

TEST(CommandLineParse, HttpPort) {
    EXPECT_EQ(CommandLine::parse({}).httpPort, -1);
    EXPECT_EQ(CommandLine::parse({"--http-port", "8080"}).httpPort, 8080);
    // 65535 passes and 65536 fails, so the upper bound is inclusive at 65535.
    EXPECT_EQ(CommandLine::parse({"--http-port=65535"}).httpPort, 65535);
    EXPECT_EQ(CommandLine::parse({"--http-port", "0"}).httpPort, 0);
    for (const char* bad : {"65536", "-1", "80x", "", " 80"})
        EXPECT_EQ(CommandLine::parse({"--http-port", bad}).action, A::Error) << bad;
    EXPECT_EQ(CommandLine::parse({"--http-port"}).action, A::Error);
}

// The name goes into protocol lines, a page title and a DNS label: 63 bytes of clean UTF-8 at most.
TEST(CommandLineParse, NameAndAnnouncements) {
    // Announcing is on unless --no-announce is given.
    EXPECT_TRUE(CommandLine::parse({}).announce);
    const CommandLine named = CommandLine::parse({"--name", "Régie 2 — Studio B", "--no-announce"});
    EXPECT_EQ(named.action, A::Run);
    EXPECT_EQ(named.name, "Régie 2 — Studio B");
    EXPECT_FALSE(named.announce);
    EXPECT_EQ(CommandLine::parse({"--name=" + std::string(63, 'n')}).name.size(), 63u);
    // The limit counts bytes, not characters: 31 + 2 bytes for "é" + 31 is 64 bytes and fails.
    // Control characters, including U+0085 as c2 85, are refused, as are a cut-off lead byte, an
    // overlong form, an encoded surrogate and a byte that never starts UTF-8.
    for (const std::string& bad : {std::string(), std::string(64, 'n'), std::string(31, 'n') + "é" + std::string(31, 'n'),
                                   std::string("tab\there"), std::string("line\nbreak"), std::string("del\x7f"),
                                   std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                                   std::string("\xc2\x85"), std::string("\xff")})
        EXPECT_EQ(CommandLine::parse({"--name=" + bad}).action, A::Error) << bad;
    EXPECT_EQ(CommandLine::parse({"--name"}).action, A::Error);
    EXPECT_EQ(CommandLine::parse({"--no-announce=1"}).action, A::Error);

    // defaultName puts "KIVO16 on " (10 bytes) before the host. An empty host becomes "this
    // machine", and a 70-byte host is cut to 53 bytes so the name is 63 bytes, the most that parse
    // accepts.
    EXPECT_EQ(CommandLine::defaultName("rack-pc"), "KIVO16 on rack-pc");
    EXPECT_EQ(CommandLine::defaultName(""), "KIVO16 on this machine");
    EXPECT_EQ(CommandLine::defaultName(std::string(70, 'h')), "KIVO16 on " + std::string(53, 'h'));
}

TEST(CommandLineParse, Mqtt) {
    const CommandLine none = CommandLine::parse({});
    EXPECT_TRUE(none.mqttUrl.empty());
    EXPECT_EQ(none.mqttPrefix, "kivonet");
    EXPECT_EQ(none.mqttDiscoveryPrefix, "homeassistant");
    const CommandLine all = CommandLine::parse({"--mqtt", "mqtts://broker:8883", "--mqtt-ca", "ca.pem", "--mqtt-user",
                                                "kivo", "--mqtt-password-file", "pw", "--mqtt-id", "stage",
                                                "--mqtt-prefix", "venue/av", "--mqtt-discovery-prefix", ""});
    ASSERT_EQ(all.action, A::Run) << all.error;
    EXPECT_EQ(all.mqttUrl, "mqtts://broker:8883");
    EXPECT_EQ(all.mqttCa, "ca.pem");
    EXPECT_EQ(all.mqttUser, "kivo");
    EXPECT_EQ(all.mqttPasswordFile, "pw");
    EXPECT_EQ(all.mqttId, "stage");
    EXPECT_EQ(all.mqttPrefix, "venue/av");
    // An empty discovery prefix is accepted and turns discovery off, whereas an empty
    // --mqtt-prefix is an error.
    EXPECT_EQ(all.mqttDiscoveryPrefix, "");  // discovery off
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--mqtt", "http://broker"}, {"--mqtt"}, {"--mqtt-id", "a/b"}, {"--mqtt-prefix", ""},
             {"--mqtt-prefix", "a/#"}, {"--mqtt-discovery-prefix", "+"}, {"--mqtt-user", ""}})
        EXPECT_EQ(CommandLine::parse(bad).action, A::Error) << bad[0];
}

// The record's settings for one run: the bytes kivonet-config would store, the same refusals.
TEST(CommandLineParse, RecordSettings) {
    using namespace ConfigCodes;
    using C = RecordSettings::Change;
    // No record option gives no changes, so nothing in the record is overwritten.
    EXPECT_TRUE(CommandLine::parse({}).recordSettings.empty());
    const CommandLine all = CommandLine::parse({"--tcp-port", "2873", "--com=3", "--minutes", "60",
                                                "--autoaccept", "off", "--outmode=1", "--headless"});
    ASSERT_EQ(all.action, A::Run) << all.error;
    // Changes come in argument order, and the stored bytes differ from the values typed: COM3 is
    // stored as 2 and 60 minutes as 6. --headless is a run flag, not a record change.
    EXPECT_EQ(all.recordSettings, (std::vector<C>{{OFS_PORTOFFSET, 0x80}, {OFS_COMPORT, 2}, {OFS_TIMELIMIT, 6},
                                                  {OFS_AUTOACCEPT, 1}, {OFS_OUTMODE, 1}}));
    EXPECT_TRUE(all.headless);
    // --no-serial stores the NO_SERIAL code at the COM-port offset instead of a port number.
    EXPECT_EQ(CommandLine::parse({"--no-serial"}).recordSettings, (std::vector<C>{{OFS_COMPORT, NO_SERIAL}}));

    // Each refusal has an exact message that states the storable range: TCP ports 2873 to 3128,
    // COM 1 to 9, minutes from a fixed set.
    for (const auto& [args, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--tcp-port", "3129"}, "TCP port 3129 cannot be stored: use 2873 to 3128"},
             {{"--tcp-port", "80x"}, "--tcp-port needs a whole number, not '80x'"},
             {{"--com", "0"}, "serial port COM0 cannot be stored: use 1 to 9, or --no-serial"},
             {{"--com", "2", "--no-serial"}, "--com and --no-serial exclude each other"},
             {{"--minutes", "2"}, "a session limit of 2 minutes cannot be stored: use 0, 1, 5, 10, 15, 30 or 60"},
             {{"--autoaccept", "yes"}, "--autoaccept takes on or off, not 'yes'"},
             {{"--outmode", "3"}, "output routing 3 does not exist: use 0, 1 or 2"},
             // A missing value never takes the next option for one.
             {{"--outmode", "--headless"}, "--outmode needs a value"},
             {{"--no-serial=1"}, "option --no-serial takes no value"}}) {
        const CommandLine cl = CommandLine::parse(args);
        EXPECT_EQ(cl.action, A::Error) << args[0];
        EXPECT_EQ(cl.error, said);
    }
}

TEST(RecordSettingsNote, LostBackslash) {
    // A drive letter followed directly by a name, as "c:KIVONetCFG.txt", yields a note that
    // suggests the path with the backslash restored and says how to quote it.
    EXPECT_EQ(RecordSettings::lostBackslashNote("c:KIVONetCFG.txt"),
              "Configuration path c:KIVONetCFG.txt has lost its backslash: the shell took it from "
              "c:\\KIVONetCFG.txt; quote the name ('c:\\KIVONetCFG.txt') or write the backslash twice");
    // Paths with a separator, relative names, a bare "c:" and a digit before the colon give no
    // note.
    for (const char* fine : {"c:\\KIVONetCFG.txt", "C:/cfg.bin", "/etc/kivonet/kivonet.cfg", "cfg.bin", "c:", "1:x"})
        EXPECT_EQ(RecordSettings::lostBackslashNote(fine), "") << fine;
}

}  // namespace
