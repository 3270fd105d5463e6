// Tests of the multicast receive step over real sockets: a private network
// namespace, the player's video group joined (the audio group on request)
// and a sender on loopback with TTL 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "InputThread.h"

extern const char* const TEST_VIDEO_GROUP;
extern const char* const TEST_AUDIO_GROUP;
const int TEST_VIDEO_PORT = 5000;
const int TEST_AUDIO_PORT = 5002;

// An RTP datagram: version 2, payload type 32, a 16-byte header (no CSRC,
// the SSRC zero) and payloadBytes of payload.
std::string rtpDatagram(uint16_t seq, uint32_t timestamp, size_t payloadBytes);

class MulticastSocketsTest : public ::testing::Test {
protected:
    // Skips the test without a private network namespace; a derived SetUp
    // returns when IsSkipped() or HasFatalFailure().
    void SetUp() override;
    void TearDown() override;

    void joinAudio();
    // Sends one datagram to the video or the audio group.
    bool sendRtp(bool audio, uint16_t seq, uint32_t timestamp, size_t payloadBytes);

    int sender = -1;
    InputThreadLocals locals;
};
