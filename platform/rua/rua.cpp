// Stand-in decoder library: the calls of rua.h on the device record (open,
// properties, DMA buffers, feeds, waits). Runs on the caller's thread: the
// player's input thread and feeders.
#include "rua.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RuaDump.h"
#include "RuaModel.h"
#include "rua_standin.h"

namespace {

// The first address that no longer fits in 32 bits. An area may end exactly here, because its last
// byte is then still below the limit.
const uint64_t FOUR_GIB = 1ull << 32;

// Turns a list of fault names, separated by commas or spaces, into a bit mask: "slow,refuse" gives
// RUA_FAULT_SLOW | RUA_FAULT_REFUSE. Null gives 0. An unknown word is reported and skipped, so the
// other words still count.
uint32_t parseFaults(const char* text)
{
    uint32_t faults = 0;
    if (!text)
        return 0;
    static const struct {
        const char* name;
        uint32_t fault;
    } NAMES[] = {{"noopen", RUA_FAULT_NOOPEN}, {"refuse", RUA_FAULT_REFUSE},
                 {"norelease", RUA_FAULT_NORELEASE}, {"slow", RUA_FAULT_SLOW}};
    // strtok_r writes into the text it splits, and the string from getenv must not be changed, so
    // the split works on a copy of up to 255 characters.
    char list[256];
    snprintf(list, sizeof list, "%s", text);
    char* rest = nullptr;
    for (char* word = strtok_r(list, ", ", &rest); word; word = strtok_r(nullptr, ", ", &rest)) {
        bool known = false;
        for (const auto& entry : NAMES) {
            if (strcmp(word, entry.name) == 0) {
                faults |= entry.fault;
                known = true;
            }
        }
        if (!known)
            fprintf(stderr, "rua: unknown ZENDRO_DECODER_FAULT entry \"%s\" ignored\n", word);
    }
    return faults;
}

// Unset or empty text gives the fallback silently. Text that is not wholly a decimal number within
// lowest to highest gives it with a message: "12k" fails because end stops at the k.
int32_t environmentNumber(const char* name, int32_t fallback, int32_t lowest, int32_t highest)
{
    const char* text = getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise make a good number look bad.
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno || *end || value < lowest || value > highest) {
        fprintf(stderr, "rua: %s=%s is not a number from %d to %d; using %d\n", name, text, lowest, highest,
                fallback);
        return fallback;
    }
    return (int32_t)value;
}

// The DMA area: descriptors and the released list carry 32-bit addresses.
uint8_t* mapBelow4GiB(uint32_t bytes)
{
    // MAP_32BIT asks Linux for a low address directly. The loop below is the second try when that
    // fails.
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (area != MAP_FAILED)
        return (uint8_t*)area;
    // Without MAP_FIXED a hint is just a wish, and the kernel may place the area elsewhere. So
    // each result is checked and unmapped again if it ends above 4 GiB. Hints start at 1 GiB and
    // rise in steps of 256 MiB while the area would still fit.
    for (uintptr_t hint = 0x40000000; hint + bytes <= FOUR_GIB; hint += 0x10000000) {
        area = mmap((void*)hint, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            continue;
        if ((uintptr_t)area + bytes <= FOUR_GIB)
            return (uint8_t*)area;
        munmap(area, bytes);
    }
    return nullptr;
}

// The buffer belongs to the device record and is freed with delete[] in closeDevice.
void initFifo(RuaInputFifo& fifo, uint32_t capacity)
{
    fifo.m_data = new uint8_t[capacity];
    fifo.m_capacity = capacity;
    ruaFifoReset(fifo);
}

// Builds the record in the order its parts depend on each other, with the model thread last. The
// noopen fault gives null before anything is allocated. If the area cannot be mapped the device
// still opens, but slotOf and descriptorInArea then turn down every address.
RUA_Device* openDevice()
{
    uint32_t faults = parseFaults(getenv("ZENDRO_DECODER_FAULT"));
    if (faults & RUA_FAULT_NOOPEN)
        return nullptr;
    RUA_Device* dev = new RUA_Device();
    dev->m_faults = faults;
    dev->m_speed = (faults & RUA_FAULT_SLOW) ? 0.5 : 1.0;
    dev->m_openUs = ruaNowUs();
    dev->m_slotCount = environmentNumber("ZENDRO_DECODER_SLOTS", RUA_DEFAULT_SLOTS, 0, RUA_MAX_SLOTS);
    dev->m_slotBytes = environmentNumber("ZENDRO_DECODER_SLOT_BYTES", RUA_DEFAULT_SLOT_BYTES, 0, RUA_MAX_SLOT_BYTES);
    // mmap refuses a length of 0, so a slot count or slot size of 0 still maps 4096 bytes.
    // areaSize goes on reporting 0 in that case.
    dev->m_areaMapped = std::max<uint32_t>(dev->m_slotCount * dev->m_slotBytes, 4096);
    dev->m_area = mapBelow4GiB(dev->m_areaMapped);
    if (!dev->m_area)
        fprintf(stderr, "rua: cannot map the DMA area below 4 GiB: %s\n", strerror(errno));
    initFifo(dev->m_video.m_fifo, RUA_VIDEO_FIFO_BYTES);
    initFifo(dev->m_audio.m_fifo, RUA_AUDIO_FIFO_BYTES);
    dev->m_video.m_periodTicks = 3600;

    pthread_mutex_init(&dev->m_mutex, nullptr);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    // Timed waits on these conditions read their deadline on the monotonic clock, so setting the
    // wall clock neither shortens nor lengthens a wait. Deadlines passed to them must be times on
    // that same clock.
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&dev->m_modelCond, &monotonic);
    for (pthread_cond_t& cond : dev->m_eventConds)
        pthread_cond_init(&cond, &monotonic);
    pthread_condattr_destroy(&monotonic);
    ruaDumpOpen(dev, getenv("ZENDRO_DECODER_DUMP"));
    dev->m_av = ruaAvOpen();
    // From here on a second thread shares the record, so what it uses must be set up above this
    // line, and changing state is touched under m_mutex.
    pthread_create(&dev->m_thread, nullptr, ruaModelThread, dev);
    return dev;
}

// Stops the model thread, then frees what openDevice made. The caller must have no other call
// running on this handle and must not use it afterwards.
void closeDevice(RUA_Device* dev)
{
    pthread_mutex_lock(&dev->m_mutex);
    // Set under the mutex: waitEvents tests m_quit and starts its wait under the same mutex, so
    // the wake-ups below cannot fall between the two and be missed.
    dev->m_quit = true;
    pthread_cond_signal(&dev->m_modelCond);
    for (pthread_cond_t& cond : dev->m_eventConds)
        pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&dev->m_mutex);
    // Nothing may be freed before this join. After it the model thread is gone, and the rest needs
    // no lock.
    pthread_join(dev->m_thread, nullptr);
    // The back-end is closed before the dump but deleted after it, so m_av still points to a live
    // object while ruaDumpClose runs.
    ruaAvClose(dev->m_av);
    ruaDumpClose(dev);
    ruaAvDelete(dev->m_av);
    if (dev->m_area)
        munmap(dev->m_area, dev->m_areaMapped);
    delete[] dev->m_video.m_fifo.m_data;
    delete[] dev->m_audio.m_fifo.m_data;
    pthread_cond_destroy(&dev->m_modelCond);
    for (pthread_cond_t& cond : dev->m_eventConds)
        pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&dev->m_mutex);
    delete dev;
}

// The cast loses nothing, because mapBelow4GiB returns an area that lies wholly below 4 GiB.
// Without an area the result is 0.
uint32_t areaAddress(const RUA_Device* dev)
{
    return (uint32_t)(uintptr_t)dev->m_area;
}

// The bytes covered by slots, which can be less than m_areaMapped when the slots need under 4096
// bytes.
uint32_t areaSize(const RUA_Device* dev)
{
    return dev->m_slotCount * dev->m_slotBytes;
}

// Slot number of a slot's start address, or -1.
int slotOf(const RUA_Device* dev, const uint8_t* address)
{
    // The test for a slot size of 0 must come before the remainder and division below.
    if (!dev->m_area || dev->m_slotBytes <= 0 || address < dev->m_area)
        return -1;
    uint64_t offset = (uint64_t)(address - dev->m_area);
    // With 4 slots of 1000 bytes, offset 2000 is slot 2, 2500 is inside a slot and 4000 is past
    // the last one; the latter two give -1.
    if (offset % dev->m_slotBytes || offset / dev->m_slotBytes >= (uint64_t)dev->m_slotCount)
        return -1;
    return (int)(offset / dev->m_slotBytes);
}

// Searches the table in order and, if create is set, appends a new entry. Returns null when the
// entry is absent and not to be created, or when the table is full. A new entry has no value yet,
// so the caller must fill it. Call with m_mutex held.
RuaStoredProperty* storedProperty(RUA_Device* dev, uint32_t set, uint32_t id, bool create)
{
    for (int i = 0; i < dev->m_propertyCount; ++i) {
        if (dev->m_properties[i].m_set == set && dev->m_properties[i].m_id == id)
            return &dev->m_properties[i];
    }
    if (!create || dev->m_propertyCount == RUA_STORED_PROPERTIES)
        return nullptr;
    RuaStoredProperty* property = &dev->m_properties[dev->m_propertyCount++];
    property->m_set = set;
    property->m_id = id;
    return property;
}

// Keeps the value so that getProperty can return it later. Sets and ids are not checked: an
// unknown pair is stored like a known one. Values longer than RUA_STORED_PROPERTY_BYTES are cut to
// that length.
int setProperty(RUA_Device* dev, uint32_t set, uint32_t id, uint32_t size, const void* value)
{
    if (!dev || (!value && size))
        return RUA_ERROR;
    pthread_mutex_lock(&dev->m_mutex);
    RuaStoredProperty* property = storedProperty(dev, set, id, true);
    if (property) {
        property->m_size = std::min<uint32_t>(size, RUA_STORED_PROPERTY_BYTES);
        if (property->m_size)
            memcpy(property->m_value, value, property->m_size);
    }
    // The sample rate is also kept as a number of its own, so it does not depend on finding a
    // place in the table. It needs the full 4 bytes; a shorter value leaves the old rate.
    if (set == RUA_SET_AUDIO && id == RUA_AUDIO_SAMPLE_RATE && size >= 4)
        memcpy(&dev->m_sampleRate, value, 4);
    pthread_mutex_unlock(&dev->m_mutex);
    return 0;
}

// The output counts as PAL until a standard of at least 4 bytes has been set. Call with m_mutex
// held.
bool outputIsPal(RUA_Device* dev)
{
    RuaStoredProperty* standard = storedProperty(dev, RUA_SET_DISPLAY, RUA_DISPLAY_STANDARD, false);
    int32_t value = RUA_STANDARD_PAL;
    if (standard && standard->m_size >= 4)
        memcpy(&value, standard->m_value, 4);
    return value == RUA_STANDARD_PAL;
}

// The value of a readable property; returns its length in bytes.
uint32_t propertyValue(RUA_Device* dev, uint32_t set, uint32_t id, int32_t* words)
{
    const RuaCounters& count = dev->m_count;
    // Properties with live values are answered before the table is searched, so a value set under
    // the same ids does not hide them. X and Y are not written here and stay at the 0 the caller
    // put in words.
    if (set == RUA_SET_DISPLAY && id == RUA_DISPLAY_SCREEN) {
        words[RUA_WINDOW_WIDTH] = 720;
        words[RUA_WINDOW_HEIGHT] = outputIsPal(dev) ? 576 : 480;
        return RUA_WINDOW_WORDS * 4;
    }
    if (set == RUA_SET_DISPLAY && (id == RUA_DISPLAY_PICTURES_SHOWN || id == RUA_DISPLAY_PICTURES_DROPPED)) {
        words[0] = (int32_t)(id == RUA_DISPLAY_PICTURES_SHOWN ? count.m_shown : count.m_dropped);
        return 4;
    }
    if (set == RUA_SET_DECODER && id == RUA_DECODER_FIFO_STATUS) {
        words[RUA_FIFO_REQUEST] = RUA_FIFO_STATUS_REQUEST;
        words[RUA_FIFO_VIDEO_SIZE] = RUA_VIDEO_FIFO_BYTES;
        words[RUA_FIFO_AUDIO_FILL] = (int32_t)ruaFifoFill(dev->m_audio.m_fifo);
        words[RUA_FIFO_AUDIO_SIZE] = RUA_AUDIO_FIFO_BYTES;
        words[RUA_FIFO_PICTURES_CODED] = dev->m_video.m_codedCount;
        // A held anchor picture is not part of m_displayCount, so it is added as one more.
        words[RUA_FIFO_PICTURES_IN_DISPLAY] = dev->m_video.m_displayCount + (dev->m_video.m_anchorHeld ? 1 : 0);
        words[RUA_FIFO_VIDEO_FILL] = (int32_t)ruaFifoFill(dev->m_video.m_fifo);
        return RUA_FIFO_STATUS_WORDS * 4;
    }
    RuaStoredProperty* property = storedProperty(dev, set, id, false);
    if (!property)
        return 0;
    // This fits because setProperty cuts values to RUA_STORED_PROPERTY_BYTES, the size of the
    // caller's words array.
    memcpy(words, property->m_value, property->m_size);
    return property->m_size;
}

// The result area is cleared before the handle is checked, so a call with a null handle fails but
// still leaves zeros. A property that was never set succeeds and reads as zeros.
int getProperty(RUA_Device* dev, uint32_t set, uint32_t id, uint32_t size, void* value)
{
    if (!value)
        return RUA_ERROR;
    memset(value, 0, size);
    if (!dev)
        return RUA_ERROR;
    // Must also hold the longest record propertyValue writes, the 28-byte FIFO status.
    int32_t words[RUA_STORED_PROPERTY_BYTES / 4] = {};
    pthread_mutex_lock(&dev->m_mutex);
    uint32_t length = propertyValue(dev, set, id, words);
    pthread_mutex_unlock(&dev->m_mutex);
    // A size that differs from the record is no error: for the 28-byte FIFO status, a request of 8
    // bytes gets the first two words, and one of 40 gets 28 bytes followed by 12 zeros.
    memcpy(value, words, std::min(length, size));
    return 0;
}

// Up to max addresses of buffers whose hold has ended, each listed once, in
// the layout of RUA_ReleasedList.
int listReleased(RUA_Device* dev, uint8_t* list, int max)
{
    // The released slots form a ring: m_releasedFirst is the oldest entry and m_releasedCount the
    // number waiting. Entries leave from the front, and those beyond max stay for the next call.
    // Call with m_mutex held.
    int32_t count = std::min(dev->m_releasedCount, max);
    for (int i = 0; i < count; ++i) {
        int slot = dev->m_released[dev->m_releasedFirst];
        dev->m_releasedFirst = (dev->m_releasedFirst + 1) % RUA_MAX_SLOTS;
        // From here acquireBuffer accepts the slot again.
        dev->m_slotListed[slot] = false;
        uint32_t address = areaAddress(dev) + (uint32_t)(slot * dev->m_slotBytes);
        memcpy(list + offsetof(RUA_ReleasedList, m_address) + i * sizeof address, &address, sizeof address);
    }
    dev->m_releasedCount -= count;
    memcpy(list, &count, sizeof count);
    return 0;
}

// Short records are built in words and copied out at the end. The released list is written
// straight to data, since it can be longer than words. Call with m_mutex held.
int kernelProperty(RUA_Device* dev, int32_t id, uint32_t size, void* data)
{
    int32_t words[RUA_COUNTER_WORDS] = {};
    uint32_t length = 0;
    switch (id) {
    case RUA_KERNEL_DMA_AREA:
        if (!dev->m_area)
            return RUA_ERROR;
        words[0] = (int32_t)areaAddress(dev);
        length = 4;
        break;
    case RUA_KERNEL_DMA_LAYOUT:
        words[RUA_DMA_TOTAL_BYTES] = (int32_t)areaSize(dev);
        words[RUA_DMA_SLOT_BYTES] = dev->m_slotBytes;
        length = RUA_DMA_LAYOUT_WORDS * 4;
        break;
    case RUA_KERNEL_RELEASED_BUFFERS:
        if (size < 4)
            return RUA_ERROR;
        // The first 4 bytes hold the count and the rest addresses: a size of 84 has room for (84 -
        // 4) / 4 = 20, a size of 14 for 2. Larger sizes still get at most 20.
        return listReleased(dev, (uint8_t*)data, std::min<int>(RUA_RELEASED_LIST_MAX, (size - 4) / 4));
    case RUA_KERNEL_COUNTERS:
        words[RUA_COUNTER_PICTURES_WAITING] = ruaPicturesWaiting(dev);
        words[RUA_COUNTER_AUDIO_PLAYED] = (int32_t)dev->m_count.m_audioPlayed;
        words[RUA_COUNTER_AUDIO_WAITING] = (int32_t)ruaAudioFramesWaiting(dev);
        words[RUA_COUNTER_REPEATED] = (int32_t)dev->m_count.m_repeated;
        length = RUA_COUNTER_WORDS * 4;
        break;
    default:
        return RUA_ERROR;
    }
    // Unlike getProperty, an area too small for the record is refused, not filled in part.
    if (size < length)
        return RUA_ERROR;
    memcpy(data, words, length);
    return 0;
}

// Checks the request and clears its result area before the handle is tested, so failures after
// that point leave zeros.
int kernelGet(RUA_Device* dev, RUA_KernelRequest* request)
{
    if (!request->m_data || request->m_size <= 0)
        return RUA_ERROR;
    memset(request->m_data, 0, request->m_size);
    if (!dev)
        return RUA_ERROR;
    pthread_mutex_lock(&dev->m_mutex);
    int result = kernelProperty(dev, request->m_id, (uint32_t)request->m_size, request->m_data);
    pthread_mutex_unlock(&dev->m_mutex);
    return result;
}

int streamStop(RUA_Device* dev, uint32_t streams)
{
    if (!dev)
        return RUA_ERROR;
    pthread_mutex_lock(&dev->m_mutex);
    if (streams & RUA_STREAM_VIDEO)
        ruaStopVideo(dev);
    if (streams & RUA_STREAM_AUDIO)
        ruaStopAudio(dev);
    // RUA_STREAMS_AV is 112, which contains both 16 and 32, so one call can stop both streams. The
    // clock stops once neither plays; stopping the video alone leaves it running for the audio.
    dev->m_playing &= ~streams;
    if (!(dev->m_playing & (RUA_STREAM_VIDEO | RUA_STREAM_AUDIO)))
        dev->m_clockRunning = false;
    // Wakes the model thread so that it acts on the change now and not at the end of its current
    // wait.
    pthread_cond_signal(&dev->m_modelCond);
    pthread_mutex_unlock(&dev->m_mutex);
    return 0;
}

int streamPlay(RUA_Device* dev, uint32_t streams)
{
    if (!dev)
        return RUA_ERROR;
    pthread_mutex_lock(&dev->m_mutex);
    // The mask keeps other bits out of m_playing: 112 becomes 48. Streams already playing stay on,
    // and m_clockRunning is not touched here.
    dev->m_playing |= streams & (RUA_STREAM_VIDEO | RUA_STREAM_AUDIO);
    pthread_cond_signal(&dev->m_modelCond);
    pthread_mutex_unlock(&dev->m_mutex);
    return 0;
}

// A slot goes from free to held, then to listed, and is free again once listReleased has reported
// it. Only a free slot can be acquired; a held or listed one, or an address that is not the start
// of a slot, gives RUA_ERROR.
int acquireBuffer(RUA_Device* dev, uint8_t* address)
{
    if (!dev)
        return RUA_ERROR;
    pthread_mutex_lock(&dev->m_mutex);
    int slot = slotOf(dev, address);
    int result = RUA_ERROR;
    if (slot >= 0 && !dev->m_slotHeld[slot] && !dev->m_slotListed[slot]) {
        dev->m_slotHeld[slot] = true;
        result = 0;
    }
    pthread_mutex_unlock(&dev->m_mutex);
    return result;
}

// Bytes are taken at the feed, so a buffer is listed as soon as its hold ends.
int releaseBuffer(RUA_Device* dev, uint8_t* address)
{
    if (!dev)
        return RUA_ERROR;
    pthread_mutex_lock(&dev->m_mutex);
    int slot = slotOf(dev, address);
    int result = RUA_ERROR;
    if (slot >= 0 && dev->m_slotHeld[slot]) {
        dev->m_slotHeld[slot] = false;
        // With the norelease fault the hold ends and the call succeeds, but the slot is not listed
        // and no event is raised.
        if (!(dev->m_faults & RUA_FAULT_NORELEASE)) {
            dev->m_slotListed[slot] = true;
            // The ring cannot overflow: it has RUA_MAX_SLOTS places, and a listed slot cannot be
            // acquired, so it cannot be released a second time while it waits here.
            dev->m_released[(dev->m_releasedFirst + dev->m_releasedCount) % RUA_MAX_SLOTS] = slot;
            dev->m_releasedCount++;
            ruaRaiseEvents(dev, RUA_EVENT_BUFFER_RELEASED);
        }
        result = 0;
    }
    pthread_mutex_unlock(&dev->m_mutex);
    return result;
}

// The range must lie within the slots as a whole; it need not begin at a slot's start or stay
// inside one. A size of 0 passes.
bool descriptorInArea(const RUA_Device* dev, const FeedDescriptor& descriptor)
{
    if (!dev->m_area || descriptor.m_size < 0 || descriptor.m_address < areaAddress(dev))
        return false;
    // Added in 64 bits, because a 32-bit sum could wrap round to a small number and pass.
    return (uint64_t)(descriptor.m_address - areaAddress(dev)) + (uint64_t)descriptor.m_size <= areaSize(dev);
}

// A feed is taken whole or refused with RUA_TRY_LATER. The area keeps its address while the device
// is open, so the descriptor is checked before taking the lock.
int feed(RUA_Device* dev, uint32_t stream, uint32_t flags, const FeedDescriptor* descriptor)
{
    if (!dev || !descriptor || (stream != RUA_STREAM_VIDEO && stream != RUA_STREAM_AUDIO))
        return RUA_ERROR;
    if (!descriptorInArea(dev, *descriptor)) {
        fprintf(stderr, "rua: feed of %d bytes at 0x%08x is outside the DMA area\n", descriptor->m_size,
                descriptor->m_address);
        return RUA_ERROR;
    }
    const uint8_t* bytes = dev->m_area + (descriptor->m_address - areaAddress(dev));
    bool video = stream == RUA_STREAM_VIDEO;
    bool hasPts = flags & RUA_FEED_PTS_VALID;
    pthread_mutex_lock(&dev->m_mutex);
    RuaInputFifo& fifo = video ? dev->m_video.m_fifo : dev->m_audio.m_fifo;
    // With the refuse fault the push is skipped altogether, so the FIFO stays untouched and the
    // feed counts as refused.
    bool taken = !(dev->m_faults & RUA_FAULT_REFUSE) &&
                 ruaFifoPush(fifo, bytes, (uint32_t)descriptor->m_size, hasPts, descriptor->m_pts);
    if (taken) {
        (video ? dev->m_count.m_videoBytes : dev->m_count.m_audioBytes) += descriptor->m_size;
        // Refused feeds are not dumped, so data fed again after a refusal appears once.
        ruaDumpFeed(dev, stream, flags, bytes, descriptor->m_size, descriptor->m_pts);
    } else {
        (video ? dev->m_count.m_videoRefused : dev->m_count.m_audioRefused)++;
        if (video)
            dev->m_video.m_refusedSinceTick = true;
    }
    // Called for refused feeds as well as taken ones.
    ruaNoteFeed(dev, stream);
    pthread_mutex_unlock(&dev->m_mutex);
    return taken ? 0 : RUA_TRY_LATER;
}

// Waits until one of the events in eventMask is pending, then returns those and clears them. On a
// timeout or when the device closes, the mask becomes 0 and the result is RUA_TRY_LATER. A timeout
// of 0 just polls.
int waitEvents(RUA_Device* dev, uint32_t timeout, uint32_t* eventMask)
{
    if (!dev || !eventMask)
        return RUA_ERROR;
    // A timeout of 10000 units gives 1000 microseconds; fewer than 10 units round down to no wait.
    int64_t deadlineUs = ruaNowUs() + timeout / RUA_WAIT_UNITS_PER_USEC;
    timespec deadline;
    deadline.tv_sec = deadlineUs / 1000000;
    // A deadline of 2500000 microseconds becomes 2 s and 500000000 ns, which keeps tv_nsec below
    // one second as timedwait requires.
    deadline.tv_nsec = (deadlineUs % 1000000) * 1000;
    int result = RUA_TRY_LATER;
    pthread_mutex_lock(&dev->m_mutex);
    for (;;) {
        uint32_t happened = dev->m_events & *eventMask;
        if (happened) {
            // Events not asked for stay pending for a later call: with 0x20200 pending and 512
            // asked, 512 is returned and 0x20000 remains.
            dev->m_events &= ~happened;
            *eventMask = happened;
            result = 0;
            break;
        }
        // Tested after the events, so one that arrives right at the deadline is still reported.
        if (dev->m_quit || ruaNowUs() >= deadlineUs) {
            *eventMask = 0;
            break;
        }
        // Gives up the mutex while waiting and holds it again on return. The loop then tests
        // everything afresh, since a wake-up may be spurious or another waiter may have taken the
        // event.
        pthread_cond_timedwait(ruaEventCond(dev, *eventMask), &dev->m_mutex, &deadline);
    }
    pthread_mutex_unlock(&dev->m_mutex);
    return result;
}

// For the trace alone, so an address outside the DMA area may lose its upper half without harm to
// the call.
uint32_t addressBits(const uint8_t* address)
{
    return (uint32_t)(uintptr_t)address;
}

}  // namespace

// Copies the counters under one lock, so they belong to the same moment. A null handle gives
// zeros.
RuaModelCounts ruaModelCounts(RUA_Device* handle)
{
    RuaModelCounts counts;
    if (!handle)
        return counts;
    pthread_mutex_lock(&handle->m_mutex);
    const RuaCounters& count = handle->m_count;
    counts.shown = count.m_shown;
    counts.dropped = count.m_dropped;
    counts.repeated = count.m_repeated;
    counts.early = count.m_early;
    counts.audioPlayed = count.m_audioPlayed;
    counts.audioSkipped = count.m_audioSkipped;
    counts.videoRefused = count.m_videoRefused;
    counts.audioRefused = count.m_audioRefused;
    counts.videoDiscarded = count.m_videoDiscarded;
    pthread_mutex_unlock(&handle->m_mutex);
    return counts;
}

// The board and flags are recorded in the trace but do not affect how the device is opened.
RUA_HANDLE RUA_OpenDevice(int board, int flags)
{
    RUA_Device* dev = openDevice();
    ruaTraceCall("OpenDevice", (uint32_t)board, (uint32_t)flags, 0, nullptr, 0, dev ? 0 : RUA_ERROR);
    return dev;
}

int RUA_ReleaseDevice(RUA_HANDLE handle)
{
    if (handle)
        closeDevice(handle);
    // Looks at the pointer's value alone; the record behind it is already gone.
    int result = handle ? 0 : RUA_ERROR;
    ruaTraceCall("ReleaseDevice", 0, 0, 0, nullptr, 0, result);
    return result;
}

int RUA_DECODER_SET_PROPERTY(RUA_HANDLE handle, uint32_t set, uint32_t id, uint32_t size, void* value)
{
    int result = setProperty(handle, set, id, size, value);
    ruaTraceCall("SET_PROPERTY", set, id, size, value, size, result);
    return result;
}

// Traced after the call, so the trace holds the value returned and not what the caller's memory
// held before.
int RUA_DECODER_GET_PROPERTY(RUA_HANDLE handle, uint32_t set, uint32_t id, uint32_t size, void* value)
{
    int result = getProperty(handle, set, id, size, value);
    ruaTraceCall("GET_PROPERTY", set, id, size, value, size, result);
    return result;
}

int RUA_KERNEL_GET_PROPERTY(RUA_HANDLE handle, RUA_KernelRequest* request)
{
    // Caught here because the trace below reads the request's fields.
    if (!request) {
        ruaTraceCall("KERNEL_GET_PROPERTY", 0, 0, 0, nullptr, 0, RUA_ERROR);
        return RUA_ERROR;
    }
    int result = kernelGet(handle, request);
    // A negative size is traced as 0; cast directly, -1 would become a length of 4294967295 bytes.
    uint32_t size = request->m_size > 0 ? (uint32_t)request->m_size : 0;
    ruaTraceCall("KERNEL_GET_PROPERTY", (uint32_t)request->m_id, 0, size, request->m_data, size, result);
    return result;
}

int RUA_DECODER_STREAMSTOP(RUA_HANDLE handle, uint32_t streams)
{
    int result = streamStop(handle, streams);
    ruaTraceCall("STREAMSTOP", streams, 0, 0, nullptr, 0, result);
    return result;
}

int RUA_DECODER_STREAMPLAY(RUA_HANDLE handle, uint32_t streams, uint32_t a, uint32_t b, uint32_t c)
{
    int result = streamPlay(handle, streams);
    // The three further arguments have no effect on playback and are kept as 12 bytes in the
    // trace.
    uint32_t rest[3] = {a, b, c};
    ruaTraceCall("STREAMPLAY", streams, 0, sizeof rest, rest, sizeof rest, result);
    return result;
}

int RUA_DECODER_ACQUIRE_DMABUFFER(RUA_HANDLE handle, uint8_t* address)
{
    int result = acquireBuffer(handle, address);
    ruaTraceCall("ACQUIRE_DMABUFFER", addressBits(address), 0, 0, nullptr, 0, result);
    return result;
}

int RUA_DECODER_FEEDME_ASYNC(RUA_HANDLE handle, uint32_t stream, uint32_t flags, FeedDescriptor* descriptor)
{
    int result = feed(handle, stream, flags, descriptor);
    // The size is traced as 68 even for a null descriptor, while the number of bytes to copy is
    // then 0.
    ruaTraceCall("FEEDME_ASYNC", stream, flags, sizeof(FeedDescriptor), descriptor,
                 descriptor ? sizeof(FeedDescriptor) : 0, result);
    return result;
}

int RUA_DECODER_WAIT(RUA_HANDLE handle, uint32_t timeout, uint32_t* eventMask)
{
    // Saved first, because waitEvents overwrites the mask with its answer.
    uint32_t asked = eventMask ? *eventMask : 0;
    int result = waitEvents(handle, timeout, eventMask);
    ruaTraceCall("WAIT", asked, timeout, 4, eventMask, eventMask ? 4 : 0, result);
    return result;
}

int RUA_DECODER_RELEASE_DMABUFFER(RUA_HANDLE handle, uint8_t* address)
{
    int result = releaseBuffer(handle, address);
    ruaTraceCall("RELEASE_DMABUFFER", addressBits(address), 0, 0, nullptr, 0, result);
    return result;
}
