// Joining and leaving groups and receiving RTP datagrams over real sockets,
// inside a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "CapturedOutput.h"
#include "MulticastGroups.h"
#include "PrivateNetwork.h"
#include "Process.h"

namespace {

// Every test here joins real groups, so it runs only where a private namespace can be had;
// elsewhere it is skipped, not failed.
class MulticastGroupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        if (!enterPrivateNetwork(&reason))
            GTEST_SKIP() << "no private network namespace: " << reason;
    }
};

std::string dotted(in_addr address)
{
    // INET_ADDRSTRLEN has room for the longest address, 15 characters, and the closing zero.
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

TEST_F(MulticastGroupsTest, JoinAcceptsOnlyTheMulticastRange)
{
    struct Row {
        const char* group;
        bool accepted;
    };
    // Both ends of the multicast range and the address next to each, so a limit that is off by one
    // fails a row.
    const Row rows[] = {
        {"224.0.0.0", true},
        {"239.255.255.255", true},
        {"223.255.255.255", false},
        {"240.0.0.0", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.group);
        // Starts as "no socket", so that the refused rows can show that none was left open.
        int32_t fd = -1;
        ip_mreq membership{};
        CapturedOutput stdoutCapture;
        bool joined = joinMulticastGroup(&fd, row.group, 5004, &membership);
        // Text still in the buffer of stdio has not reached the captured descriptor; without the
        // flush it would be missing from this row and turn up later.
        fflush(stdout);
        std::string out = stdoutCapture.finish();
        EXPECT_EQ(joined, row.accepted);
        if (row.accepted) {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(out, "");
            EXPECT_EQ(dotted(membership.imr_multiaddr), row.group);
            EXPECT_EQ(membership.imr_interface.s_addr, htonl(INADDR_ANY));
            EXPECT_TRUE(groupJoined(row.group));
            // Left before the next row, and the membership is checked again, so no row inherits a
            // group from the one before.
            leaveMulticastGroup(&fd, &membership);
            EXPECT_FALSE(groupJoined(row.group));
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(out, "IP-Address is not multicast\n");
        }
    }
}

// Host names resolve through a hosts file bind-mounted over /etc/hosts (and
// name lookup limited to files) in a mount namespace of a child process: the
// machine's own files stay untouched and no lookup leaves the machine.
std::string joinByNameInChild(const std::string& dir)
{
    std::string hosts = dir + "/hosts";
    std::string nsswitch = dir + "/nsswitch.conf";
    std::string result = dir + "/result";
    writeFile(hosts, "127.0.0.1 localhost\n239.7.7.7 zendro-video-group\n10.1.2.3 zendro-unicast-host\n");
    writeFile(nsswitch, "hosts: files\n");
    // fork() copies the buffer of stdio, so pending text would be written by both processes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: first a mount namespace of its own, then everything in it made
        // private, since binds on a shared mount would spread back to the machine, and only then
        // the two binds. Exit status 3 tells the parent that one of these steps was refused.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(3);
        // The results go through a file, because a failed expectation in the child would be
        // recorded in the child's copy of googletest only.
        std::string text;
        for (const char* name : {"zendro-video-group", "zendro-unicast-host", "no-such-group"}) {
            int32_t fd = -1;
            ip_mreq membership{};
            bool joined = joinMulticastGroup(&fd, name, 5004, &membership);
            text += std::string(name) + (joined ? " joined " + dotted(membership.imr_multiaddr) : " refused");
            // The same group is asked for after each name. " member" in the first line and not in
            // the later ones shows both that the join took effect and that the leave undid it.
            text += groupJoined("239.7.7.7") ? " member" : "";
            text += fd == -1 ? "\n" : " open\n";
            leaveMulticastGroup(&fd, &membership);
        }
        writeFile(result, text);
        // _exit() skips the exit handlers inherited from the test program, and with them the flush
        // of stdio, so it is done by hand for the messages that the parent captures.
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "child failed";
    return WEXITSTATUS(status) == 3 ? "" : readFile(result);
}

TEST_F(MulticastGroupsTest, HostNamesAreResolvedAndChecked)
{
    std::string dir = makeTempDir("hosts");
    CapturedOutput stdoutCapture;
    std::string result = joinByNameInChild(dir);
    // Ended before the skip, so that the captured stdout is given back on every path.
    std::string out = stdoutCapture.finish();
    if (result.empty())
        GTEST_SKIP() << "cannot bind-mount a hosts file in a mount namespace";
    EXPECT_EQ(result,
              "zendro-video-group joined 239.7.7.7 member open\n"
              "zendro-unicast-host refused\n"
              "no-such-group refused\n");
    EXPECT_EQ(out, "IP-Address is not multicast\n");
}

TEST_F(MulticastGroupsTest, LeaveClosesOnceAndIgnoresAClosedSocket)
{
    int32_t fd = -1;
    ip_mreq membership{};
    leaveMulticastGroup(&fd, &membership);
    EXPECT_EQ(fd, -1);

    ASSERT_TRUE(joinMulticastGroup(&fd, "239.1.2.3", 5004, &membership));
    // The leave resets fd to -1, so the number is kept to ask the kernel whether that descriptor
    // is really closed.
    int32_t opened = fd;
    ASSERT_TRUE(groupJoined("239.1.2.3"));
    leaveMulticastGroup(&fd, &membership);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fcntl(opened, F_GETFD), -1);
    EXPECT_FALSE(groupJoined("239.1.2.3"));
    // A second leave must do nothing: the old number may belong to another file by then, and
    // closing it again would hit that one.
    leaveMulticastGroup(&fd, &membership);
    EXPECT_EQ(fd, -1);
}

TEST_F(MulticastGroupsTest, ReceiveBufferFailureIsReportedAndSurvived)
{
    CapturedOutput stdoutCapture;
    setReceiveBufferSize(-1, 524288);
    fflush(stdout);
    EXPECT_EQ(stdoutCapture.finish(), "Set sockopt receivebuffer size failed:Bad file descriptor\n");

    int32_t fd = -1;
    ip_mreq membership{};
    ASSERT_TRUE(joinMulticastGroup(&fd, "239.1.2.3", 5004, &membership));
    int before = 0;
    socklen_t size = sizeof before;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &before, &size);
    stdoutCapture.start();
    // Linux doubles the size asked for and limits the request to a system setting, so the result
    // is not predictable to the byte; the test asks only that the buffer grew.
    setReceiveBufferSize(fd, before * 2);
    fflush(stdout);
    EXPECT_EQ(stdoutCapture.finish(), "");
    int after = 0;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &after, &size);
    EXPECT_GT(after, before);
    leaveMulticastGroup(&fd, &membership);
}

// The payload runs through the alphabet again and again, so one that is shifted by a few bytes
// differs from what was sent.
std::string datagram(const std::string& header, size_t payloadBytes)
{
    std::string bytes = header;
    for (size_t k = 0; k < payloadBytes; ++k)
        bytes += static_cast<char>('a' + k % 26);
    return bytes;
}

// The number in bytes 2 and 3 is 1 * 256 + 2 = 258, the timestamp in bytes 4 to 7 is 256. Read in
// the wrong byte order they would be 513 and 65536. The length is given because the literal
// contains zero bytes.
const std::string HEADER_258_256("\x80\x20\x01\x02\x00\x00\x01\x00\x11\x22\x33\x44\x00\x00\x00\x00", 16);
// All bits set in both fields: a value that passes through a signed type on its way would come out
// as negative.
const std::string HEADER_TOP("\x80\x20\xff\xff\xff\xff\xff\xff\x11\x22\x33\x44\x00\x00\x00\x00", 16);

TEST_F(MulticastGroupsTest, DatagramsAreDecodedInPlace)
{
    int32_t fd = -1;
    ip_mreq membership{};
    ASSERT_TRUE(joinMulticastGroup(&fd, "239.1.2.3", 5004, &membership));
    int sender = openMulticastSender();
    ASSERT_GE(sender, 0);
    struct Row {
        const char* name;
        std::string bytes;
        uint16_t sequenceNumber;
        uint32_t timestamp;
        uint16_t payloadLength;
    };
    // The limit is 2048 bytes with the 16 of the header: 16 + 2032 just fits, while of 16 + 3000 =
    // 3016 bytes the last 968 are lost and the payload length must say 2032, not 3000.
    const Row rows[] = {
        {"bytes 01 02 and 00 00 01 00", datagram(HEADER_258_256, 100), 258, 256, 100},
        {"largest values", datagram(HEADER_TOP, 1), 65535, 4294967295u, 1},
        {"header only", datagram(HEADER_258_256, 0), 258, 256, 0},
        {"exactly 2048 bytes", datagram(HEADER_258_256, 2032), 258, 256, 2032},
        {"cut at 2048 bytes", datagram(HEADER_TOP, 3000), 65535, 4294967295u, 2032},
    };
    // One record serves all rows, so a field that is not written anew shows the value of the row
    // before, such as 65535 where 258 is expected.
    static RtpPacket packet;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sendDatagram(sender, "239.1.2.3", 5004, row.bytes));
        ASSERT_TRUE(getRTPPacket(fd, &packet));
        EXPECT_EQ(packet.sequenceNumber, row.sequenceNumber);
        EXPECT_EQ(packet.timestamp, row.timestamp);
        EXPECT_EQ(packet.payloadLength, row.payloadLength);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(packet.datagram), 16 + row.payloadLength),
                  row.bytes.substr(0, 16 + row.payloadLength));
    }
    close(sender);
    leaveMulticastGroup(&fd, &membership);
}

// A datagram shorter than the header, an empty one too, is dropped: never
// reported with a length beyond what came, and the record keeps the previous
// datagram.
TEST_F(MulticastGroupsTest, DatagramShorterThanTheHeaderIsDropped)
{
    int32_t fd = -1;
    ip_mreq membership{};
    ASSERT_TRUE(joinMulticastGroup(&fd, "239.1.2.3", 5004, &membership));
    int sender = openMulticastSender();
    ASSERT_GE(sender, 0);
    static RtpPacket packet;
    // Fills the record with 258, 256 and 10. The short datagrams below are cut from HEADER_TOP, so
    // any field they overwrote would differ.
    ASSERT_TRUE(sendDatagram(sender, "239.1.2.3", 5004, datagram(HEADER_258_256, 10)));
    ASSERT_TRUE(getRTPPacket(fd, &packet));
    // From one byte less than a header down to an empty datagram, for which the receive call
    // returns 0 and not an error.
    for (size_t length : {15, 7, 1, 0}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(sendDatagram(sender, "239.1.2.3", 5004, HEADER_TOP.substr(0, length)));
        CapturedOutput stderrCapture(STDERR_FILENO);
        errno = EIO;  // stale from an earlier call: the outcome must not depend on it
        EXPECT_FALSE(getRTPPacket(fd, &packet));
        // EBADMSG lets a caller tell a dropped datagram, after which it can go on receiving, from
        // a failure of the socket such as the EBADF of the next test.
        EXPECT_EQ(errno, EBADMSG);
        std::string err = stderrCapture.finish();
        EXPECT_NE(err.find("Dropped RTP datagram of " + std::to_string(length) + " bytes"), std::string::npos) << err;
        EXPECT_EQ(packet.sequenceNumber, 258);
        EXPECT_EQ(packet.timestamp, 256u);
        EXPECT_EQ(packet.payloadLength, 10);
    }
    close(sender);
    leaveMulticastGroup(&fd, &membership);
}

TEST_F(MulticastGroupsTest, ReceiveErrorIsAFailure)
{
    static RtpPacket packet;
    // Cleared first, so that the EBADF below can only come from this call.
    errno = 0;
    EXPECT_FALSE(getRTPPacket(-1, &packet));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
