// quillet against rtp-sender's network faults, all in a private network
// namespace of the test's own: reordered and repeated datagrams, a second
// sender on the groups and the sequence-number wrap leave what the decoder
// is fed as the source; random loss hurts only what it hit; an encoder that
// restarts under a new SSRC ends the run with 25.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "FedAudio.h"
#include "LipSync.h"
#include "FedStreams.h"
#include "MediaTools.h"
#include "PlayerRun.h"
#include "PrivateNetwork.h"
#include "Process.h"

namespace {

const int SETTLE_SECONDS = 10;
const char* FLASH_STREAM = "matrix/flash-4M-default.mpg";
const double AUDIO_FRAME_MS = 24;
const int BUSY_MACHINE_STEPS = 2;
const std::string START_CODE("\x00\x00\x01", 3);

// The per-stream figures of the player's last statistics line.
struct DatagramFigures {
    unsigned duplicates = 0, late = 0, gaps = 0, lost = 0, other = 0;
    bool found = false;
};

DatagramFigures datagramFigures(const std::string& out, const char* stream)
{
    DatagramFigures f;
    std::string key = std::string(stream) + "(dup:";
    size_t at = out.rfind(key);
    if (at == std::string::npos)
        return f;
    f.found = sscanf(out.c_str() + at + strlen(stream), "(dup:%u late:%u gaps:%u lost:%u other:%u)", &f.duplicates,
                     &f.late, &f.gaps, &f.lost, &f.other) == 5;
    return f;
}

struct LostTimestamps {
    std::vector<int64_t> video, audio;  // RTP timestamps of the datagrams rtp-sender dropped
};

LostTimestamps readLossLog(const std::string& path)
{
    LostTimestamps lost;
    char kind[8];
    unsigned long long timestamp = 0;
    FILE* log = fopen(path.c_str(), "r");
    if (!log)
        return lost;
    while (fscanf(log, "%7s %llu", kind, &timestamp) == 2)
        (strcmp(kind, "audio") == 0 ? lost.audio : lost.video).push_back(int64_t(timestamp));
    fclose(log);
    return lost;
}

bool anyWithin(const std::vector<int64_t>& timestamps, int64_t from, int64_t to)
{
    return std::any_of(timestamps.begin(), timestamps.end(), [&](int64_t t) { return t >= from && t <= to; });
}

// Whether a lost datagram held the flash's picture or an anchor it is
// decoded from (within three pictures of it), or the first frames of the
// beep, which the stream starts with the flash. Timestamps are compared in
// the 32 bits RTP carries.
bool pairHitByLoss(const LipSyncPair& pair, const std::vector<ShownEvent>& shown, const LostTimestamps& lost)
{
    const int64_t PICTURE = 3600, AUDIO_FRAME = 2160;
    auto flash = std::find_if(shown.begin(), shown.end(),
                              [&](const ShownEvent& e) { return e.what == "show" && e.atUs == pair.flashUs; });
    if (flash == shown.end() || flash->pts < 0)
        return true;  // not placed: counted as hit, and the most-pairs bound still holds it
    int64_t at = flash->pts & 0xFFFFFFFF;
    return anyWithin(lost.video, at - 3 * PICTURE, at + 3 * PICTURE) ||
           anyWithin(lost.audio, at - 3 * AUDIO_FRAME, at + AUDIO_FRAME);
}

int stepsAfterSettling(const PlayerRun& run)
{
    std::set<int64_t> refreshes;
    for (const ShownEvent& event : readShownLog(run.dir + "/shown.log")) {
        if (event.atUs >= run.playerStartUs + SETTLE_SECONDS * 1000000LL &&
            (event.what == "drop" || event.what == "repeat"))
            refreshes.insert(event.atUs);
    }
    return int(refreshes.size());
}

const std::string& sourceVideo(const std::string& media)
{
    static std::string name, video;
    if (name != media) {
        name = media;
        video = extractElementaryStream(mediaPath(media), "v");
    }
    return video;
}

// The bytes from each start code to the next.
std::vector<std::string> startCodeUnits(const std::string& bytes)
{
    std::vector<std::string> units;
    size_t at = bytes.find(START_CODE);
    while (at != std::string::npos) {
        size_t next = bytes.find(START_CODE, at + 3);
        units.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return units;
}

bool isPictureData(const std::string& unit)
{
    unsigned char code = unit.size() > 3 ? static_cast<unsigned char>(unit[3]) : 0xFF;
    return code == 0x00 || code == 0xB3 || code == 0xB8;
}

struct NotFed {
    int pictures = 0;
    int anchors = 0;  // of them I and P pictures
};

// Pictures of the source that the fed units, a subsequence of the source's,
// went past without: the picture, GOP and sequence headers of both matched
// in order (a GOP header's time code makes each GOP's unique).
NotFed picturesNotFed(const std::vector<std::string>& fed, const std::vector<std::string>& source)
{
    size_t at = 0;
    NotFed missing;
    bool started = false;
    for (const std::string& unit : fed) {
        if (!isPictureData(unit))
            continue;
        size_t match = at;
        while (match < source.size() && source[match] != unit)
            ++match;
        if (match == source.size()) {
            ADD_FAILURE() << "a fed header is not in the source after the one before it";
            return missing;
        }
        for (size_t k = at; started && k < match; ++k) {
            if (source[k][3] != 0 || source[k].size() < 6)
                continue;
            missing.pictures++;
            int type = static_cast<unsigned char>(source[k][5]) >> 3 & 7;
            missing.anchors += type == 1 || type == 2;
        }
        started = true;
        at = match + 1;
    }
    return missing;
}

class MulticastFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        enterPrivateNetworkWithMedia();
    }
};

struct CleanFault {
    const char* name;
    std::vector<std::string> senderOptions;
    bool secondSender = false;
};

TEST_F(MulticastFaultsTest, ReorderedRepeatedAndForeignDatagramsLeaveTheStreamAsItWas)
{
    const int RUN_SECONDS = 18;  // within one pass of pal.mpg: the fed audio compares with the source's
    const std::vector<CleanFault> faults = {
        {"clean", {}},
        {"reorder 50", {"--reorder", "50"}},
        {"reorder 7", {"--reorder", "7"}},
        {"duplicate 50", {"--duplicate", "50"}},
        {"duplicate 7", {"--duplicate", "7"}},
        {"a second sender from 5 s on", {}, true},
        {"sequence wrap reordered", {"--seq-start", "65530", "--reorder", "3"}},
    };
    const size_t AT_ONCE = 4;
    int cleanSteps = -1;
    for (size_t first = 0; first < faults.size(); first += AT_ONCE) {
        std::vector<std::unique_ptr<PlayerRun>> runs;
        std::vector<ChildProcess> intruders;
        for (size_t i = first; i < faults.size() && i < first + AT_ONCE; ++i) {
            runs.push_back(std::make_unique<PlayerRun>("fault", 5));
            PlayerRun& run = *runs.back();
            run.multicastSlot = int(i);
            run.environment = {"ZENDRO_DECODER_FIGURES_ONLY="};
            std::vector<std::string> options = faults[i].senderOptions;
            options.insert(options.end(), {"--duration", std::to_string(RUN_SECONDS + 5)});
            run.startMulticast(mediaPath("pal.mpg"), options);
        }
        auto started = std::chrono::steady_clock::now();
        for (size_t k = 0; k < runs.size(); ++k) {
            if (!faults[first + k].secondSender)
                continue;
            std::this_thread::sleep_until(started + std::chrono::seconds(5));
            std::vector<std::string> argv = {buildPath("rtp-sender"), "--start-at", "7", mediaPath("lowres.mpg")};
            std::vector<std::string> targets = runs[k]->multicastTargets();
            argv.insert(argv.end(), targets.begin(), targets.end());
            intruders.push_back(startProcess(argv));
        }
        std::this_thread::sleep_until(started + std::chrono::seconds(RUN_SECONDS));
        for (size_t k = 0; k < runs.size(); ++k) {
            const CleanFault& fault = faults[first + k];
            PlayerRun& run = *runs[k];
            SCOPED_TRACE(fault.name);
            int code = run.stop(30000);
            std::string out = run.out();
            std::string err = readFile(run.player.stderrPath);
            EXPECT_EQ(code, 31) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << err;
            EXPECT_EQ(err.find("packet lost"), std::string::npos) << err;
            expectVideoFromASequenceHeader(readFile(run.dir + "/video.m2v"), sourceVideo("pal.mpg"), 1000000);
            FedAudioTimes fed = compareFedAudioTimes(run.dir, mediaPath("pal.mpg"));
            EXPECT_EQ(fed.problem, "");
            EXPECT_GT(fed.timed, 200);
            EXPECT_EQ(fed.off, 0);
            int steps = stepsAfterSettling(run);
            if (cleanSteps < 0)
                cleanSteps = steps;
            // Four sanitizer builds play at once beside other tests: a busy
            // machine may cost a picture or two anywhere.
            EXPECT_LE(steps, cleanSteps + BUSY_MACHINE_STEPS) << "drops and repeats after " << SETTLE_SECONDS << " s";
            DatagramFigures video = datagramFigures(out, "RTPV");
            DatagramFigures audio = datagramFigures(out, "RTPA");
            ASSERT_TRUE(video.found && audio.found) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
            EXPECT_EQ(video.gaps + audio.gaps + video.late + audio.late, 0u);
            bool duplicates = std::string(fault.name).find("duplicate") == 0;
            EXPECT_EQ(video.duplicates > 0 && audio.duplicates > 0, duplicates);
            if (fault.secondSender) {
                EXPECT_GT(video.other, 100u);
                EXPECT_GT(audio.other, 100u);
                EXPECT_NE(err.find("Dropping RTP of another video sender"), std::string::npos) << err;
                EXPECT_NE(err.find("Dropping RTP of another audio sender"), std::string::npos) << err;
                size_t lines = 0;
                for (size_t at = err.find("Dropping RTP"); at != std::string::npos;
                     at = err.find("Dropping RTP", at + 1))
                    lines++;
                EXPECT_EQ(lines, 2u) << "one line per sender and stream:\n" << err;
            } else {
                EXPECT_EQ(video.other + audio.other, 0u);
            }
        }
        for (ChildProcess& intruder : intruders) {
            sendSignal(intruder, SIGKILL);
            waitExit(intruder, 5000);
        }
    }
}

// A minute of the flash-and-beep stream with random loss on both streams.
TEST_F(MulticastFaultsTest, RandomLossHurtsOnlyWhatItHit)
{
    const int RUN_SECONDS = 60;
    ASSERT_FALSE(readFile(mediaPath(FLASH_STREAM)).empty()) << "test streams missing: make media";
    const char* losses[] = {"0.01", "0.05"};
    std::vector<std::unique_ptr<PlayerRun>> runs;
    for (int i = 0; i < 2; ++i) {
        runs.push_back(std::make_unique<PlayerRun>("loss", 5));
        PlayerRun& run = *runs.back();
        run.multicastSlot = 10 + i;
        run.environment = lipSyncEnvironment(run.dir);
        run.environment.push_back("ZENDRO_DECODER_FIGURES_ONLY=");
        run.startMulticast(mediaPath(FLASH_STREAM), {"--loss-random", losses[i], "--seed", "3", "--duration", "70",
                                                     "--loss-log", run.dir + "/loss.log"});
    }
    std::this_thread::sleep_for(std::chrono::seconds(RUN_SECONDS));
    std::vector<std::string> sourceUnits = startCodeUnits(sourceVideo(FLASH_STREAM));
    std::unordered_set<std::string> sourceSet(sourceUnits.begin(), sourceUnits.end());
    std::vector<std::string> sourceHeaders;
    std::copy_if(sourceUnits.begin(), sourceUnits.end(), std::back_inserter(sourceHeaders), isPictureData);
    for (int i = 0; i < 2; ++i) {
        PlayerRun& run = *runs[i];
        SCOPED_TRACE(std::string("loss ") + losses[i]);
        EXPECT_TRUE(isRunning(run.player)) << readFile(run.player.stderrPath);
        int code = run.stop(30000);
        std::string out = run.out();
        std::string err = readFile(run.player.stderrPath);
        EXPECT_EQ(code, 31) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << err;
        for (const DecoderPeriod& period : run.periods())
            EXPECT_EQ(period.underflows, 0);
        DatagramFigures video = datagramFigures(out, "RTPV");
        DatagramFigures audio = datagramFigures(out, "RTPA");
        ASSERT_TRUE(video.found && audio.found);
        EXPECT_GT(video.gaps, 10u);
        EXPECT_GT(audio.gaps, 5u);
        // After each loss the fed video goes on at a start code: every unit
        // fed is a whole unit of the source, none cut and glued to another.
        std::vector<std::string> fed = startCodeUnits(readFile(run.dir + "/video.m2v"));
        ASSERT_GT(fed.size(), 10000u);
        fed.pop_back();
        size_t foreign = 0;
        for (const std::string& unit : fed)
            foreign += sourceSet.count(unit) == 0;
        EXPECT_EQ(foreign, 0u) << "of " << fed.size() << " units fed";
        // A loss costs at most the picture it took: a drop or repeat for
        // each picture whose header never reached the decoder, and for a
        // lost I or P picture one more, since a decoder that reorders shows
        // the anchor before it only when the next anchor comes, too late.
        NotFed notFed = picturesNotFed(fed, sourceHeaders);
        int steps = stepsAfterSettling(run);
        printf("[ loss %s ] video gaps %u (%u datagrams), audio gaps %u (%u), pictures not fed %d (%d anchors), "
               "refreshes with a drop or repeat after %d s: %d\n",
               losses[i], video.gaps, video.lost, audio.gaps, audio.lost, notFed.pictures, notFed.anchors,
               SETTLE_SECONDS, steps);
        EXPECT_LE(steps, notFed.pictures + notFed.anchors + BUSY_MACHINE_STEPS);
        // Lip sync: every flash heard with its beep within one audio frame,
        // but for the pairs a loss hit (their picture, its anchors, or the
        // beep's first frames), which may move by what was lost; the clock
        // itself does not step.
        std::vector<ShownEvent> shown = readShownLog(run.dir + "/shown.log");
        ASSERT_FALSE(shown.empty());
        LostTimestamps lost = readLossLog(run.dir + "/loss.log");
        ASSERT_FALSE(lost.video.empty() || lost.audio.empty());
        int64_t fromUs = run.playerStartUs + SETTLE_SECONDS * 1000000LL;
        int pairs = 0, hit = 0;
        for (const LipSyncPair& pair : readLipSync(run.dir)) {
            if (pair.flashUs < fromUs)
                continue;
            pairs++;
            if (pairHitByLoss(pair, shown, lost)) {
                hit++;
                continue;
            }
            EXPECT_LE(std::abs(pair.offsetMs), AUDIO_FRAME_MS) << "flash at " << pair.flashUs << " us";
        }
        printf("[ loss %s ] lip sync: %d pairs after %d s, %d of them hit by a loss\n", losses[i], pairs,
               SETTLE_SECONDS, hit);
        EXPECT_GE(pairs, RUN_SECONDS - SETTLE_SECONDS - 5);
        // At 5 % a loss lies near most flashes (12 of 47 pairs untouched, the
        // losses fixed by the seed): enough of them to judge.
        EXPECT_GE(pairs - hit, 8) << "pairs untouched by the loss";
    }
}

// The encoder restarts 8 s in: a second of silence, then new SSRCs,
// timestamp bases and sequence numbers. The run ends with 25 within 2 s.
TEST_F(MulticastFaultsTest, AnEncoderRestartEndsTheRunWith25)
{
    PlayerRun run("restart", 5);
    run.multicastSlot = 20;
    run.startMulticast(mediaPath("pal.mpg"), {"--restart-at", "8", "--duration", "30"});
    auto restarted = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    int code = waitExit(run.player, 30000);
    run.player.pid = -1;
    double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    std::string err = readFile(run.player.stderrPath);
    EXPECT_EQ(code, 25) << err;
    EXPECT_NE(err.find("the encoder restarted"), std::string::npos) << err;
    EXPECT_GT(late, -0.5) << "ended before the restart";
    EXPECT_LT(late, 2.0) << "seconds after the restart";
}

}  // namespace
