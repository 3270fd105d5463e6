// Multicast group sockets and datagram reads.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

enum { RTP_HEADER_BYTES = 16, RTP_DATAGRAM_BYTES = 2048 };

// One received datagram with its decoded header fields.
struct RtpPacket {
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint16_t payloadLength;
    unsigned char datagram[RTP_DATAGRAM_BYTES];
};

bool joinMulticastGroup(int32_t* socket, const char* group, uint16_t port, ip_mreq* membership);
// The RTCP socket of a joined group: the same group on the RTP port + 1.
// False (descriptor -1) when it cannot be had; the stream plays without RTCP.
bool joinRtcpGroup(int32_t* socket, const ip_mreq* membership, uint16_t rtpPort);
void setReceiveBufferSize(int32_t socket, int32_t size);
void leaveMulticastGroup(int32_t* socket, ip_mreq* membership);
// Receives one datagram; *source (when given) is where it came from.
bool getRTPPacket(int32_t socket, RtpPacket* packet, sockaddr_in* source = nullptr);
// Decodes the header of a datagram of `received` bytes in packet->datagram.
// False (errno EBADMSG, logged) when it is too short to hold the header.
bool decodeRtpHeader(RtpPacket* packet, size_t received);
