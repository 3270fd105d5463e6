// Both command lines: every option, defaults, rejections and the usage.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "CommandLine.h"
#include "PlayerState.h"
#include "Process.h"

namespace {

// Writable argument strings, as a process gets them.
struct Arguments {
    // Copies each argument into its own buffer, because the parsers overwrite passwords in place.
    // The pointers refer to this object's storage, so a copy of the object would still point into
    // the original.
    explicit Arguments(const std::vector<std::string>& args)
    {
        for (const auto& a : args)
            storage.emplace_back(a.begin(), a.end()), storage.back().push_back('\0');
        // A second pass, once storage has stopped growing.
        for (auto& s : storage)
            pointers.push_back(s.data());
        // argv[argc] is null for a real process too; argc() leaves this entry out of its count.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(pointers.size()) - 1; }
    char** argv() { return pointers.data(); }
    // Reads storage rather than pointers, so an index keeps naming the argument's original place
    // even if a parser reorders argv. The text ends at the first null character, so it shows what
    // the parser left there.
    std::string at(size_t i) const { return storage[i].data(); }
    std::vector<std::vector<char>> storage;
    std::vector<char*> pointers;
};

// Building a std::string from a null pointer is undefined, so an option that was not set reads as
// "(none)" and a failed comparison prints it.
std::string text(const char* value)
{
    return value ? value : "(none)";
}

// The parsers keep private copies of their texts; resetPlayerState leaves
// them to their owner.
void freshState()
{
    for (char* text : {player.config.userName, player.config.password, player.config.serverName,
                       player.config.videoGroup, player.config.audioGroup, player.config.urlSuffix,
                       player.config.requestPath})
        free(text);
    resetPlayerState();
}

// The parsers write to the global player, so its state is cleared on both sides of each test. A
// test that parses more than once has to call freshState() in between.
class ParseTest : public ::testing::Test {
protected:
    void SetUp() override { freshState(); }
    void TearDown() override { freshState(); }
};

TEST_F(ParseTest, UnicastEveryOption)
{
    // The order of the last arguments matters. If -i took no value, "ignored" would become the
    // server name, and if the unknown -x took one, "encoder" would be swallowed and "second" would
    // be the server.
    Arguments args({"zendro", "-d", "-v", "-m", "ntsc", "-o", "vga", "-P", "65616", "-u", "bob", "-p", "pw", "-r",
                    "500", "-t", "&x=1", "-n", "7", "-i", "ignored", "-x", "encoder", "second"});
    ASSERT_TRUE(parseUnicastOptions(args.argc(), args.argv()));
    EXPECT_TRUE(player.config.disconnectAfterImageInformation);
    EXPECT_TRUE(player.config.verbose);
    EXPECT_FALSE(player.config.modePAL);
    EXPECT_FALSE(player.config.outputTV);
    EXPECT_EQ(player.config.serverPort, 80);  // 65536 + 80
    EXPECT_EQ(text(player.config.userName), "bob");
    EXPECT_EQ(text(player.config.password), "pw");
    EXPECT_EQ(player.config.reportInterval, 500);
    EXPECT_EQ(text(player.config.urlSuffix), "&x=1");
    EXPECT_EQ(player.config.statusId, 7);
    EXPECT_EQ(text(player.config.serverName), "encoder");  // the second positional is ignored
}

// Relies on SetUp() having cleared what an earlier test parsed, since only the server is given
// here.
TEST_F(ParseTest, UnicastDefaults)
{
    Arguments args({"zendro", "encoder"});
    ASSERT_TRUE(parseUnicastOptions(args.argc(), args.argv()));
    EXPECT_TRUE(player.config.modePAL);
    EXPECT_TRUE(player.config.outputTV);
    EXPECT_FALSE(player.config.verbose);
    EXPECT_FALSE(player.config.disconnectAfterImageInformation);
    EXPECT_EQ(player.config.serverPort, 80);
    EXPECT_EQ(player.config.reportInterval, 30000);
    EXPECT_EQ(player.config.statusId, 0);
    EXPECT_EQ(player.config.userName, nullptr);
    EXPECT_EQ(player.config.password, nullptr);
    EXPECT_EQ(player.config.urlSuffix, nullptr);
    EXPECT_EQ(text(player.config.serverName), "encoder");
}

TEST_F(ParseTest, DecimalConversionIsStrtol)
{
    // Port and interval have separate expectations because the port is cut to 16 bits: "-1" gives
    // port 65535 but interval -1. Leading blanks and a plus sign are accepted, conversion stops at
    // the first non-digit, and text without digits gives 0.
    struct Case {
        const char* value;
        int port, interval;
    } cases[] = {{"81", 81, 81}, {" +82junk", 82, 82}, {"abc", 0, 0},
                 {"", 0, 0},     {"-1", 65535, -1},    {"65535", 65535, 65535}};
    for (const Case& c : cases) {
        // Each row parses afresh, so a value left from the row before cannot pass for this row's
        // result.
        freshState();
        Arguments args({"zendro", "-P", c.value, "-r", c.value, "-n", c.value, "host"});
        ASSERT_TRUE(parseUnicastOptions(args.argc(), args.argv()));
        EXPECT_EQ(player.config.serverPort, c.port) << '"' << c.value << '"';
        EXPECT_EQ(player.config.reportInterval, c.interval) << '"' << c.value << '"';
        EXPECT_EQ(player.config.statusId, c.interval) << '"' << c.value << '"';
    }
}

// The missing value does not make the command line invalid: parsing succeeds and the interval
// keeps its default of 30000.
TEST_F(ParseTest, OptionWithoutItsArgumentIsSkipped)
{
    Arguments args({"zendro", "host", "-r"});
    ASSERT_TRUE(parseUnicastOptions(args.argc(), args.argv()));
    EXPECT_EQ(player.config.reportInterval, 30000);
    EXPECT_EQ(text(player.config.serverName), "host");
}

TEST_F(ParseTest, PasswordNoLongerInTheArguments)
{
    // Covers the value as a separate argument and joined to its option; the later one wins. Each
    // character becomes an x, so the length stays: "secret" turns into "xxxxxx" and "-psecond"
    // into "-pxxxxxx". Other users can often see a process's arguments, which is why they are
    // overwritten.
    Arguments args({"zendro", "-p", "secret", "-u", "bob", "-psecond", "host"});
    ASSERT_TRUE(parseUnicastOptions(args.argc(), args.argv()));
    EXPECT_EQ(text(player.config.password), "second");
    EXPECT_EQ(args.at(2), "xxxxxx");
    EXPECT_EQ(args.at(5), "-pxxxxxx");
    EXPECT_EQ(args.at(4), "bob");
}

TEST_F(ParseTest, MulticastTwoAndFourPositionals)
{
    // The multicast parser takes -u and -p with their values but stores neither, and it still
    // masks the password. If the values were not consumed, "bob" and "pw" would count as
    // positionals. Port 70000 is cut to 16 bits and becomes 4464.
    Arguments two({"quillet", "-u", "bob", "-p", "pw", "-m", "ntsc", "-n", "3", "239.1.2.3", "70000"});
    ASSERT_TRUE(parseMulticastOptions(two.argc(), two.argv()));
    EXPECT_EQ(player.config.userName, nullptr);
    EXPECT_EQ(player.config.password, nullptr);
    EXPECT_EQ(two.at(4), "xx");
    EXPECT_FALSE(player.config.modePAL);
    EXPECT_EQ(player.config.statusId, 3);
    EXPECT_EQ(text(player.config.videoGroup), "239.1.2.3");
    EXPECT_EQ(player.config.videoPort, 70000 - 65536);
    EXPECT_EQ(player.config.audioGroup, nullptr);
    EXPECT_EQ(player.config.audioPort, 0);

    freshState();
    // Here -i has to consume "x", or five positionals would remain, which is a rejected count.
    Arguments four({"quillet", "-i", "x", "239.1.2.3", "5000", "239.1.2.4", "5002"});
    ASSERT_TRUE(parseMulticastOptions(four.argc(), four.argv()));
    EXPECT_EQ(text(player.config.videoGroup), "239.1.2.3");
    EXPECT_EQ(player.config.videoPort, 5000);
    EXPECT_EQ(text(player.config.audioGroup), "239.1.2.4");
    EXPECT_EQ(player.config.audioPort, 5002);
}

// A URL as the server: the request's target, the host, the URL's port over
// -P, the user info taken as -u and -p are and overwritten in the argument.
TEST_F(ParseTest, UnicastUrls)
{
    struct Case {
        std::vector<std::string> args;
        const char* host;
        int port;
        const char* target;
        const char* user;
        const char* password;
        const char* argumentAfter;  // the URL argument as the process list shows it
    } cases[] = {
        {{"zendro", "http://enc.example:8081/live/stream.ts?a=1&b"}, "enc.example", 8081, "/live/stream.ts?a=1&b",
         "(none)", "(none)", "http://enc.example:8081/live/stream.ts?a=1&b"},
        {{"zendro", "-P", "81", "http://10.0.0.7"}, "10.0.0.7", 81, "/", "(none)", "(none)", "http://10.0.0.7"},
        {{"zendro", "-P", "81", "HTTP://enc:90?x#part"}, "enc", 90, "/?x", "(none)", "(none)", "HTTP://enc:90?x#part"},
        {{"zendro", "-u", "eve", "http://bob:s%40cr:t@enc/x"}, "enc", 80, "/x", "bob", "s@cr:t",
         "http://xxxxxxxxxxxx@enc/x"},
        {{"zendro", "http://bob@enc:8080/"}, "enc", 8080, "/", "bob", "", "http://xxx@enc:8080/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        freshState();
        Arguments args(c.args);
        ASSERT_TRUE(parseUnicastOptions(args.argc(), args.argv()));
        EXPECT_EQ(text(player.config.serverName), c.host);
        EXPECT_EQ(player.config.serverPort, c.port);
        EXPECT_EQ(text(player.config.requestPath), c.target);
        EXPECT_EQ(text(player.config.userName), c.user);
        EXPECT_EQ(text(player.config.password), c.password);
        EXPECT_EQ(args.at(c.args.size() - 1), c.argumentAfter);
    }
}

TEST_F(ParseTest, MulticastUrls)
{
    for (const char* url : {"udp://@239.1.2.3:5000", "rtp://239.1.2.3:5000", "UDP://@239.1.2.3:5000"}) {
        SCOPED_TRACE(url);
        freshState();
        Arguments args({"quillet", "-v", url});
        ASSERT_TRUE(parseMulticastOptions(args.argc(), args.argv()));
        EXPECT_EQ(text(player.config.videoGroup), "239.1.2.3");
        EXPECT_EQ(player.config.videoPort, 5000);
        EXPECT_EQ(player.config.audioGroup, nullptr);
    }
}

// Every rejection, and -h, is the parser's verdict; the usage is printed
// by the caller, not here.
TEST_F(ParseTest, RejectionsAreAVerdictWithoutOutput)
{
    struct Case {
        bool multicast;
        std::vector<std::string> args;
    } cases[] = {
        {false, {"zendro", "-h", "host"}},         {false, {"zendro", "-v"}},
        {false, {"zendro", "-m", "PAL", "host"}},  {false, {"zendro", "-o", "TV", "host"}},
        {true, {"quillet", "-h"}},                 {true, {"quillet", "239.1.1.1"}},
        {true, {"quillet", "239.1.1.1", "5000", "239.1.1.2"}},
        {true, {"quillet", "-m", "PAL", "239.1.1.1", "5000"}},
        // URLs that cannot be read, or whose parts could change the request.
        {false, {"zendro", "http://"}},            {false, {"zendro", "http://:8080/x"}},
        {false, {"zendro", "http://enc:0/"}},      {false, {"zendro", "http://enc:65536/"}},
        {false, {"zendro", "http://enc:8a/"}},     {false, {"zendro", "http://enc/a b"}},
        {false, {"zendro", "http://enc/a\r\nX-Injected: 1"}}, {false, {"zendro", "http://en\tc/"}},
        {false, {"zendro", "http://@enc/"}},       {false, {"zendro", "http://u:%0@enc/"}},
        {false, {"zendro", "http://enc/\x7f"}},
        {true, {"quillet", "udp://239.1.1.1"}},    {true, {"quillet", "udp://:5000"}},
        {true, {"quillet", "rtp://239.1.1.1:70000"}}, {true, {"quillet", "http://239.1.1.1:5000"}},
    };
    for (const Case& c : cases) {
        freshState();
        Arguments args(c.args);
        CapturedOutput stdoutCapture;
        bool accepted = c.multicast ? parseMulticastOptions(args.argc(), args.argv())
                                    : parseUnicastOptions(args.argc(), args.argv());
        EXPECT_FALSE(accepted) << c.args[1];
        EXPECT_EQ(stdoutCapture.finish(), "") << c.args[1];
    }
}

// Compared byte for byte with the program's output, so the mix of tabs and spaces is part of the
// expectation and must not be tidied.
const std::string UNICAST_USAGE =
    "Usage: zendro [-h] [-d] [-m mode] [-o output] [-P port] [-u username] [-p password] [-r interval] server\n"
    "    -h          Show this help and exit\n"
    "    -d          Report image information and disconnect\n"
    "    -v     \t\tVerbose mode\n"
    "    -m mode     Either 'pal'(default) or 'ntsc'\n"
    "    -o output   Either 'tv'(default) or 'vga'\n"
    "\t-P port\t\t Port to be used. If omitted port 80 will be used\n"
    "    -u username Username when authorization is required\n"
    "    -p password Password when authorization is required\n"
    "    -r interval Report interval in ms(default 30000)\n"
    "\t -t string   Additional string which is appended to the GET URL\n"
    "    server      Host name of the server to connect to\n"
    "\n";

// Unlike the unicast text it lists no -P, -u or -p, although the multicast parser accepts the last
// two. The program name is fixed text: a binary started under another name prints the same line.
const std::string MULTICAST_USAGE =
    "Usage: quillet [-h] [-d] [-m mode] [-o output] [-r interval] videoserver videoport [audioserver audioport]\n"
    "    -h          Show this help and exit\n"
    "    -d          Report image information and disconnect\n"
    "    -v     \t\tVerbose mode\n"
    "    -m mode     Either 'pal'(default) or 'ntsc'\n"
    "    -o output   Either 'tv'(default) or 'vga'\n"
    "    -r interval Report interval in ms(default 30000)\n"
    "\t -t string   Additional string which is appended to the GET URL\n"
    "    videoserver Multicast address of the video server to connect to\n"
    "    videoport   Port of the video server to connect to\n"
    "    audioserver Multicast address of the audio server to connect to\n"
    "    audioport   Port of the audio server to connect to\n"
    "\n";

// What the binary prints last on each exit tested here. The zeros are constants, so this fits only
// runs that ended without a signal and without a finished -d request.
std::string closingLines(int code)
{
    return "return code: " + std::to_string(code) +
           "\nsigintSignaled:0 sighupSignaled:0\ndisconnectAfterImageInformationDone: 0\n";
}

// Points the key file, status and parameter paths into a temporary directory, so that the runs do
// not touch the default places.
std::vector<std::string> quietEnvironment()
{
    std::string dir = makeTempDir("cmdline");
    return {"ZENDRO_SUPERVISOR=", "ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc", "ZENDRO_STATUS_DIR=" + dir + "/status",
            "ZENDRO_PARAMS=" + dir + "/params"};
}

// A row is checked in one of two ways. With usage set, the whole output is compared and the last
// two fields stay null; without it both must be set, because searching for a null string is
// undefined.
struct BinaryCase {
    const char* name;
    std::vector<std::string> args;  // the program path comes first
    int exitCode;
    const std::string* usage;  // whole output is this usage and the closing lines
    const char* mustShow;      // else: text the output shows
    const char* mustNotShow;
};

TEST(CommandLineBinary, Table)
{
    const std::string zendro = buildPath("zendro");
    const std::string quillet = buildPath("quillet");
    const std::string port = std::to_string(closedLoopbackPort());
    const BinaryCase cases[] = {
        {"help", {zendro, "-h"}, 13, &UNICAST_USAGE, nullptr, nullptr},
        {"help wins over a server", {zendro, "-v", "-h", "host"}, 13, &UNICAST_USAGE, nullptr, nullptr},
        {"no server", {zendro, "-v"}, 13, &UNICAST_USAGE, nullptr, nullptr},
        {"mode PAL upper case", {zendro, "-m", "PAL", "host"}, 13, &UNICAST_USAGE, nullptr, nullptr},
        {"bad output", {zendro, "-o", "TV", "host"}, 13, &UNICAST_USAGE, nullptr, nullptr},
        {"unknown option ignored", {zendro, "-x", "-P", port, "127.0.0.1"}, 11, nullptr, "Connecting... ", "Usage"},
        {"two servers", {zendro, "-m", "ntsc", "-o", "vga", "-P", port, "127.0.0.1", "other"}, 11, nullptr,
         "Connecting... ", "Usage"},
        {"multicast help", {quillet, "-h"}, 13, &MULTICAST_USAGE, nullptr, nullptr},
        {"multicast one positional", {quillet, "239.1.1.1"}, 13, &MULTICAST_USAGE, nullptr, nullptr},
        {"multicast three positionals", {quillet, "239.1.1.1", "5000", "239.1.1.2"}, 13, &MULTICAST_USAGE, nullptr,
         nullptr},
        {"multicast five positionals", {quillet, "239.1.1.1", "5000", "239.1.1.2", "5002", "x"}, 13,
         &MULTICAST_USAGE, nullptr, nullptr},
        {"multicast -P is no option", {quillet, "-P", "81", "239.1.1.1", "5000"}, 13, &MULTICAST_USAGE, nullptr,
         nullptr},
        {"multicast mode PAL", {quillet, "-m", "PAL", "239.1.1.1", "5000"}, 13, &MULTICAST_USAGE, nullptr, nullptr},
        {"unreadable URL", {zendro, "http://127.0.0.1:0/"}, 13, &UNICAST_USAGE, nullptr, nullptr},
        {"URL with credentials", {zendro, "http://bob:hunter2@127.0.0.1:" + port + "/live"}, 11, nullptr,
         "Authorizing... ", "hunter2"},
        {"multicast URL without port", {quillet, "udp://@239.1.1.1"}, 13, &MULTICAST_USAGE, nullptr, nullptr},
        {"multicast URL", {quillet, "udp://@127.0.0.1:5000"}, 11, nullptr, "Joining video multicast stream...\n",
         "Joining audio"},
        // Not a group address: refused before any socket exists, so nothing leaves the machine.
        {"multicast two positionals", {quillet, "-u", "bob", "127.0.0.1", "5000"}, 11, nullptr,
         "Joining video multicast stream...\n", "Joining audio"},
    };
    for (const BinaryCase& c : cases) {
        std::string out, err;
        int code = runProcess(c.args, quietEnvironment(), 60000, &out, &err);
        EXPECT_EQ(code, c.exitCode) << c.name << "\n" << out << err;
        if (c.usage) {
            EXPECT_EQ(out, *c.usage + closingLines(13)) << c.name;
            continue;
        }
        EXPECT_NE(out.find(c.mustShow), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find(c.mustNotShow), std::string::npos) << c.name << "\n" << out;
        std::string closing = closingLines(c.exitCode);
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), closing.size())), closing) << c.name;
    }
}

TEST(CommandLineBinary, VariantIsChosenByTheProgramPath)
{
    // Only the link's file name contains "quillet", and not as the whole name, while the link
    // leads to the zendro binary. Getting the multicast usage therefore shows that the path used
    // to start the program decides, not the file behind it.
    std::string link = makeTempDir("variant") + "/my-quillet-build";
    ASSERT_EQ(symlink(buildPath("zendro").c_str(), link.c_str()), 0);
    std::string out;
    EXPECT_EQ(runProcess({link, "-h"}, quietEnvironment(), 60000, &out), 13);
    EXPECT_EQ(out, MULTICAST_USAGE + closingLines(13));
}

}  // namespace
