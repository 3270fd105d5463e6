// The real zendro against web servers nobody here wrote: nginx serving a
// recording, lighttpd asking for Digest authorization. Each server runs on a
// free loopback port with a configuration of the test's own, in the
// foreground, and is killed by the test.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MediaTools.h"
#include "PlayerRun.h"
#include "Process.h"
#include "WebServer.h"

namespace {

// These tests run the built player as a child process against a real web server and judge it by
// its exit code, its output and the decoder's log files. WebServer prepares a directory and a port
// when constructed, so a test can write both into the configuration before start() launches the
// program and waits for it to accept. WebServerTest gives the player a directory of its own and
// supplies startPlayer(), finish() and displayed(). LighttpdDigest adds a password-protected
// server that is up before the test body runs.
const int START_MS = 30000;
const int EXIT_MS = 60000;
// The recording is copied to this path and looked for in the access log. startPlayer() passes only
// port and host, so the player has to ask for this path by itself.
const char STREAM_PATH[] = "/kiro-cgi/mpeg2/video.cgi";

struct PlayerResult {
    int code = -1;
    std::string out;
    std::string err;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir("web-player");
        writeFile(dir + "/osd.ipc", "");
        writeFile(dir + "/params", "");
    }

    ChildProcess startPlayer(uint16_t port, std::vector<std::string> options)
    {
        // The test's options go between -v and the port, and the host stays the last argument.
        std::vector<std::string> argv = {buildPath("zendro"), "-v"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-P", std::to_string(port), "127.0.0.1"});
        return startProcess(argv, {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                                   "ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc", "ZENDRO_PARAMS=" + dir + "/params"});
    }

    PlayerResult finish(ChildProcess& player)
    {
        PlayerResult run;
        // Waits for the exit before reading, so that both files are complete.
        run.code = waitExit(player, EXIT_MS);
        run.out = readFile(player.stdoutPath);
        run.err = readFile(player.stderrPath);
        return run;
    }

    std::string dir;
};

TEST_F(WebServerTest, NginxRecordingShowsEveryPictureFromTheSyncPointAndEndsWithFourteen)
{
    WebServer nginx("nginx", "nginx", mediaPath("pal.mpg"), STREAM_PATH);
    std::string configuration = nginxConfiguration(nginx, "video/mpeg cgi;");
    ASSERT_TRUE(nginx.start(configuration, {"-c", "{}", "-p", nginx.dir})) << nginx.errors();

    ChildProcess player = startPlayer(nginx.port, {});
    PlayerResult run = finish(player);
    ASSERT_EQ(run.code, 14) << run.out << run.err;
    EXPECT_NE(run.out.find("HTTP body of "), std::string::npos) << "nginx announces a Content-Length";
    EXPECT_NE(run.out.find("Played out in "), std::string::npos) << run.out;

    // The source's pictures in display order. The player starts at the GOP
    // it syncs at (the B pictures of an open GOP before its I picture cannot
    // be decoded): the pictures before the first one shown never reached the
    // decoder. From there on every picture is shown, the last ones too,
    // though the file ends without a sequence end. A picture whose packet
    // carries no PTS has its time from its neighbours and the frame period,
    // as the decoder gives it one.
    std::vector<int64_t> source = pictureDisplayTimes(mediaPath("pal.mpg"));
    std::set<int64_t> ordered(source.begin(), source.end());
    ASSERT_EQ(ordered.size(), source.size()) << "two pictures at one time";
    ASSERT_EQ(source.size(), sourcePictureTimestamps(mediaPath("pal.mpg")).size());
    std::map<int64_t, std::string> shown = displayedPictures(dir + "/shown.log");
    ASSERT_FALSE(shown.empty());
    int64_t first = shown.begin()->first;
    size_t before = size_t(std::distance(ordered.begin(), ordered.find(first)));
    EXPECT_LE(before, 24u) << "more than two GOPs missed at the start";
    std::vector<int64_t> expected(ordered.find(first), ordered.end());
    size_t missing = 0, dropped = 0;
    for (int64_t pts : expected) {
        auto found = shown.find(pts);
        missing += found == shown.end();
        dropped += found != shown.end() && found->second == "drop";
    }
    EXPECT_EQ(missing, 0u) << expected.size() << " pictures expected from PTS " << first;
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(shown.size(), expected.size());
    EXPECT_NE(readFile(nginx.dir + "/logs/access.log").find(std::string("\"GET ") + STREAM_PATH + " HTTP/1.1\" 200"),
              std::string::npos);
}

// An MD5 digest has 16 bytes and gives 32 lower-case hex digits. The buffer holds two digits and
// the closing zero that snprintf writes.
std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// lighttpd asks for Digest (MD5, qop=auth) against an htdigest user file.
class LighttpdDigest : public WebServerTest {
protected:
    void SetUp() override
    {
        WebServerTest::SetUp();
        // An htdigest line is user, realm and the MD5 of user:realm:password. The realm has to
        // match the one in auth.require below, or the right password would be refused too.
        writeFile(lighttpd.dir + "/users", "viewer:encoder:" + md5Hex("viewer:encoder:pass word") + "\n");
        std::string configuration = "server.document-root = \"" + lighttpd.dir + "/root\"\nserver.bind = \"127.0.0.1\"\n"
                                    "server.port = " + std::to_string(lighttpd.port) + "\nserver.errorlog = \"" +
                                    lighttpd.dir + "/logs/error.log\"\n"
                                    "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                                    "mimetype.assign = (\".cgi\" => \"video/mpeg\")\n"
                                    "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" +
                                    lighttpd.dir + "/users\"\n"
                                    "auth.require = (\"/kiro-cgi/\" => (\"method\" => \"digest\", \"realm\" => "
                                    "\"encoder\", \"require\" => \"valid-user\"))\n";
        // With -D lighttpd stays in the foreground and keeps the pid that was started. A failure
        // here keeps the test body from running.
        ASSERT_TRUE(lighttpd.start(configuration, {"-D", "-f", "{}"})) << lighttpd.errors();
    }

    WebServer lighttpd{"lighttpd", "lighttpd", mediaPath("pal.mpg"), STREAM_PATH};
};

TEST_F(LighttpdDigest, WrongCredentialsEndWithTwentyFour)
{
    // A wrong password and no credentials at all must end alike: exit code 24, with no input
    // thread started.
    for (std::vector<std::string> options :
         {std::vector<std::string>{"-u", "viewer", "-p", "wrong"}, std::vector<std::string>{}}) {
        ChildProcess player = startPlayer(lighttpd.port, options);
        PlayerResult run = finish(player);
        EXPECT_EQ(run.code, 24) << run.out << run.err;
        EXPECT_EQ(run.out.find("Input thread PID is"), std::string::npos);
    }
}

// Right credentials play; SIGTERM then stops the player the way SIGINT does:
// the decoder released (its summary written) and the display cleared.
TEST_F(LighttpdDigest, RightCredentialsPlayAndSigtermStopsCleanly)
{
    // The display uses the same key file as the player and must have its queue ready first, so
    // that it is there to receive what the player sends.
    ChildProcess display = startProcess({buildPath("osd-display")}, {"ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc"});
    ASSERT_TRUE(waitForText(display.stdoutPath, "osd-display: queue", 10000));
    ChildProcess player = startPlayer(lighttpd.port, {"-u", "viewer", "-p", "pass word"});
    ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
    // Lets it play for two seconds, so that the signal arrives during playback and not during the
    // start.
    sleep(2);
    sendSignal(player, SIGTERM);
    PlayerResult run = finish(player);
    // The display is stopped only after the player has exited, as the clear is sent while the
    // player shuts down. Waiting for its exit makes its output complete for the last check.
    sendSignal(display, SIGTERM);
    waitExit(display, 10000);
    EXPECT_EQ(run.code, 32) << run.out << run.err;
    EXPECT_NE(run.out.find("Answering the Digest challenge (MD5)\n"), std::string::npos) << run.out;
    // The password must not appear in the player's standard output, even though -v is on.
    EXPECT_EQ(run.out.find("pass word"), std::string::npos);
    EXPECT_NE(run.out.find("Input thread returned with 0."), std::string::npos) << run.out;
    EXPECT_NE(readFile(dir + "/summary.txt").find("pictures shown: "), std::string::npos) << "decoder not released";
    EXPECT_NE(readFile(display.stdoutPath).find("osdClear n=0"), std::string::npos) << readFile(display.stdoutPath);
}

}  // namespace
