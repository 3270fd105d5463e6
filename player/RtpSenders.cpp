// The one sender each multicast stream takes: the first whose datagram
// passes the checks (RTP version 2, a whole header) holds the place with its
// SSRC and source address (RFC 3550 tells senders apart by SSRC; the address
// keeps a sender on the LAN that sends under the same SSRC out). Datagrams
// of others, RTP or RTCP, are dropped and counted, with one line for each
// new one. Input thread.
#include "RtpSenders.h"

#include <arpa/inet.h>
#include <syslog.h>

#include "PlayerState.h"
#include "libcommon.h"

namespace {

const unsigned char RTP_VERSION = 2;
const size_t SSRC_AT = 8;
const size_t RTCP_SENDER_AT = 4;

uint32_t read32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

bool sameSender(const SenderId& a, const SenderId& b)
{
    return a.ssrc == b.ssrc && a.address == b.address && a.port == b.port;
}

SenderId senderOf(uint32_t ssrc, const sockaddr_in& source)
{
    return {ssrc, source.sin_addr.s_addr, source.sin_port};
}

const char* streamName(bool audio)
{
    return audio ? "audio" : "video";
}

// Counts a datagram of another sender, with a line the first time it is seen.
void dropOther(bool audio, StreamSender& stream, const SenderId& other, const char* what)
{
    stream.dropped++;
    int remembered = stream.othersSeen < OTHER_SENDERS_REMEMBERED ? stream.othersSeen : OTHER_SENDERS_REMEMBERED;
    for (int i = 0; i < remembered; ++i) {
        if (sameSender(stream.others[i], other))
            return;
    }
    stream.others[stream.othersSeen % OTHER_SENDERS_REMEMBERED] = other;
    stream.othersSeen++;
    char address[INET_ADDRSTRLEN] = "";
    in_addr from{other.address};
    inet_ntop(AF_INET, &from, address, sizeof address);
    logTo(stderr, LOG_INFO, "Dropping %s of another %s sender (SSRC %08X from %s:%u)", what, streamName(audio),
          other.ssrc, address, unsigned(ntohs(other.port)));
}

StreamSender& senderFor(bool audio)
{
    return audio ? player.senders.audio : player.senders.video;
}

}  // namespace

SenderVerdict checkRtpSender(bool audio, const RtpPacket& packet, const sockaddr_in& source, int64_t arrival)
{
    StreamSender& stream = senderFor(audio);
    SenderId sender = senderOf(read32(packet.datagram + SSRC_AT), source);
    if (packet.datagram[0] >> 6 != RTP_VERSION) {
        stream.dropped++;
        return SENDER_OTHER;
    }
    if (!stream.held) {
        stream.held = true;
        stream.holder = sender;
    }
    if (sameSender(sender, stream.holder)) {
        stream.lastArrival = arrival;
        return SENDER_HOLDER;
    }
    if (arrival - stream.lastArrival >= SENDER_SILENT_USEC) {
        logTo(stderr, LOG_INFO, "The %s sender (SSRC %08X) has been silent for %.1f s while SSRC %08X sends: "
              "the encoder restarted", streamName(audio), stream.holder.ssrc,
              double(arrival - stream.lastArrival) / 1000000, sender.ssrc);
        return SENDER_CHANGED;
    }
    dropOther(audio, stream, sender, "RTP");
    return SENDER_OTHER;
}

bool rtcpFromSender(bool audio, const sockaddr_in& source, const unsigned char* datagram, size_t length)
{
    StreamSender& stream = senderFor(audio);
    // A sender's RTCP may leave from another port than its RTP: its address tells.
    if (!stream.held || source.sin_addr.s_addr == stream.holder.address)
        return true;
    uint32_t ssrc = length >= RTCP_SENDER_AT + 4 ? read32(datagram + RTCP_SENDER_AT) : 0;
    dropOther(audio, stream, senderOf(ssrc, source), "RTCP");
    return false;
}
