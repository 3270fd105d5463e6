// Multicast group sockets: joined and left by the main thread, datagrams read
// by the input thread.
#include "MulticastGroups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Mpeg.h"
#include "TsDemux.h"
#include "libcommon.h"

static bool isMulticastAddress(in_addr address)
{
    uint32_t firstOctet = ntohl(address.s_addr) >> 24;
    return firstOctet >= 224 && firstOctet <= 239;
}

bool joinMulticastGroup(int32_t* socketFd, const char* group, uint16_t port, ip_mreq* membership)
{
    hostent* host = gethostbyname(group);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0])
        return false;
    in_addr address;
    memcpy(&address, host->h_addr_list[0], sizeof address);
    if (!isMulticastAddress(address)) {
        puts("IP-Address is not multicast");
        return false;
    }
    membership->imr_multiaddr = address;
    membership->imr_interface.s_addr = htonl(INADDR_ANY);

    *socketFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (*socketFd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    // A failed bind or membership shows up later as a receive time-out.
    bind(*socketFd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    setsockopt(*socketFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership, sizeof *membership);
    // Datagrams read in a batch keep their own arrival times; without the
    // time stamps the read time stands for them.
    int on = 1;
    setsockopt(*socketFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return true;
}

bool joinRtcpGroup(int32_t* socketFd, const ip_mreq* membership, uint16_t rtpPort)
{
    if (rtpPort == UINT16_MAX)
        return false;
    *socketFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (*socketFd < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = membership->imr_multiaddr;
    local.sin_port = htons(uint16_t(rtpPort + 1));
    if (bind(*socketFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(*socketFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership, sizeof *membership) != 0) {
        close(*socketFd);
        *socketFd = -1;
        return false;
    }
    return true;
}

void setReceiveBufferSize(int32_t socketFd, int32_t size)
{
    if (setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0)
        return;
    const char* reason = strerror(errno);
    logTo(stdout, LOG_ERR, "Set sockopt receivebuffer size failed:%s\n", reason);
}

void leaveMulticastGroup(int32_t* socketFd, ip_mreq* membership)
{
    if (*socketFd == -1)
        return;
    setsockopt(*socketFd, IPPROTO_IP, IP_DROP_MEMBERSHIP, membership, sizeof *membership);
    close(*socketFd);
    *socketFd = -1;
}

bool getRTPPacket(int32_t socketFd, RtpPacket* packet, sockaddr_in* source)
{
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t received = recvfrom(socketFd, packet->datagram, RTP_DATAGRAM_BYTES, MSG_WAITALL,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (source)
        *source = from;
    if (received < 0)
        return false;
    return decodeRtpHeader(packet, size_t(received));
}

bool decodeRtpHeader(RtpPacket* packet, size_t received)
{
    if (received < RTP_HEADER_BYTES) {
        // Too short to hold the header (an empty datagram too): its fields
        // would be stale bytes of the previous datagram. Dropped; EBADMSG
        // tells the caller to wait again.
        logTo(stderr, LOG_DEBUG, "Dropped RTP datagram of %d bytes, shorter than its header.",
              static_cast<int>(received));
        errno = EBADMSG;
        return false;
    }
    const unsigned char* bytes = packet->datagram;
    packet->sequenceNumber = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    packet->timestamp = static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
                        static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
    packet->payloadLength = static_cast<uint16_t>(received - RTP_HEADER_BYTES);
    return true;
}

uint8_t rtpPayloadType(const RtpPacket& packet)
{
    return packet.datagram[1] & 0x7F;
}

// Where the payload of a datagram of `received` bytes starts and how long it
// is (RFC 3550 5.1, 5.3.1): after the CSRC list and the header extension,
// before the padding. False when they do not fit the datagram.
static bool rtpPayloadExtent(const unsigned char* bytes, size_t received, size_t* at, size_t* length)
{
    size_t start = RTP_FIXED_HEADER_BYTES + 4 * size_t(bytes[0] & 0x0F);
    bool extension = bytes[0] & 0x10;
    if (extension) {
        if (start + 4 > received)
            return false;
        start += 4 + 4 * size_t(bytes[start + 2] << 8 | bytes[start + 3]);
    }
    if (start > received)
        return false;
    size_t padding = (bytes[0] & 0x20) ? bytes[received - 1] : 0;
    if (padding > received - start)
        return false;
    *at = start;
    *length = received - start - padding;
    return true;
}

bool takeTransportPayload(RtpPacket* packet, size_t received)
{
    size_t at = 0, length = 0;
    if (rtpPayloadType(*packet) != RTP_PAYLOAD_MP2T || !rtpPayloadExtent(packet->datagram, received, &at, &length) ||
        length > RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES ||
        !isTransportStreamDatagram(packet->datagram + at, uint32_t(length))) {
        logTo(stderr, LOG_DEBUG,
              "Dropped RTP datagram of %d bytes: no whole transport-stream packets after its header.",
              static_cast<int>(received));
        return false;
    }
    if (at != RTP_HEADER_BYTES)
        memmove(packet->datagram + RTP_HEADER_BYTES, packet->datagram + at, length);
    packet->payloadLength = static_cast<uint16_t>(length);
    return true;
}
