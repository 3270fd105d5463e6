// The stand-in decoder library, driven through its own interface: DMA area,
// back-pressure, released lists, events, the presentation clock, faults and
// the dump.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "StreamBuilder.h"
#include "rua.h"
#include "rua_standin.h"

namespace {

const int64_t FRAME_TICKS = 3600;  // 25 frames per second
const int64_t AUDIO_TICKS = 2160;  // 1152 samples at 48 kHz
const int64_t START_PTS = 900000;
const uint32_t ONE_MS = 10000;     // WAIT timeouts are in 100 ns units
const char* const ENVIRONMENT[] = {"ZENDRO_DECODER_FAULT", "ZENDRO_DECODER_SLOTS", "ZENDRO_DECODER_SLOT_BYTES",
                                   "ZENDRO_DECODER_DUMP"};

// The steady clock never steps back, so differences between two readings hold even when the system
// time is changed.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    // The condition is tested before the time, so even a timeout of 0 gives it one try.
    int64_t end = nowMs() + timeoutMs;
    while (!done()) {
        if (nowMs() > end)
            return false;
        sleepMs(2);
    }
    return true;
}

// A picture header (type 1 I, 2 P, 3 B) and one slice: sliceBytes in the slice.
Bytes picture(int temporalReference, int type, size_t sliceBytes = 200)
{
    // sliceBytes includes the 4 bytes of the slice start code, hence the subtraction. It must be
    // at least 4, as a smaller value would wrap round to a huge size_t.
    return concat({pictureHeader(temporalReference, type), slice(1, sliceContent(sliceBytes - 4, 7))});
}

int kernelGet(RUA_HANDLE handle, int32_t id, void* data, int32_t size)
{
    RUA_KernelRequest request = {id, size, data};
    return RUA_KERNEL_GET_PROPERTY(handle, &request);
}

int32_t getWord(RUA_HANDLE handle, uint32_t set, uint32_t id)
{
    // Starting from -1 makes a call that writes nothing differ from a counter that reads 0.
    int32_t value = -1;
    RUA_DECODER_GET_PROPERTY(handle, set, id, 4, &value);
    return value;
}

int32_t videoFifoFill(RUA_HANDLE handle)
{
    // The property takes input and gives output in one array: word 0 goes in with 16, the number
    // the feed log also prints for video, and word 6 comes back with the video bytes waiting.
    int32_t words[7] = {16};
    RUA_DECODER_GET_PROPERTY(handle, 14, 14, sizeof words, words);
    return words[6];
}

// The player's use of the DMA area: slots marked in use until the library
// lists them as released.
class SlotPool {
public:
    explicit SlotPool(RUA_HANDLE handle) : m_handle(handle)
    {
        int32_t layout[2] = {};
        kernelGet(handle, RUA_KERNEL_DMA_AREA, &m_base, 4);
        kernelGet(handle, RUA_KERNEL_DMA_LAYOUT, layout, 8);
        m_slotBytes = layout[1];
        // With the default layout of 1048576 and 65536 bytes this makes 16 entries. A slot size of
        // 0, which PoolSizeComesFromTheEnvironment asks for, gives an empty pool instead of a
        // division by zero.
        m_busy.assign(layout[1] ? layout[0] / layout[1] : 0, 0);
    }

    // Slot 3 of 65536 bytes is at base + 196608. The index isn't checked against the pool, which
    // the tests use to get an address just past the area.
    uint8_t* address(int slot) const { return (uint8_t*)(uintptr_t)(m_base + (uint32_t)(slot * m_slotBytes)); }

    // Finds a slot in first..last, marks it busy and tells the library that it is held. At least
    // one try is made whatever the timeout; nullptr means that no slot came free in time.
    uint8_t* acquire(int first, int last, int timeoutMs)
    {
        int64_t end = nowMs() + timeoutMs;
        for (;;) {
            int slot = take(first, last);
            if (slot >= 0) {
                RUA_DECODER_ACQUIRE_DMABUFFER(m_handle, address(slot));
                return address(slot);
            }
            if (nowMs() > end)
                return nullptr;
            uint32_t mask = RUA_EVENT_BUFFER_RELEASED;
            // The event is only a hint to look again, since another feeder may take the freed slot
            // first. The 10 ms limit keeps the loop going even if no event comes.
            RUA_DECODER_WAIT(m_handle, 10 * ONE_MS, &mask);
        }
    }

private:
    int take(int first, int last)
    {
        // One lock covers the search and the released list. The library lists a buffer only once,
        // so the thread that gets the list must mark its slots free for all others, including
        // slots outside its own range.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first pass uses what is known already; if that finds nothing, the library is asked
        // and the second pass sees the slots just freed. A list fetched at the end of the second
        // pass serves the next call.
        for (int pass = 0; pass < 2; ++pass) {
            for (int slot = first; slot <= last; ++slot) {
                if (!m_busy[slot]) {
                    m_busy[slot] = 1;
                    return slot;
                }
            }
            RUA_ReleasedList list = {};
            kernelGet(m_handle, RUA_KERNEL_RELEASED_BUFFERS, &list, sizeof list);
            // The address gives back the slot number: base + 131072 with slots of 65536 bytes is
            // slot 2.
            for (int i = 0; i < list.m_count; ++i)
                m_busy[(list.m_address[i] - m_base) / m_slotBytes] = 0;
        }
        return -1;
    }

    RUA_HANDLE m_handle;
    uint32_t m_base = 0;
    int32_t m_slotBytes = 0;
    std::mutex m_mutex;
    // An entry is 1 from take() until the library lists the slot. Giving up the hold isn't enough
    // to clear it.
    std::vector<char> m_busy;
};

FeedDescriptor descriptorFor(const uint8_t* slot, size_t size, int64_t pts, uint32_t stream)
{
    FeedDescriptor descriptor;
    // Zeroing the whole structure first leaves the fields not set here at 0, among them the audio
    // marker and flag of a video feed.
    memset(&descriptor, 0, sizeof descriptor);
    descriptor.m_address = (uint32_t)(uintptr_t)slot;
    descriptor.m_size = (int32_t)size;
    descriptor.m_pts = pts;
    if (stream == RUA_STREAM_AUDIO) {
        descriptor.m_audioMarker = 0xFFFF;
        descriptor.m_audioFlag = 1;
    }
    return descriptor;
}

// Hands bytes to the decoder in one buffer (video slots 0-13, audio 14-15),
// retrying after room events until taken or timeoutMs passed; the buffer is
// released either way. Returns the last feed result.
int feedBytes(RUA_HANDLE handle, SlotPool& pool, uint32_t stream, const Bytes& bytes, int64_t pts,
              int timeoutMs = 5000)
{
    bool video = stream == RUA_STREAM_VIDEO;
    // Separate slot ranges keep a video feeder that fills all its slots from taking the ones the
    // audio needs.
    uint8_t* slot = pool.acquire(video ? 0 : 14, video ? 13 : 15, timeoutMs);
    // -2 says that no slot was to be had and no feed was tried.
    if (!slot)
        return -2;
    // The bytes must fit one slot, which isn't checked here; the callers stay at or below 32768
    // bytes.
    memcpy(slot, bytes.data(), bytes.size());
    FeedDescriptor descriptor = descriptorFor(slot, bytes.size(), pts, stream);
    // 0 stands for "no timestamp", so a real timestamp of 0 can't be fed through this helper.
    uint32_t flags = pts ? RUA_FEED_PTS_VALID : 0;
    int64_t end = nowMs() + timeoutMs;
    int result;
    // Feeding comes before the look at the clock, so a timeout of 0 still gives one attempt. The
    // FIFO test uses this to see a refusal directly.
    while ((result = RUA_DECODER_FEEDME_ASYNC(handle, stream, flags, &descriptor)) != 0 && nowMs() < end) {
        uint32_t mask = video ? RUA_EVENT_VIDEO_ROOM : RUA_EVENT_AUDIO_ROOM;
        RUA_DECODER_WAIT(handle, 10 * ONE_MS, &mask);
    }
    // This ends only the feeder's hold. The slot stays busy in the pool until a later released
    // list names it.
    RUA_DECODER_RELEASE_DMABUFFER(handle, slot);
    return result;
}

struct Picture {
    int type;
    int64_t pts;                 // 0: none
    int temporalReference = -1;  // -1: the picture's place in coded order
};

// One feed per picture, the first with a sequence and a GOP header; the
// sequence end code lets the last anchor picture out.
void feedPictures(RUA_HANDLE handle, SlotPool& pool, const std::vector<Picture>& pictures, bool end = true,
                  size_t sliceBytes = 200)
{
    for (size_t i = 0; i < pictures.size(); ++i) {
        Bytes bytes;
        if (i == 0) {
            append(bytes, sequenceHeader());
            append(bytes, gopHeader());
        }
        // Without a temporal reference of its own a picture gets its index in the vector, which is
        // right for intra pictures coded in display order.
        int temporalReference = pictures[i].temporalReference >= 0 ? pictures[i].temporalReference : (int)i;
        append(bytes, picture(temporalReference, pictures[i].type, sliceBytes));
        // A failed ASSERT returns from this helper only, so the calling test would go on to its
        // own checks.
        ASSERT_EQ(feedBytes(handle, pool, RUA_STREAM_VIDEO, bytes, pictures[i].pts), 0);
    }
    if (end) {
        ASSERT_EQ(feedBytes(handle, pool, RUA_STREAM_VIDEO, sequenceEnd(), 0), 0);
    }
}

std::vector<Picture> intraPictures(int count, int shiftFrom = -1, int shiftFrames = 0)
{
    std::vector<Picture> pictures;
    for (int i = 0; i < count; ++i) {
        // From index shiftFrom on, the timestamps move by shiftFrames. With 10 and -1, picture 10
        // gets frame time 9, the same as picture 9; with 10 and 1 it gets 11, and no picture has
        // time 10.
        int64_t frames = i + (shiftFrom >= 0 && i >= shiftFrom ? shiftFrames : 0);
        pictures.push_back({1, START_PTS + frames * FRAME_TICKS});
    }
    return pictures;
}

class RuaStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings from the shell or an earlier test would otherwise change the next device
        // opened.
        for (const char* name : ENVIRONMENT)
            unsetenv(name);
        // The trace belongs to the process and not to a handle, so calls of an earlier test would
        // still be in it.
        ruaClearTrace();
    }

    void TearDown() override
    {
        // Tests that end early or don't call release() are closed here; release() clears the
        // handle, which avoids closing it twice.
        if (handle)
            RUA_ReleaseDevice(handle);
        for (const char* name : ENVIRONMENT)
            unsetenv(name);
    }

    void open()
    {
        handle = RUA_OpenDevice(0, 1);
        ASSERT_NE(handle, nullptr);
        // The pool keeps the handle and the base address it read, so each open() needs a new one,
        // and the old one must not be used once the device is released.
        pool.reset(new SlotPool(handle));
    }

    void release()
    {
        ASSERT_EQ(RUA_ReleaseDevice(handle), 0);
        handle = nullptr;
    }

    RuaModelCounts counts() { return ruaModelCounts(handle); }

    RUA_HANDLE handle = nullptr;
    std::unique_ptr<SlotPool> pool;
};

TEST_F(RuaStandin, OpensWithADmaAreaBelow4GiBAndReleases)
{
    // Filling the words with 9 shows that the call without a device really writes a zero instead
    // of leaving the array alone.
    int32_t fill[7] = {16, 9, 9, 9, 9, 9, 9};
    EXPECT_NE(RUA_DECODER_GET_PROPERTY(nullptr, 14, 14, sizeof fill, fill), 0);
    EXPECT_EQ(fill[6], 0) << "no device: the value reads as zero";
    uint32_t mask = RUA_EVENT_BUFFER_RELEASED;
    FeedDescriptor nothing = {};
    EXPECT_LT(RUA_DECODER_WAIT(nullptr, 10 * ONE_MS, &mask), 0);
    EXPECT_LT(RUA_DECODER_FEEDME_ASYNC(nullptr, RUA_STREAM_VIDEO, 0, &nothing), 0);
    EXPECT_LT(RUA_DECODER_STREAMPLAY(nullptr, RUA_STREAMS_AV, 0, 0, 0), 0);
    EXPECT_LT(RUA_ReleaseDevice(nullptr), 0);
    // The calls above are cleared so that the trace checked at the end starts with OpenDevice.
    ruaClearTrace();

    open();
    uint32_t base = 0;
    int32_t layout[2] = {};
    ASSERT_EQ(kernelGet(handle, RUA_KERNEL_DMA_AREA, &base, 4), 0);
    ASSERT_EQ(kernelGet(handle, RUA_KERNEL_DMA_LAYOUT, layout, 8), 0);
    EXPECT_EQ(layout[0], 1048576);
    EXPECT_EQ(layout[1], 65536);
    ASSERT_NE(base, 0u);
    // The sum is made in 64 bits: an area that ends exactly at 4 GiB is allowed, and in 32 bits
    // its end would wrap to 0.
    EXPECT_LE((uint64_t)base + (uint64_t)layout[0], 1ull << 32);
    for (int slot = 0; slot < 16; ++slot) {
        uint8_t* address = pool->address(slot);
        // Writing every byte of all 16 slots shows that the whole area is mapped and writable, up
        // to the last byte of the last slot.
        memset(address, slot, 65536);
        EXPECT_EQ(address[65535], slot);
    }
    release();

    std::vector<RuaCall> calls = ruaTrace();
    // Open is entry 0, the pool's two reads are 1 and 2, the test's own are 3 and 4, and the
    // release is 5.
    ASSERT_EQ(calls.size(), 6u) << "the pool and the test each read the layout";
    EXPECT_EQ(calls[0].operation, "OpenDevice");
    EXPECT_EQ(calls[0].set, 0u);
    EXPECT_EQ(calls[0].id, 1u);
    EXPECT_EQ(calls[1].operation, "KERNEL_GET_PROPERTY");
    EXPECT_EQ(calls[1].set, 13875u);
    ASSERT_EQ(calls[1].value.size(), 4u);
    uint32_t traced;
    memcpy(&traced, calls[1].value.data(), 4);
    EXPECT_EQ(traced, base);
    EXPECT_EQ(calls[2].set, 13876u);
    // These are the two layout words in little-endian order: 1048576 is 0x00100000, so its third
    // byte is 16, and 65536 is 0x00010000, so its third byte is 1.
    EXPECT_EQ(calls[2].value, Bytes({0, 0, 16, 0, 0, 0, 1, 0}));
    EXPECT_EQ(calls[5].operation, "ReleaseDevice");
}

TEST_F(RuaStandin, PropertiesAreKeptAnsweredAndTraced)
{
    open();
    ruaClearTrace();
    int32_t ntsc = 0;
    int32_t window[4] = {16, 8, 704, 480};
    RUA_DECODER_SET_PROPERTY(handle, 7, 3, 4, &ntsc);
    RUA_DECODER_SET_PROPERTY(handle, 7, 13, sizeof window, window);

    int32_t output[4] = {-1, -1, -1, -1};
    EXPECT_EQ(RUA_DECODER_GET_PROPERTY(handle, 7, 12, sizeof output, output), 0);
    // Property 3 of set 7 was set to 0 above, and the output size read from property 12 must
    // follow it with 720 by 480.
    EXPECT_EQ(output[2], 720);
    EXPECT_EQ(output[3], 480);
    int32_t readBack[4] = {};
    RUA_DECODER_GET_PROPERTY(handle, 7, 13, sizeof readBack, readBack);
    EXPECT_EQ(memcmp(readBack, window, sizeof window), 0);
    uint8_t unknown[8];
    // The 0xAA pattern proves that an unknown decoder property is answered with zeros and doesn't
    // just leave the buffer as it was.
    memset(unknown, 0xAA, sizeof unknown);
    RUA_DECODER_GET_PROPERTY(handle, 9, 9, sizeof unknown, unknown);
    EXPECT_EQ(unknown[0] | unknown[7], 0);
    EXPECT_EQ(getWord(handle, 7, 24), 0);
    EXPECT_EQ(getWord(handle, 7, 45), 0);
    int32_t tooSmall = 0;
    // Kernel requests are stricter than decoder properties: a buffer of 4 bytes for the 8-byte
    // layout is refused, and so is an id the library doesn't know.
    EXPECT_NE(kernelGet(handle, RUA_KERNEL_DMA_LAYOUT, &tooSmall, 4), 0);
    EXPECT_NE(kernelGet(handle, 4242, unknown, sizeof unknown), 0);

    std::vector<RuaCall> calls = ruaTrace();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].operation, "SET_PROPERTY");
    EXPECT_EQ(calls[0].set, 7u);
    EXPECT_EQ(calls[0].id, 3u);
    EXPECT_EQ(calls[0].size, 4u);
    EXPECT_EQ(calls[0].value, Bytes(4, 0));
    EXPECT_EQ(calls[1].size, 16u);
    EXPECT_EQ(calls[1].value, Bytes((uint8_t*)window, (uint8_t*)window + 16));
    EXPECT_EQ(calls[2].operation, "GET_PROPERTY");
    EXPECT_EQ(calls[2].value, Bytes((uint8_t*)output, (uint8_t*)output + 16)) << "a get records what it returned";
}

TEST_F(RuaStandin, FeedsAreRefusedWhileTheFifoIsFullAndRoomWakesTheWait)
{
    open();
    // With both streams stopped nothing leaves the FIFOs, so the fill levels below depend only on
    // what was fed.
    RUA_DECODER_STREAMSTOP(handle, RUA_STREAMS_AV);
    std::vector<Bytes> pictures;
    for (int i = 0; i < 8; ++i) {
        Bytes bytes = i == 0 ? sequenceHeader() : Bytes();
        // The slice is sized to bring each buffer to exactly 32768 bytes; for the first one the
        // sequence header already in it is taken off as well.
        append(bytes, picture(i, 1, 32768 - pictureHeader(i, 1).size() - bytes.size()));
        ASSERT_EQ(bytes.size(), 32768u);
        pictures.push_back(bytes);
    }
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_VIDEO, pictures[i], START_PTS + i * FRAME_TICKS, 0), 0);
    // Seven buffers of 32768 bytes make 229376. The eighth must be refused whole, so the level
    // stays the same after it.
    EXPECT_EQ(videoFifoFill(handle), 229376);
    EXPECT_NE(feedBytes(handle, *pool, RUA_STREAM_VIDEO, pictures[7], START_PTS + 7 * FRAME_TICKS, 0), 0);
    EXPECT_EQ(videoFifoFill(handle), 229376);

    Bytes chunk(1024, 0);
    // 32 chunks of 1024 bytes fill the audio FIFO to 32768. They all pass through slots 14 and 15,
    // so a slot has to come back while its bytes still wait in the FIFO.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_AUDIO, chunk, 0, 0), 0);
    EXPECT_NE(feedBytes(handle, *pool, RUA_STREAM_AUDIO, chunk, 0, 0), 0);
    int32_t fifo[7] = {16};
    RUA_DECODER_GET_PROPERTY(handle, 14, 14, sizeof fifo, fifo);
    EXPECT_EQ(fifo[2], 32768) << "word 2: audio bytes waiting";
    EXPECT_EQ(counts().videoRefused, 1u);
    EXPECT_EQ(counts().audioRefused, 1u);

    uint32_t mask = RUA_EVENT_VIDEO_ROOM | RUA_EVENT_AUDIO_ROOM;
    RUA_DECODER_WAIT(handle, 0, &mask);  // events latched by the stop
    // WAIT writes the events that occurred into the mask, so it has to be filled again before each
    // call.
    mask = RUA_EVENT_VIDEO_ROOM | RUA_EVENT_AUDIO_ROOM;
    int64_t start = nowMs();
    // With the old events taken, both FIFOs full and nothing playing, the wait must run to its
    // timeout and return an empty mask.
    EXPECT_NE(RUA_DECODER_WAIT(handle, 100 * ONE_MS, &mask), 0);
    EXPECT_GE(nowMs() - start, 90);
    EXPECT_EQ(mask, 0u);

    // -5 is the mark for a wait that hasn't returned yet.
    std::atomic<int> result{-5};
    std::atomic<uint32_t> woken{0};
    std::atomic<int64_t> wokenAt{0};
    std::thread waiter([&] {
        uint32_t events = RUA_EVENT_VIDEO_ROOM;
        result = RUA_DECODER_WAIT(handle, 5000 * ONE_MS, &events);
        woken = events;
        wokenAt = nowMs();
    });
    sleepMs(50);
    int64_t played = nowMs();
    // Playing takes data out of the FIFO, and the room this makes is what has to wake the waiter
    // long before its own 5 s are over.
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(woken, (uint32_t)RUA_EVENT_VIDEO_ROOM);
    EXPECT_LT(wokenAt - played, 3000);
    EXPECT_EQ(feedBytes(handle, *pool, RUA_STREAM_VIDEO, pictures[7], START_PTS + 7 * FRAME_TICKS), 0);
}

TEST_F(RuaStandin, ReleasedBuffersAreListedOnceAtMostTwentyPerQuery)
{
    // 24 slots are more than the 20 addresses one list can hold, so it takes a second query to get
    // all of them.
    setenv("ZENDRO_DECODER_SLOTS", "24", 1);
    setenv("ZENDRO_DECODER_SLOT_BYTES", "32768", 1);
    open();
    int32_t layout[2] = {};
    kernelGet(handle, RUA_KERNEL_DMA_LAYOUT, layout, 8);
    EXPECT_EQ(layout[0], 24 * 32768);
    EXPECT_EQ(layout[1], 32768);

    std::set<uint32_t> all;
    for (int slot = 0; slot < 24; ++slot) {
        ASSERT_EQ(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(slot)), 0);
        all.insert((uint32_t)(uintptr_t)pool->address(slot));
    }
    EXPECT_NE(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(0)), 0) << "held already";
    EXPECT_NE(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(1) + 4), 0) << "not a slot start";
    EXPECT_NE(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(24)), 0) << "past the area";

    // Slot 3 is also fed while it is held. It must still be listed once, like the slots that were
    // only acquired and released.
    memcpy(pool->address(3), sequenceHeader().data(), sequenceHeader().size());
    FeedDescriptor fed = descriptorFor(pool->address(3), sequenceHeader().size(), 0, RUA_STREAM_VIDEO);
    ASSERT_EQ(RUA_DECODER_FEEDME_ASYNC(handle, RUA_STREAM_VIDEO, 0, &fed), 0);
    // The feed starts in the middle of the last slot and is a whole slot long, so it would end
    // 16384 bytes past the area.
    FeedDescriptor outside = descriptorFor(pool->address(23) + 16384, 32768, 0, RUA_STREAM_VIDEO);
    EXPECT_LT(RUA_DECODER_FEEDME_ASYNC(handle, RUA_STREAM_VIDEO, 0, &outside), 0);

    for (int slot = 0; slot < 24; ++slot)
        ASSERT_EQ(RUA_DECODER_RELEASE_DMABUFFER(handle, pool->address(slot)), 0);
    EXPECT_NE(RUA_DECODER_RELEASE_DMABUFFER(handle, pool->address(5)), 0) << "hold ended already";
    // A released buffer passes through the list before it can be acquired again, so the player
    // can't get one the library hasn't given back.
    EXPECT_NE(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(5)), 0) << "not listed yet";

    std::multiset<uint32_t> listed;
    std::vector<int> counts;
    for (int query = 0; query < 3; ++query) {
        RUA_ReleasedList list;
        // The 0xEE pattern makes sure that the count and the addresses come from the library and
        // not from zeroed memory.
        memset(&list, 0xEE, sizeof list);
        ASSERT_EQ(kernelGet(handle, RUA_KERNEL_RELEASED_BUFFERS, &list, sizeof list), 0);
        counts.push_back(list.m_count);
        for (int i = 0; i < list.m_count && i < RUA_RELEASED_LIST_MAX; ++i)
            listed.insert(list.m_address[i]);
    }
    EXPECT_EQ(counts, (std::vector<int>{20, 4, 0}));
    // The set proves that no buffer is missing. The multiset keeps duplicates, so comparing the
    // sizes proves that none came twice.
    EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()), all);
    EXPECT_EQ(listed.size(), all.size()) << "each buffer listed once";

    for (int slot = 0; slot < 12; ++slot) {
        ASSERT_EQ(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(slot)), 0) << "free again once listed";
        RUA_DECODER_RELEASE_DMABUFFER(handle, pool->address(slot));
    }
    // Eleven words are one count and ten addresses. Of the twelve buffers released, ten fit the
    // first query and the other two must be kept for the next.
    int32_t shortList[11];
    ASSERT_EQ(kernelGet(handle, RUA_KERNEL_RELEASED_BUFFERS, shortList, sizeof shortList), 0);
    EXPECT_EQ(shortList[0], 10) << "a smaller request area holds fewer addresses";
    ASSERT_EQ(kernelGet(handle, RUA_KERNEL_RELEASED_BUFFERS, shortList, sizeof shortList), 0);
    EXPECT_EQ(shortList[0], 2);
}

TEST_F(RuaStandin, WaitEndsAtAReleaseOrAtItsTimeout)
{
    open();
    uint32_t mask = RUA_EVENT_BUFFER_RELEASED;
    int64_t start = nowMs();
    // Nothing has been released yet, so the wait has to use its full 200 ms; 190 allows for the
    // rounding of the clock to milliseconds.
    EXPECT_NE(RUA_DECODER_WAIT(handle, 200 * ONE_MS, &mask), 0);
    int64_t waited = nowMs() - start;
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(mask, 0u);

    // The slot is held before the waiter starts, so the only release event is the one raised
    // further down.
    ASSERT_EQ(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(2)), 0);
    std::atomic<int> result{-5};
    std::atomic<int64_t> wokenAt{0};
    std::thread waiter([&] {
        uint32_t events = RUA_EVENT_BUFFER_RELEASED;
        result = RUA_DECODER_WAIT(handle, 5000 * ONE_MS, &events);
        wokenAt = nowMs();
    });
    sleepMs(100);
    int64_t releasedAt = nowMs();
    RUA_DECODER_RELEASE_DMABUFFER(handle, pool->address(2));
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(wokenAt - releasedAt, 3000);
}

// Voluntary context switches of one thread of this process so far.
long voluntarySwitches(pid_t thread)
{
    // Linux keeps these counts for each thread under its kernel thread id. A thread adds one each
    // time it blocks, so a needless wake-up followed by a new sleep shows up here.
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 matches only at the start of the line, which keeps out the line
        // that begins with "nonvoluntary".
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return atol(line.c_str() + line.find(':') + 1);
    }
    return -1;
}

// A feeder waiting for room sleeps through the other events (here: fifty
// buffer releases) and wakes at its own.
TEST_F(RuaStandin, AWaiterSleepsThroughOtherEvents)
{
    open();
    std::atomic<pid_t> waiterId{0};
    std::atomic<int> result{-5};
    std::thread waiter([&] {
        // The kernel's thread id names the directory under /proc; a pthread handle would not.
        waiterId = pid_t(syscall(SYS_gettid));
        uint32_t events = RUA_EVENT_VIDEO_ROOM;
        result = RUA_DECODER_WAIT(handle, 10000 * ONE_MS, &events);
    });
    while (waiterId == 0)
        sleepMs(1);
    // The waiter has stored its id before it calls WAIT, so it is given 100 ms to fall asleep. Its
    // first switch then isn't counted.
    sleepMs(100);
    long before = voluntarySwitches(waiterId);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(RUA_DECODER_ACQUIRE_DMABUFFER(handle, pool->address(2)), 0);
        ASSERT_EQ(RUA_DECODER_RELEASE_DMABUFFER(handle, pool->address(2)), 0);
        RUA_ReleasedList list = {};
        // Fetching the list in each round is what makes slot 2 free for the next acquire.
        kernelGet(handle, RUA_KERNEL_RELEASED_BUFFERS, &list, sizeof list);
        sleepMs(2);
    }
    long during = voluntarySwitches(waiterId) - before;
    EXPECT_EQ(result, -5) << "the wait ended on another stream's event";
    // A waiter woken by every release would gain around 50 switches; fewer than 10 leaves room for
    // a few chance ones.
    EXPECT_LT(during, 10) << "woken by events it does not wait for";
    RUA_DECODER_STREAMSTOP(handle, RUA_STREAM_VIDEO);  // stopping a stream raises its room event
    waiter.join();
    EXPECT_EQ(result, 0);
}

TEST_F(RuaStandin, PicturesAreShownInDisplayOrderAtTheFrameRate)
{
    open();
    // Coded order I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11, display-order PTS.
    const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
    std::vector<Picture> pictures;
    for (int shown : order)
        pictures.push_back({shown == 0 ? 1 : shown % 3 == 0 ? 2 : 3, START_PTS + shown * FRAME_TICKS});
    feedPictures(handle, *pool, pictures);

    int64_t start = nowMs();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    bool tooFast = false;
    ASSERT_TRUE(waitFor(
        [&] {
            RuaModelCounts now = counts();
            // At 40 ms per picture, 200 ms allow five pictures, and two more are let through for
            // the first one and for rounding. The flag keeps a breach seen in any poll.
            tooFast = tooFast || now.shown > (nowMs() - start) / 40 + 2;
            return now.shown == 13;
        },
        5000));
    EXPECT_FALSE(tooFast) << "never ahead of the 25 Hz clock";
    // From the first to the last of 13 pictures there are 12 periods, 480 ms; one period is taken
    // off as slack.
    EXPECT_GE(nowMs() - start, 12 * 40 - 40);
    EXPECT_EQ(counts().dropped, 0u) << "shown in display order, none late";
    EXPECT_EQ(counts().early, 0u);
    EXPECT_EQ(getWord(handle, 7, 24), 13);
    EXPECT_EQ(videoFifoFill(handle), 4) << "only the sequence end code is left";

    // The counter is read after all pictures were shown, so any rise comes from the decoder having
    // nothing new.
    uint32_t before = counts().repeated;
    sleepMs(200);
    EXPECT_GT(counts().repeated, before) << "with nothing new the last picture repeats";
    int32_t counters[4] = {};
    ASSERT_EQ(kernelGet(handle, RUA_KERNEL_COUNTERS, counters, sizeof counters), 0);
    EXPECT_EQ(counters[0], 0) << "no picture waits";
    EXPECT_GE((uint32_t)counters[3], before);
}

struct ShiftCase {
    int frames;
    uint32_t dropped;
    uint32_t early;
};

class ClockShift : public RuaStandin, public ::testing::WithParamInterface<ShiftCase> {};

// Twenty pictures are fed, and from picture 10 on their times move by the given frames. At -1,
// pictures 9 and 10 both have timestamp 932400 and one is dropped, leaving 19 shown. At 1 no
// picture is due at frame 10, so the next counts as early once and all 20 are shown.
TEST_P(ClockShift, MovesOnePictureByOneFrame)
{
    open();
    feedPictures(handle, *pool, intraPictures(20, 10, GetParam().frames));
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    uint32_t expected = 20 - GetParam().dropped;
    // Waiting for the sum instead of for shown pictures alone lets the wait end in the case with a
    // drop too.
    ASSERT_TRUE(waitFor([&] { return counts().shown + counts().dropped == 20; }, 5000));
    EXPECT_EQ(counts().shown, expected);
    EXPECT_EQ(counts().dropped, GetParam().dropped);
    EXPECT_EQ(getWord(handle, 7, 45), (int32_t)GetParam().dropped);
    EXPECT_EQ(counts().early, GetParam().early);
}

INSTANTIATE_TEST_SUITE_P(RuaStandin, ClockShift,
                         ::testing::Values(ShiftCase{0, 0, 0}, ShiftCase{-1, 1, 0}, ShiftCase{1, 0, 1}));

struct CodedPicture {
    Bytes bytes;  // from its picture start code to the next one
    int64_t pts;
};

// Cuts an elementary stream at its picture start codes (the headers before
// the first picture go with it) and stamps each picture with its display
// time: the pictures coded before its GOP plus its temporal_reference.
std::vector<CodedPicture> cutPictures(const std::string& stream, int64_t frameTicks)
{
    std::vector<CodedPicture> pictures;
    std::vector<size_t> starts;
    std::vector<int64_t> shown;
    int64_t gopBase = 0;
    // The loop stops where five bytes no longer follow, so the two bytes with the temporal
    // reference can be read without a further check.
    for (size_t i = 0; i + 5 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1)
            continue;
        uint8_t code = (uint8_t)stream[i + 3];
        // 0xB8 is the GOP start code, where temporal references start again from 0. After 12
        // pictures gopBase is 12, so a reference of 2 means display place 14 and timestamp 900000
        // + 14 * 3600 = 950400.
        if (code == 0xB8)
            gopBase = (int64_t)starts.size();
        if (code == 0x00) {
            // The temporal reference has 10 bits: all of the first byte after the start code and
            // the top two bits of the next. Bytes 0x00 and 0x80 give 2.
            int temporalReference = ((uint8_t)stream[i + 4] << 2) | ((uint8_t)stream[i + 5] >> 6);
            // The first picture starts at offset 0 to keep the headers in front of it. Headers
            // before a later picture end up at the tail of the picture before.
            starts.push_back(starts.empty() ? 0 : i);
            shown.push_back(gopBase + temporalReference);
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        pictures.push_back({Bytes(stream.begin() + starts[k], stream.begin() + end),
                            START_PTS + shown[k] * frameTicks});
    }
    return pictures;
}

struct EncodedCase {
    const char* rate;
    int64_t frameTicks;
};

class EncodedStream : public RuaStandin, public ::testing::WithParamInterface<EncodedCase> {};

// An ffmpeg stream in its coded order (I P B B, open GOPs) plays without a
// drop or a wait, at the frame rate of its sequence header.
TEST_P(EncodedStream, PlaysEveryPictureInTime)
{
    std::string folder = makeTempDir("ruaes");
    std::string path = folder + "/stream.m2v";
    std::string source = std::string("testsrc2=size=720x576:rate=") + GetParam().rate;
    ASSERT_EQ(runProcess({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-f",
                          "lavfi", "-i", source, "-t", "2", "-c:v", "mpeg2video", "-b:v", "4M", "-g", "12", "-bf",
                          "2", "-f", "mpeg2video", path},
                         {}, 60000),
              0);
    std::vector<CodedPicture> pictures = cutPictures(readFile(path), GetParam().frameTicks);
    // Two seconds give about 50 or 60 pictures, so 40 shows that the encoder ran and the stream
    // was cut as expected.
    ASSERT_GE(pictures.size(), 40u);

    open();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    int64_t start = nowMs();
    for (const CodedPicture& coded : pictures) {
        // Large pictures are fed in pieces of at most 32768 bytes, which fit a slot. Only the
        // first piece carries the timestamp; the others pass 0 and go without one.
        for (size_t at = 0; at < coded.bytes.size(); at += 32768) {
            Bytes chunk(coded.bytes.begin() + at, coded.bytes.begin() + std::min(at + 32768, coded.bytes.size()));
            ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_VIDEO, chunk, at ? 0 : coded.pts), 0);
        }
    }
    // The end code brings out the last anchor picture, without which the count below would stay
    // one short.
    ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_VIDEO, sequenceEnd(), 0), 0);
    ASSERT_TRUE(waitFor([&] { return counts().shown + counts().dropped == pictures.size(); }, 10000));
    EXPECT_EQ(counts().dropped, 0u);
    EXPECT_EQ(counts().early, 0u);
    // 90 ticks are one millisecond: 3600 ticks make 40 ms and 3003 make about 33.4 ms.
    double periodMs = GetParam().frameTicks / 90.0;
    // There is one period less than there are pictures, and another is left as slack: 50 pictures
    // at 40 ms must take at least 1920 ms.
    EXPECT_GE(nowMs() - start, (int64_t)((pictures.size() - 2) * periodMs));
}

INSTANTIATE_TEST_SUITE_P(RuaStandin, EncodedStream,
                         ::testing::Values(EncodedCase{"25", 3600}, EncodedCase{"30000/1001", 3003}));

TEST_F(RuaStandin, APictureFedLateIsDropped)
{
    open();
    feedPictures(handle, *pool, intraPictures(4));
    int64_t start = nowMs();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return counts().shown == 4; }, 5000));
    // The clock runs on for 300 ms after the fourth picture, so the time of picture 4, one frame
    // later, is long past when it is fed.
    sleepMs(300);
    int64_t framesNow = (nowMs() - start) / 40;
    // The first picture is late and must be dropped. The second is due 25 frames, one second, from
    // now and must be shown, which makes five in all.
    feedPictures(handle, *pool, {{1, START_PTS + 4 * FRAME_TICKS}, {1, START_PTS + (framesNow + 25) * FRAME_TICKS}});
    ASSERT_TRUE(waitFor([&] { return counts().shown == 5; }, 5000));
    EXPECT_EQ(counts().dropped, 1u);
    EXPECT_EQ(getWord(handle, 7, 45), 1);
    EXPECT_GT(counts().repeated, counts().early) << "the gap repeated the last picture";
}

// The B pictures before the first anchor of an open GOP, fed without
// timestamps (a sender that stamps only some pictures), are timed back from
// the anchor they precede: the stream plays from its first picture on,
// nothing waits for a far later time.
TEST_F(RuaStandin, BPicturesWithoutTimestampsBeforeTheFirstAnchorAreTimedFromIt)
{
    open();
    feedPictures(handle, *pool,
                 {{1, START_PTS + 2 * FRAME_TICKS, 2}, {3, 0, 0}, {3, 0, 1}, {2, START_PTS + 5 * FRAME_TICKS, 5},
                  {3, 0, 3}, {3, 0, 4}});
    int64_t start = nowMs();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return counts().shown == 6; }, 3000)) << counts().shown << " shown";
    // Six pictures need about 200 ms. The limit of one second catches a B picture that waits for a
    // wrongly derived, later time.
    EXPECT_LT(nowMs() - start, 1000) << "six pictures at 25 per second";
    EXPECT_EQ(counts().dropped, 0u);
    EXPECT_EQ(counts().early, 0u) << "no picture waited for its time";
}

struct AudioCase {
    int jumpFrames;  // audio timestamps from the eleventh frame on move by this many frames
    uint32_t dropped;
    uint32_t early;
};

class AudioClock : public RuaStandin, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioClock, AudioPlaysAtItsFrameDurationAndSetsTheClock)
{
    open();
    feedPictures(handle, *pool, intraPictures(20));
    for (int i = 0; i < 25; ++i) {
        // Audio timestamps jump at index 10, while the frames themselves follow each other without
        // a gap. One audio frame is 2160 ticks or 24 ms, 0.6 of a picture, enough to cost or delay
        // one picture.
        int64_t frames = i + (i >= 10 ? GetParam().jumpFrames : 0);
        ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_AUDIO, audioFrame(), START_PTS + frames * AUDIO_TICKS), 0);
    }
    int64_t start = nowMs();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return counts().audioPlayed == 25; }, 5000));
    // 25 frames have 24 periods of 24 ms between them, 576 ms, less 30 ms of slack.
    EXPECT_GE(nowMs() - start, 24 * 24 - 30);
    int32_t counters[4] = {};
    kernelGet(handle, RUA_KERNEL_COUNTERS, counters, sizeof counters);
    EXPECT_EQ(counters[1], 25);
    // The pictures last 800 ms and the audio only 600 ms, so the video is waited for separately.
    ASSERT_TRUE(waitFor([&] { return counts().shown + counts().dropped == 20; }, 5000));
    EXPECT_EQ(counts().dropped, GetParam().dropped);
    EXPECT_EQ(counts().early, GetParam().early);
    EXPECT_EQ(counts().audioSkipped, 0u);
}

// A frame missing moves the clock 0.6 frame on: one picture drops; a frame
// played twice moves it back: one picture waits.
INSTANTIATE_TEST_SUITE_P(RuaStandin, AudioClock,
                         ::testing::Values(AudioCase{0, 0, 0}, AudioCase{1, 1, 0}, AudioCase{-1, 0, 1}));

TEST_F(RuaStandin, SampleRatePropertySetsTheAudioFrameDuration)
{
    for (int32_t rate : {0, 24000}) {
        SCOPED_TRACE(rate);
        open();
        // A rate of 0 means that the property isn't set, which tests the default of 48 kHz.
        if (rate)
            RUA_DECODER_SET_PROPERTY(handle, 8, 8, 4, &rate);
        // Only the first frame has a timestamp; the rest must follow from the frame duration
        // alone.
        for (int i = 0; i < 11; ++i)
            ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_AUDIO, audioFrame(), i == 0 ? START_PTS : 0), 0);
        RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
        ASSERT_TRUE(waitFor([&] { return counts().audioPlayed >= 1; }, 5000)) << "audio alone starts the clock";
        // Timing starts once the first frame has played, so the delay before the start doesn't
        // count and ten periods remain.
        int64_t start = nowMs();
        ASSERT_TRUE(waitFor([&] { return counts().audioPlayed == 11; }, 5000));
        int frameMs = rate ? 48 : 24;
        // 1152 samples last 24 ms at 48 kHz and 48 ms at 24 kHz. Three quarters of ten periods are
        // 180 and 360 ms, so a decoder that ignored the property would finish in about 240 ms and
        // fail the second round.
        EXPECT_GE(nowMs() - start, 10 * frameMs * 3 / 4);
        release();
    }
}

TEST_F(RuaStandin, AFullVideoFifoWithoutAPictureEndIsDiscarded)
{
    open();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    // A run of 0x55 can't hold a start code, so the decoder never finds the end of a picture in
    // it.
    Bytes junk(32768, 0x55);
    // Ten feeds make 327680 bytes, more than the 229376 the FIFO holds. They can all be taken only
    // if the decoder throws out what it can't use.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_VIDEO, junk, 0), 0) << i;
    EXPECT_GE(counts().videoDiscarded, 229376u - 32768u);
    feedPictures(handle, *pool, intraPictures(3));
    ASSERT_TRUE(waitFor([&] { return counts().shown == 3; }, 5000)) << "pictures after the junk still play";
}

TEST_F(RuaStandin, FaultsComeFromTheEnvironment)
{
    setenv("ZENDRO_DECODER_FAULT", "noopen", 1);
    // The handle isn't stored, as there is no device to release. The failed open must still show
    // in the trace, with a result other than 0.
    EXPECT_EQ(RUA_OpenDevice(0, 1), nullptr);
    ASSERT_FALSE(ruaTrace().empty());
    EXPECT_EQ(ruaTrace().back().operation, "OpenDevice");
    EXPECT_NE(ruaTrace().back().result, 0);

    setenv("ZENDRO_DECODER_FAULT", "refuse", 1);
    open();
    // feedBytes retries for 50 ms here, so the refusal has to last and not just meet the first
    // attempt.
    EXPECT_NE(feedBytes(handle, *pool, RUA_STREAM_VIDEO, sequenceHeader(), 0, 50), 0);
    EXPECT_NE(feedBytes(handle, *pool, RUA_STREAM_AUDIO, audioFrame(), 0, 50), 0);
    EXPECT_EQ(videoFifoFill(handle), 0);
    release();

    setenv("ZENDRO_DECODER_FAULT", "norelease", 1);
    open();
    // The feed itself works under this fault; only the return of the buffer is missing, both from
    // the list and as an event.
    ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_VIDEO, sequenceHeader(), 0), 0);
    RUA_ReleasedList list = {};
    EXPECT_EQ(kernelGet(handle, RUA_KERNEL_RELEASED_BUFFERS, &list, sizeof list), 0);
    EXPECT_EQ(list.m_count, 0);
    uint32_t mask = RUA_EVENT_BUFFER_RELEASED;
    EXPECT_NE(RUA_DECODER_WAIT(handle, 50 * ONE_MS, &mask), 0);
    release();

}

TEST_F(RuaStandin, SlowFaultDecodesAtHalfSpeed)
{
    setenv("ZENDRO_DECODER_FAULT", "slow", 1);
    open();
    feedPictures(handle, *pool, intraPictures(10));
    int64_t start = nowMs();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return counts().shown == 10; }, 5000));
    // Ten pictures have nine periods between them. At half speed each takes 80 ms, 720 in all,
    // while normal speed would need only 360. No drops means that the clock slows down along with
    // the decoding.
    EXPECT_GE(nowMs() - start, 9 * 80 - 30);
    EXPECT_EQ(counts().dropped, 0u);
}

TEST_F(RuaStandin, PoolSizeComesFromTheEnvironment)
{
    // A slot size of 0 gives a layout of two zeros, though the area still has an address. A slot
    // count that isn't a number falls back to the default of 16.
    struct {
        const char* slots;
        const char* bytes;
        int32_t total;
        int32_t slot;
    } cases[] = {{"8", "65536", 524288, 65536},
                 {"16", "16384", 262144, 16384},
                 {"16", "0", 0, 0},
                 {"many", "65536", 1048576, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slots) + " x " + c.bytes);
        setenv("ZENDRO_DECODER_SLOTS", c.slots, 1);
        setenv("ZENDRO_DECODER_SLOT_BYTES", c.bytes, 1);
        open();
        int32_t layout[2] = {-1, -1};
        uint32_t base = 0;
        EXPECT_EQ(kernelGet(handle, RUA_KERNEL_DMA_LAYOUT, layout, 8), 0);
        EXPECT_EQ(kernelGet(handle, RUA_KERNEL_DMA_AREA, &base, 4), 0);
        EXPECT_NE(base, 0u);
        EXPECT_EQ(layout[0], c.total);
        EXPECT_EQ(layout[1], c.slot);
        release();
    }
}

TEST_F(RuaStandin, DumpHoldsTheFedBytesAFeedLogAndASummary)
{
    std::string folder = makeTempDir("ruadump");
    setenv("ZENDRO_DECODER_DUMP", folder.c_str(), 1);
    open();
    Bytes video, audio;
    std::vector<Picture> pictures = intraPictures(6);
    feedPictures(handle, *pool, pictures);
    // The expected stream is put together in the order feedPictures sends it: both headers, the
    // pictures and the end code.
    append(video, sequenceHeader());
    append(video, gopHeader());
    for (size_t i = 0; i < pictures.size(); ++i)
        append(video, picture((int)i, 1));
    append(video, sequenceEnd());
    for (int i = 0; i < 5; ++i) {
        // Each frame gets its own filler value, so frames dumped twice or in the wrong order would
        // show in the comparison.
        Bytes frame = audioFrame(AudioFields(), 0, (unsigned char)(i + 1));
        ASSERT_EQ(feedBytes(handle, *pool, RUA_STREAM_AUDIO, frame, START_PTS + i * AUDIO_TICKS), 0);
        append(audio, frame);
    }
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return counts().shown == 6 && counts().audioPlayed == 5; }, 5000));
    // The device is released before the files are read, so the dump has been closed and the
    // summary covers the whole run.
    release();

    EXPECT_EQ(readFile(folder + "/video.m2v"), std::string(video.begin(), video.end()));
    EXPECT_EQ(readFile(folder + "/audio.mp2"), std::string(audio.begin(), audio.end()));
    std::istringstream log(readFile(folder + "/feeds.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u);
    // The first feed carries both headers together with the first picture, so its logged size is
    // the sum of the three.
    size_t firstFeed = sequenceHeader().size() + gopHeader().size() + picture(0, 1).size();
    EXPECT_NE(lines[0].find("stream=16 bytes=" + std::to_string(firstFeed) + " flags=2 pts=900000"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[6].find("stream=16 bytes=4 flags=0 pts=0"), std::string::npos) << lines[6];
    EXPECT_NE(lines[8].find("stream=32 bytes=576 flags=2 pts=902160"), std::string::npos) << lines[8];

    std::string summary = readFile(folder + "/summary.txt");
    for (const char* line : {"pictures shown: 6\n", "pictures dropped: 0\n", "audio frames played: 5\n",
                             "video bytes fed: ", "frame period: 40.000 ms\n", "video depth average: ",
                             "held latency largest: "})
        EXPECT_NE(summary.find(line), std::string::npos) << line << " in\n" << summary;
}

TEST_F(RuaStandin, FeedersAndAReaderRunConcurrently)
{
    open();
    RUA_DECODER_STREAMPLAY(handle, RUA_STREAMS_AV, 0, 0, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    const int PICTURES = 40;
    std::thread videoFeeder([&] {
        int64_t start = nowMs();
        for (int i = 0; i < PICTURES; ++i) {
            // A sequence header comes again every 12 pictures. There is no GOP header, so the
            // temporal references run on from 0 to 39.
            Bytes bytes = i % 12 == 0 ? sequenceHeader() : Bytes();
            append(bytes, picture(i, 1, 3000));
            if (feedBytes(handle, *pool, RUA_STREAM_VIDEO, bytes, START_PTS + i * FRAME_TICKS) != 0)
                failures++;
            // The feeder stays about 200 ms ahead of the clock: after picture 10 it waits until
            // 200 ms have passed, while that picture is due at 400 ms.
            while (nowMs() - start < i * 40 - 200)
                sleepMs(5);
        }
        if (feedBytes(handle, *pool, RUA_STREAM_VIDEO, sequenceEnd(), 0) != 0)
            failures++;
    });
    std::thread audioFeeder([&] {
        // Audio isn't paced. Its 60 frames of 576 bytes are 34560 in all, more than the 32768 the
        // FIFO holds, so feedBytes may have to wait for room.
        for (int i = 0; i < 60; ++i) {
            if (feedBytes(handle, *pool, RUA_STREAM_AUDIO, audioFrame(), START_PTS + i * AUDIO_TICKS) != 0)
                failures++;
        }
    });
    std::thread reader([&] {
        while (!stop) {
            int32_t fifo[7] = {16};
            int32_t counters[4];
            RUA_DECODER_GET_PROPERTY(handle, 14, 14, sizeof fifo, fifo);
            kernelGet(handle, RUA_KERNEL_COUNTERS, counters, sizeof counters);
            // The reader checks limits that must hold at every moment: a fill level within the
            // FIFO's size and no more pictures shown than were fed.
            if (fifo[6] < 0 || fifo[6] > 229376 || getWord(handle, 7, 24) > PICTURES)
                failures++;
            sleepMs(3);
        }
    });
    videoFeeder.join();
    audioFeeder.join();
    // EXPECT and not ASSERT, because an early return would destroy the reader thread before it is
    // joined, and that ends the whole process.
    EXPECT_TRUE(waitFor([&] { return counts().shown + counts().dropped == PICTURES; }, 5000));
    // The reader is stopped only now, so it has also been reading while the last pictures played.
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    // Audio that came too late counts as skipped, so the sum is what must reach 60, whatever the
    // load on the machine.
    EXPECT_TRUE(waitFor([&] { return counts().audioPlayed + counts().audioSkipped == 60; }, 5000));
}

}  // namespace
