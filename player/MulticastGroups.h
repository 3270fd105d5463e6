// Multicast group sockets and datagram reads.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// An RTP datagram as it is read: the fixed RTP header and the 4-byte MPEG
// video or audio header of RFC 2250, RTP_HEADER_BYTES in all, before the payload.
enum { RTP_FIXED_HEADER_BYTES = 12, RTP_HEADER_BYTES = 16, RTP_DATAGRAM_BYTES = 2048 };
// RFC 2250 section 2 (RFC 3551): a transport stream in RTP, whole 188-byte
// packets right after the RTP header.
enum : uint8_t { RTP_PAYLOAD_MP2T = 33 };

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
// The payload type of a decoded datagram.
uint8_t rtpPayloadType(const RtpPacket& packet);
// A decoded datagram of `received` bytes that carries a transport stream
// (payload type 33): its packets, between the RTP header (with its CSRC list
// and extension) and the padding, are moved to RTP_HEADER_BYTES, where every
// payload is read, and payloadLength counts them. False (logged) when the
// datagram holds anything but whole packets there.
bool takeTransportPayload(RtpPacket* packet, size_t received);
