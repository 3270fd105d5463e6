// Private network namespace for the multicast tests.
#include "PrivateNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Process.h"

// Puts the test process into a fresh network namespace, then prepares its loopback device so that
// multicast sent by a test comes back to listeners on the same machine. Entering has to come
// first, because group checks and sockets act on whichever namespace is current. Membership is
// judged from the kernel's own list, and the waiting form polls it. Senders and receivers share no
// state here except that namespace.
static bool configureLoopback(std::string* reason)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *reason = std::string("socket: ") + strerror(errno);
        return false;
    }
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    // The flags read above are written back with IFF_UP added, so the device keeps its others. The
    // && skips this call after a failed read, which leaves errno for the message.
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (!ok) {
        *reason = std::string("bringing lo up: ") + strerror(errno);
        close(fd);
        return false;
    }

    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    destination->sin_family = AF_INET;
    destination->sin_addr.s_addr = inet_addr("224.0.0.0");
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = inet_addr("240.0.0.0");
    reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    // EEXIST counts as success because the route is then already in place.
    ok = ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
    if (!ok)
        *reason = std::string("routing 224.0.0.0/4 over lo: ") + strerror(errno);
    close(fd);
    return ok;
}

bool enterPrivateNetwork(std::string* reason)
{
    // unshare acts on the calling thread, and threads started earlier stay in the old network, so
    // call this before starting any.
    if (unshare(CLONE_NEWNET) != 0) {
        *reason = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    return configureLoopback(reason);
}

void enterPrivateNetworkWithMedia()
{
    std::string reason;
    // GTEST_SKIP and ASSERT_FALSE return from this function alone; a SetUp with further steps must
    // check for a skip or failure itself.
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    ASSERT_FALSE(readFile(mediaPath("pal.mpg")).empty()) << "test streams missing: make media";
}

bool groupJoined(const std::string& group)
{
    in_addr address{};
    if (inet_pton(AF_INET, group.c_str(), &address) != 1)
        return false;
    // The kernel lists each group as the hexadecimal of its raw address word.
    char listed[16];
    snprintf(listed, sizeof listed, "%08X", address.s_addr);
    return readFile("/proc/net/igmp").find(listed) != std::string::npos;
}

bool waitGroupJoined(const std::string& group, bool wanted, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (groupJoined(group) != wanted) {
        // The deadline is tested after a look at the list, so a timeout of 0 still checks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int openMulticastSender()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // TTL 0 keeps datagrams on this host.
    unsigned char ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    return fd;
}

bool sendDatagram(int socketFd, const std::string& group, int port, const std::string& bytes)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group.c_str(), &target.sin_addr);
    ssize_t sent = sendto(socketFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    return sent == static_cast<ssize_t>(bytes.size());
}
