// The reorder stage on its own: datagrams offered with their arrival times,
// what it releases and when, in which order, and what it says and counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "PlayerState.h"
#include "RtpReorder.h"

namespace {

// 40 ms in microseconds, the unit of the times in these tests. Both tests set it as the player's
// hold, so an expected release time can be written as an arrival time plus HOLD.
const int64_t HOLD = 40000;

// An offer of a datagram at a time (µs), or with seq -1 only the time
// passing; what the stage released by then, as "seq" or "seq/lost".
struct Event {
    // Wider than the 16 bits of a sequence number, so that -1 cannot collide with a real one such
    // as 65535.
    int32_t seq;
    int64_t at;
};

struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> released;
    std::string messages;
    // Totals for the whole case. Lost counts missing numbers, not gaps: giving up 2 and 3 together
    // adds 2.
    uint32_t duplicates, late, lost;
};

std::string describe(uint16_t seq, int32_t lost)
{
    return lost ? std::to_string(seq) + "/" + std::to_string(lost) : std::to_string(seq);
}

// The released list holds no times; the order shows them. Had 3 gone out before its hold ended,
// the 2 that arrives one microsecond earlier could not stand in front of it.
TEST(RtpReorderTest, ReleasesInSequenceAndGivesUpAGapOnlyAfterTheHold)
{
    // In the row beyond the slots, 3 + REORDER_SLOTS is too far ahead to be held along with 3. So
    // 3 goes out with number 2 given up, and then 4 to 2 + REORDER_SLOTS are missing:
    // REORDER_SLOTS - 1 numbers, which makes REORDER_SLOTS lost in all.
    const Case cases[] = {
        {"in order across the wrap", {{65534, 0}, {65535, 1}, {0, 2}, {1, 3}}, {"65534", "65535", "0", "1"}, "", 0, 0,
         0},
        {"one swapped pair", {{1, 0}, {2, 1}, {4, 2}, {3, 3}, {5, 4}}, {"1", "2", "3", "4", "5"}, "", 0, 0, 0},
        {"swapped across the wrap", {{65534, 0}, {0, 1}, {65535, 2}, {1, 3}}, {"65534", "65535", "0", "1"}, "", 0,
         0, 0},
        {"copies of a released and of a held datagram", {{1, 0}, {2, 1}, {2, 2}, {4, 3}, {4, 4}, {3, 5}},
         {"1", "2", "3", "4"}, "", 2, 0, 0},
        {"a gap filled just within the hold", {{1, 0}, {3, 10}, {-1, 10 + HOLD - 1}, {2, 10 + HOLD - 1}},
         {"1", "2", "3"}, "", 0, 0, 0},
        {"a gap given up, its datagram late after it",
         {{1, 0}, {4, 10}, {5, 20}, {-1, 10 + HOLD - 1}, {-1, 10 + HOLD}, {2, 10 + HOLD + 1}, {6, 10 + HOLD + 2}},
         {"1", "4/2", "5", "6"}, "Video packet lost! Got 4, expected 2.\n", 0, 1, 2},
        {"two gaps, each waited for from its own datagram",
         {{1, 0}, {3, 100}, {5, 200}, {-1, 100 + HOLD}, {-1, 200 + HOLD - 1}, {-1, 200 + HOLD}},
         {"1", "3/1", "5/1"}, "Video packet lost! Got 3, expected 2.\nVideo packet lost! Got 5, expected 4.\n", 0, 0,
         2},
        {"beyond the slots: what is held before it goes on at once",
         {{1, 0}, {3, 1}, {1 + 2 + REORDER_SLOTS, 2}, {-1, 2 + HOLD}},
         {"1", "3/1", std::to_string(3 + REORDER_SLOTS) + "/" + std::to_string(REORDER_SLOTS - 1)},
         "Video packet lost! Got 3, expected 2.\nVideo packet lost! Got " + std::to_string(3 + REORDER_SLOTS) +
             ", expected 4.\n",
         0, 0, REORDER_SLOTS},
        {"a new numbering, confirmed by its second datagram", {{1000, 0}, {1001, 1}, {5, 2}, {6, 3}, {7, 4}},
         {"1000", "1001", "6", "7"}, "", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream lives in the global player, so without a reset the expected number and the
        // counters of one row would reach into the next.
        resetPlayerState();
        player.reorder.holdUsec = HOLD;
        ReorderStream& stream = player.reorder.video;
        std::vector<std::string> released;
        CapturedOutput errors(STDERR_FILENO);
        for (const Event& event : c.events) {
            if (event.seq >= 0) {
                RtpPacket packet{};
                packet.sequenceNumber = uint16_t(event.seq);
                packet.payloadLength = 8;
                // A datagram in order is used straight from the caller's packet and does not come
                // back through reorderNext, so it is noted here. A held one is noted when the loop
                // below releases it; a duplicate or late one shows only in the counters.
                if (reorderOffer(stream, packet, event.at) == REORDER_IN_ORDER)
                    released.push_back(describe(packet.sequenceNumber, 0));
            }
            int64_t arrival = 0;
            int32_t lost = 0;
            // Drained until null after each event, because one arrival can free several datagrams:
            // when the missing 3 comes, the held 4 follows at once.
            while (RtpPacket* packet = reorderNext(stream, event.at, &arrival, &lost))
                released.push_back(describe(packet->sequenceNumber, lost));
        }
        EXPECT_EQ(errors.finish(), c.messages);
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(stream.duplicates, c.duplicates);
        EXPECT_EQ(stream.late, c.late);
        EXPECT_EQ(stream.lost, c.lost);
        EXPECT_EQ(reorderDeadline(stream), 0) << "nothing left waiting";
    }
}

// A held datagram keeps its bytes and its arrival; the deadline is the
// hold after the datagram that has waited longest.
TEST(RtpReorderTest, AHeldDatagramComesOutAsItCame)
{
    resetPlayerState();
    player.reorder.holdUsec = HOLD;
    // The audio stream this time, which also checks that the message names the right stream.
    ReorderStream& stream = player.reorder.audio;
    RtpPacket packet{};
    packet.sequenceNumber = 7;
    ASSERT_EQ(reorderOffer(stream, packet, 100), REORDER_IN_ORDER);
    // The 7 made 8 the next number expected, so 9 leaves a gap and has to be held.
    packet.sequenceNumber = 9;
    packet.timestamp = 123456;
    packet.payloadLength = 5;
    memcpy(packet.datagram + RTP_HEADER_BYTES, "abcde", 5);
    ASSERT_EQ(reorderOffer(stream, packet, 500), REORDER_HELD);
    // Wiping the caller's packet proves that the stage holds a copy of the bytes and not a pointer
    // to them.
    memset(packet.datagram, 0, sizeof packet.datagram);
    EXPECT_EQ(reorderDeadline(stream), 500 + HOLD);
    int64_t arrival = 0;
    int32_t lost = 0;
    // At 40499 the hold has one microsecond left; at 40500, the deadline itself, the gap is given
    // up.
    EXPECT_EQ(reorderNext(stream, 500 + HOLD - 1, &arrival, &lost), nullptr);
    CapturedOutput errors(STDERR_FILENO);
    RtpPacket* out = reorderNext(stream, 500 + HOLD, &arrival, &lost);
    EXPECT_EQ(errors.finish(), "Audio packet lost! Got 9, expected 8.\n");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->sequenceNumber, 9);
    EXPECT_EQ(out->timestamp, 123456u);
    EXPECT_EQ(out->payloadLength, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out->datagram) + RTP_HEADER_BYTES, 5), "abcde");
    // The arrival handed out is the time of the offer, not the time of the release.
    EXPECT_EQ(arrival, 500);
    EXPECT_EQ(lost, 1);
}

}  // namespace
