// Decoder initialisation against the stand-in decoder: the calls and their
// values in order, the picture window parameter, the DMA pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "DecoderInit.h"
#include "PlayerState.h"
#include "Process.h"
#include "rua_standin.h"

namespace {

// Reads the 4-byte value at position `index`, counted in words rather than bytes, in the machine's
// own byte order. A value too short to hold that word gives 0, which looks the same as a real
// zero, so a test that cares about length has to check the size separately.
int32_t word(const std::vector<uint8_t>& value, size_t index)
{
    int32_t result = 0;
    if (value.size() >= (index + 1) * 4)
        memcpy(&result, value.data() + index * 4, 4);
    return result;
}

// One line per call: "SET 7.3=2" for 4-byte values, sizes for the others.
std::string describe(const RuaCall& call)
{
    std::string where = std::to_string(call.set) + "." + std::to_string(call.id);
    // The 4-byte case must stay ahead of the general SET_PROPERTY case below, or single values
    // would show up as "[4]" and the expected traces could no longer pin them.
    if (call.operation == "SET_PROPERTY" && call.size == 4)
        return "SET " + where + "=" + std::to_string(word(call.value, 0));
    if (call.operation == "SET_PROPERTY")
        return "SET " + where + " [" + std::to_string(call.size) + "]";
    if (call.operation == "GET_PROPERTY")
        return "GET " + where + " [" + std::to_string(call.size) + "]";
    // Only `set` is printed for kernel reads, so a differing `id` would go unnoticed in the
    // expected lines.
    if (call.operation == "KERNEL_GET_PROPERTY")
        return "KERNEL " + std::to_string(call.set) + " [" + std::to_string(call.size) + "]";
    if (call.operation == "STREAMSTOP")
        return "STREAMSTOP " + std::to_string(call.set);
    if (call.operation == "STREAMPLAY")
        return "STREAMPLAY " + std::to_string(call.set) + " " + std::to_string(word(call.value, 0)) + " " +
               std::to_string(word(call.value, 1)) + " " + std::to_string(word(call.value, 2));
    // Calls without a format of their own end up here, which gives lines such as "OpenDevice 0.1"
    // and "ReleaseDevice 0.0".
    return call.operation + " " + where;
}

std::vector<std::string> describedTrace()
{
    std::vector<std::string> lines;
    for (const RuaCall& call : ruaTrace())
        lines.push_back(describe(call));
    return lines;
}

// Returns the first match, so a later call on the same property is not seen. The pointer goes into
// `trace`: the caller must keep that vector alive and unchanged while using the result, which is
// why the tests hold the trace in a local variable.
const RuaCall* findCall(const std::vector<RuaCall>& trace, const std::string& operation, uint32_t set, uint32_t id)
{
    for (const RuaCall& call : trace)
        if (call.operation == operation && call.set == set && call.id == id)
            return &call;
    return nullptr;
}

class DecoderInitTest : public ::testing::Test {
protected:
    // Runs before each test, and is also called by hand wherever one test goes through several
    // initialisations, so that each table row starts from the same state with an empty trace.
    void SetUp() override
    {
        resetPlayerState();
        dir = makeTempDir("decinit");
        setenv("ZENDRO_PARAMS", (dir + "/params").c_str(), 1);
        // The environment belongs to the whole process, so a fault or pool size set by an earlier
        // test would otherwise carry over into this one.
        unsetenv("ZENDRO_DECODER_FAULT");
        unsetenv("ZENDRO_DECODER_SLOTS");
        unsetenv("ZENDRO_DECODER_SLOT_BYTES");
        unsetenv("ZENDRO_DECODER_DUMP");
        ruaClearTrace();
    }

    // Releases the device even when a failed ASSERT has left the test body early.
    void TearDown() override { closeDecoder(); }

    // Has to be called before openDecoder() for the initialisation to find the lines, and after
    // SetUp(), which chooses the folder.
    void writeParams(const std::string& lines) { writeFile(dir + "/params", lines); }

    // Keeps the handle in the shared player state, where closeDecoder() finds it. A failed
    // initialisation stores null, and then there is nothing to release.
    RUA_HANDLE openDecoder(bool pal, bool tv, int volume = 50)
    {
        player.decoder.handle = initDecoder(pal, tv, volume);
        return player.decoder.handle;
    }

    // Clearing the handle makes a second call harmless: windowFor() closes the decoder itself and
    // TearDown() calls this again afterwards.
    void closeDecoder()
    {
        if (player.decoder.handle)
            RUA_ReleaseDevice(player.decoder.handle);
        player.decoder.handle = nullptr;
    }

    // The window sent on (7, 13) by a PAL initialisation with this parameter value.
    std::vector<int32_t> windowFor(bool pal, const std::string& value)
    {
        SetUp();
        // The key follows the standard being initialised. An empty `value` still writes the key,
        // as "Decoder.Picture.PAL=", which is a different case from a key that is absent.
        writeParams(std::string(pal ? "Decoder.Picture.PAL" : "Decoder.Picture.NTSC") + "=" + value + "\n");
        CapturedOutput stdoutCapture;
        openDecoder(pal, true);
        stdoutCapture.finish();
        closeDecoder();
        std::vector<RuaCall> trace = ruaTrace();
        const RuaCall* window = findCall(trace, "SET_PROPERTY", 7, 13);
        // An empty result stands for no window or one of the wrong size. It can equal no row of
        // the table, since each row expects four numbers.
        if (!window || window->size != 16)
            return {};
        return {word(window->value, 0), word(window->value, 1), word(window->value, 2), word(window->value, 3)};
    }

    std::string dir;
};

// The calls that end each successful initialisation, whatever the standard or output.
const std::vector<std::string> DMA_AND_PLAY = {"KERNEL 13875 [4]", "KERNEL 13876 [8]", "STREAMPLAY 112 0 0 0"};

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(DecoderInitTest, TvPalCallOrder)
{
    CapturedOutput stdoutCapture;
    ASSERT_NE(openDecoder(true, true, 70), nullptr);
    std::string out = stdoutCapture.finish();
    EXPECT_EQ(describedTrace(), joined({"OpenDevice 0.1", "SET 7.3=2", "SET 7.8=1", "SET 7.9=0", "SET 7.2=0",
                                        "SET 7.1=1", "GET 7.12 [16]", "SET 7.14 [16]", "SET 7.10 [16]",
                                        "SET 7.11 [16]", "SET 7.7=2", "SET 8.6=70", "SET 8.5=70", "STREAMSTOP 112",
                                        "SET 14.2=0", "SET 8.7=2"},
                                       DMA_AND_PLAY));
    // The figures hang together: 16 packets of 65536 bytes make the total of 1048576.
    EXPECT_EQ(out,
              "RUA DMA info:\n"
              "   m_RUATotalSize    : 1048576\n"
              "   m_RUAPacketCount  : 16\n"
              "   m_RUAPacketSize   : 65536\n"
              "   m_RUASubPacketSize: 65536\n"
              "   RUA_SUBPACKETS    : 1\n"
              "\n");
    EXPECT_TRUE(player.decoder.pal);
}

// Takes the branches the PAL test leaves out: the 56-byte 7.15 block, the window on 7.13 and the
// sample rate on 8.8, each at its exact place in the order.
TEST_F(DecoderInitTest, VgaNtscWithAudioAndWindowCallOrder)
{
    writeParams("Decoder.Picture.NTSC=8,4,704,472\n");
    player.audio.present = true;
    player.audio.sampleRate = 44100;
    CapturedOutput stdoutCapture;
    ASSERT_NE(openDecoder(false, false, 30), nullptr);
    stdoutCapture.finish();
    EXPECT_EQ(describedTrace(),
              joined({"OpenDevice 0.1", "SET 7.3=0", "SET 7.8=1", "SET 7.9=0", "SET 7.2=128", "SET 7.1=32",
                      "SET 7.15 [56]", "GET 7.12 [16]", "SET 7.14 [16]", "SET 7.10 [16]", "SET 7.11 [16]",
                      "SET 7.13 [16]", "SET 7.7=2", "SET 8.6=30", "SET 8.5=30", "STREAMSTOP 112", "SET 14.2=0",
                      "SET 8.7=2", "SET 8.8=44100"},
                     DMA_AND_PLAY));
    EXPECT_FALSE(player.decoder.pal);

    std::vector<RuaCall> trace = ruaTrace();
    const RuaCall* timing = findCall(trace, "SET_PROPERTY", 7, 15);
    ASSERT_NE(timing, nullptr);
    // Fourteen words of 4 bytes are the 56 bytes seen in the trace. That size check matters for
    // the last entry, because word() would also return 0 if the block were too short.
    const int32_t expected[14] = {40298, 5000, 1024, 768, 1344, 8, 144, 168, 806, 3, 6, 29, 54160000, 0};
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(word(timing->value, i), expected[i]) << "timing word " << i;

    // The 16 bytes read from (7, 12) go unchanged to (7, 14), (7, 10) and (7, 11).
    const RuaCall* geometry = findCall(trace, "GET_PROPERTY", 7, 12);
    ASSERT_NE(geometry, nullptr);
    for (uint32_t id : {14u, 10u, 11u}) {
        const RuaCall* copy = findCall(trace, "SET_PROPERTY", 7, id);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->value, geometry->value) << "(7, " << id << ")";
    }
    const RuaCall* window = findCall(trace, "SET_PROPERTY", 7, 13);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(std::vector<int32_t>({word(window->value, 0), word(window->value, 1), word(window->value, 2),
                                    word(window->value, 3)}),
              std::vector<int32_t>({8, 4, 704, 472}));
}

TEST_F(DecoderInitTest, PictureWindowParameter)
{
    // Empty fields are skipped without using up a position, so "16,,8" gives 16 and 8. Positions
    // left over keep the defaults 0, 0, 720 and 576, or 480 for NTSC, and a fifth number is
    // dropped. Text after the digits is ignored, a field without digits counts as 0, and numbers
    // too large for 32 bits stop at the limits.
    const struct {
        bool pal;
        std::string value;
        std::vector<int32_t> window;
    } cases[] = {
        {true, "", {0, 0, 720, 576}},
        {false, "", {0, 0, 720, 480}},
        {true, "16,8", {16, 8, 720, 576}},
        {true, "16,,8", {16, 8, 720, 576}},
        {true, ",,16,8", {16, 8, 720, 576}},
        {true, "1,2,3,4,5", {1, 2, 3, 4}},
        {true, "-8,0,736,576", {-8, 0, 736, 576}},
        {true, "a,b", {0, 0, 720, 576}},
        {true, " +12x,7y", {12, 7, 720, 576}},
        {true, "99999999999,-99999999999", {2147483647, -2147483647 - 1, 720, 576}},
        {false, "10,20,30", {10, 20, 30, 480}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windowFor(c.pal, c.value), c.window) << (c.pal ? "PAL " : "NTSC ") << '"' << c.value << '"';
}

// An absent key sends nothing at all, whereas an empty one sends the full default picture.
TEST_F(DecoderInitTest, AbsentWindowParameterSendsNoWindow)
{
    writeParams("Decoder.Picture.NTSC=1,2,3,4\n");  // the other standard's key
    CapturedOutput stdoutCapture;
    ASSERT_NE(openDecoder(true, true), nullptr);
    stdoutCapture.finish();
    std::vector<RuaCall> trace = ruaTrace();
    EXPECT_EQ(findCall(trace, "SET_PROPERTY", 7, 13), nullptr);
}

TEST_F(DecoderInitTest, DmaPoolCutIntoSlotsBelow4GiB)
{
    CapturedOutput stdoutCapture;
    ASSERT_NE(openDecoder(true, true), nullptr);
    stdoutCapture.finish();
    EXPECT_NE(player.decoder.dmaBase, nullptr);
    // The sum is the address just past the pool and is formed in 64 bits so that it cannot wrap. A
    // base of 0xFFF00000 still passes, as its end is exactly 4 GiB.
    EXPECT_LE(uint64_t(uintptr_t(player.decoder.dmaBase)) + 1048576, uint64_t(1) << 32);
    EXPECT_EQ(player.decoder.m_RUATotalSize, 1048576);
    EXPECT_EQ(player.decoder.m_RUAPacketSize, 65536);
    EXPECT_EQ(player.decoder.m_RUAPacketCount, 16);
    // Must stop the test on null, because the loop below reads through this pointer.
    ASSERT_NE(player.decoder.dmaSlotInUse, nullptr);
    for (int slot = 0; slot < 16; ++slot)
        EXPECT_EQ(player.decoder.dmaSlotInUse[slot].load(), 0);
}

TEST_F(DecoderInitTest, DeviceThatDoesNotOpen)
{
    setenv("ZENDRO_DECODER_FAULT", "noopen", 1);
    EXPECT_EQ(openDecoder(true, true), nullptr);
    // Nothing may follow the failed open, not even a release, as there is no device to release.
    EXPECT_EQ(describedTrace(), std::vector<std::string>({"OpenDevice 0.1"}));
    // The chosen standard is recorded even though the device did not open.
    EXPECT_TRUE(player.decoder.pal);
}

TEST_F(DecoderInitTest, UnusablePoolIsRefusedAndTheDeviceReleased)
{
    const struct {
        const char* slots;
        const char* slotBytes;
        int32_t count;
    } cases[] = {
        {"15", "65536", 15},  // the audio range would end past the table
        {"16", "16384", 16},  // a video feed would not fit a slot
        {"16", "0", 0},       // no slot size: no count can be computed
    };
    for (const auto& c : cases) {
        SetUp();
        setenv("ZENDRO_DECODER_SLOTS", c.slots, 1);
        setenv("ZENDRO_DECODER_SLOT_BYTES", c.slotBytes, 1);
        CapturedOutput stdoutCapture;
        CapturedOutput stderrCapture(STDERR_FILENO);
        EXPECT_EQ(openDecoder(true, true), nullptr) << c.slots << " x " << c.slotBytes;
        stdoutCapture.finish();
        std::string err = stderrCapture.finish();
        // The count in the message is worked out from the pool, and a slot size of 0 has to be
        // reported as 0 slots instead of being divided by.
        EXPECT_NE(err.find("Unusable DMA pool: " + std::to_string(c.count) + " slots of " + c.slotBytes + " bytes"),
                  std::string::npos)
            << err;
        std::vector<std::string> trace = describedTrace();
        // Guards the index `size() - 2` below, which would wrap round on a shorter trace.
        ASSERT_GE(trace.size(), 2u);
        // The refusal comes after both kernel reads and before STREAMPLAY, so the release directly
        // follows the second read.
        EXPECT_EQ(trace[trace.size() - 2], "KERNEL 13876 [8]");
        EXPECT_EQ(trace.back(), "ReleaseDevice 0.0") << "no stream is started on a refused pool";
        // A refused pool must leave no slot table behind in the player state.
        EXPECT_EQ(player.decoder.dmaSlotInUse, nullptr);
    }
    unsetenv("ZENDRO_DECODER_SLOTS");
    unsetenv("ZENDRO_DECODER_SLOT_BYTES");
}

}  // namespace
