// The fixture of the multicast receive tests (MulticastSockets.h).
#include "MulticastSockets.h"

#include <unistd.h>

#include "MulticastGroups.h"
#include "PlayerState.h"
#include "PrivateNetwork.h"
#include "libcommon.h"

// Gives each test its own sockets: SetUp() joins the video group and opens the sender, joinAudio()
// adds the audio group when a test wants it, and sendRtp() picks group and port by its flag.
// TearDown() leaves both groups, joined or not.
const char* const TEST_VIDEO_GROUP = "239.1.1.1";
const char* const TEST_AUDIO_GROUP = "239.1.1.2";

std::string rtpDatagram(uint16_t seq, uint32_t timestamp, size_t payloadBytes)
{
    std::string bytes(16, '\0');
    bytes[0] = static_cast<char>(0x80);
    bytes[1] = 32;
    // Numbers go high byte first, as RTP has them: sequence number 0x1234 becomes 0x12, 0x34, and
    // the timestamp is shifted by 24, 16, 8 and 0 bits.
    bytes[2] = static_cast<char>(seq >> 8);
    bytes[3] = static_cast<char>(seq);
    for (int k = 0; k < 4; ++k)
        bytes[4 + k] = static_cast<char>(timestamp >> (24 - 8 * k));
    return bytes + std::string(payloadBytes, 'p');
}

void MulticastSocketsTest::SetUp()
{
    std::string reason;
    // Comes before any socket is opened, since a socket stays in the network namespace it was
    // created in.
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    resetPlayerState();
    ASSERT_TRUE(
        joinMulticastGroup(&player.rtp.videoSocket, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, &player.rtp.videoMembership));
    sender = openMulticastSender();
    ASSERT_GE(sender, 0);
    locals.lastAudioArrival = locals.lastVideoArrival = gettimeusec();
}

void MulticastSocketsTest::TearDown()
{
    leaveMulticastGroup(&player.rtp.videoSocket, &player.rtp.videoMembership);
    leaveMulticastGroup(&player.rtp.audioSocket, &player.rtp.audioMembership);
    // TearDown also runs after a skipped or failed SetUp, when there may be no sender yet.
    if (sender >= 0)
        close(sender);
}

void MulticastSocketsTest::joinAudio()
{
    ASSERT_TRUE(
        joinMulticastGroup(&player.rtp.audioSocket, TEST_AUDIO_GROUP, TEST_AUDIO_PORT, &player.rtp.audioMembership));
}

bool MulticastSocketsTest::sendRtp(bool audio, uint16_t seq, uint32_t timestamp, size_t payloadBytes)
{
    return sendDatagram(sender, audio ? TEST_AUDIO_GROUP : TEST_VIDEO_GROUP, audio ? TEST_AUDIO_PORT : TEST_VIDEO_PORT,
                        rtpDatagram(seq, timestamp, payloadBytes));
}
