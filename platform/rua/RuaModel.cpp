// Stand-in decoder's model: input FIFOs, pictures cut and reordered, a
// presentation clock that shows, drops and repeats, audio frames played.
// Run by the model thread; the FIFOs are filled by the feeders' library calls.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "Mpeg.h"
#include "RuaDump.h"
#include "RuaModel.h"

namespace {

const double TICKS_PER_US = CLOCK_HZ / 1e6;
const double NEVER = INFINITY;
// Audio that is ready while no picture is: how long it waits for the video to
// start the clock before it starts the clock itself.
const int64_t AUDIO_ALONE_START_US = 500000;
// The audio drives the clock: audio that has come only behind the clock for
// this long (the network's delay grew by more than the audio held) takes the
// clock back to itself, and the pictures wait for it. Late audio that a burst
// brings at once is skipped up to the first frame on time, as before.
const int64_t AUDIO_RESYNC_US = 1000000;

uint8_t fifoByte(const RuaInputFifo& fifo, uint64_t offset)
{
    return fifo.m_data[offset % fifo.m_capacity];
}

// The feed that holds the stream byte at offset, or null.
RuaFeedRecord* feedAt(RuaInputFifo& fifo, uint64_t offset)
{
    for (int i = 0; i < fifo.m_feedCount; ++i) {
        RuaFeedRecord& feed = fifo.m_feeds[(fifo.m_feedFirst + i) % RUA_FEED_RECORDS];
        if (offset < feed.m_start)
            return nullptr;
        if (offset < feed.m_end)
            return &feed;
    }
    return nullptr;
}

// Gives the timestamp of the feed holding offset to the unit starting there,
// unless an earlier unit of that feed took it.
void claimTimestamp(RuaInputFifo& fifo, uint64_t offset, bool& hasPts, int64_t& pts, int64_t& feedTimeUs)
{
    hasPts = false;
    pts = 0;
    RuaFeedRecord* feed = feedAt(fifo, offset);
    feedTimeUs = feed ? feed->m_timeUs : ruaNowUs();
    if (!feed || !feed->m_hasPts || feed->m_claimed)
        return;
    feed->m_claimed = true;
    hasPts = true;
    pts = feed->m_pts;
}

void fifoConsume(RUA_Device* dev, RuaInputFifo& fifo, uint64_t upTo, uint32_t roomEvent)
{
    if (upTo <= fifo.m_head)
        return;
    fifo.m_head = upTo;
    while (fifo.m_feedCount && fifo.m_feeds[fifo.m_feedFirst].m_end <= upTo) {
        fifo.m_feedFirst = (fifo.m_feedFirst + 1) % RUA_FEED_RECORDS;
        fifo.m_feedCount--;
    }
    ruaRaiseEvents(dev, roomEvent);
}

// Offset of the next byte 0x01 in [from, to), or to.
uint64_t findOne(const RuaInputFifo& fifo, uint64_t from, uint64_t to)
{
    while (from < to) {
        uint32_t index = from % fifo.m_capacity;
        uint32_t run = (uint32_t)std::min<uint64_t>(to - from, fifo.m_capacity - index);
        const uint8_t* hit = (const uint8_t*)memchr(fifo.m_data + index, 1, run);
        if (hit)
            return from + (hit - (fifo.m_data + index));
        from += run;
    }
    return to;
}

double clockAt(const RUA_Device* dev, double us)
{
    return dev->m_clockBase + (us - dev->m_clockBaseUs) * TICKS_PER_US * dev->m_speed;
}

void setClock(RUA_Device* dev, double ticks, double us)
{
    dev->m_clockBase = ticks;
    dev->m_clockBaseUs = us;
    dev->m_clockRunning = true;
}

double realUs(const RUA_Device* dev, double ticks)
{
    return ticks / TICKS_PER_US / dev->m_speed;
}

// ---- video ------------------------------------------------------------

void closePicture(RuaVideoModel& video, uint64_t end, bool sequenceEnd)
{
    RuaCodedPicture& picture = video.m_coded[(video.m_codedFirst + video.m_codedCount) % RUA_CODED_PICTURES];
    picture = video.m_open;
    picture.m_end = end;
    picture.m_sequenceEnd = sequenceEnd;
    video.m_codedCount++;
    video.m_pictureOpen = false;
}

void openPicture(RuaVideoModel& video, uint64_t start)
{
    RuaCodedPicture& picture = video.m_open;
    uint8_t high = fifoByte(video.m_fifo, start + 4), low = fifoByte(video.m_fifo, start + 5);
    picture.m_temporalReference = uint16_t((high << 2) | (low >> 6));
    picture.m_type = (low >> 3) & 7;
    picture.m_serial = video.m_nextSerial++;
    picture.m_sequenceEnd = false;
    claimTimestamp(video.m_fifo, start, picture.m_hasPts, picture.m_pts, picture.m_feedTimeUs);
    video.m_pictureOpen = true;
}

// Bytes a start code needs before it can be acted on.
uint32_t startCodeBytes(uint8_t code)
{
    if (code == SEQUENCE_HEADER)
        return 8;
    if (code == PICTURE_START)
        return 6;
    return 4;
}

// Acts on the start code at offset start; false when its bytes are not all in yet.
bool takeStartCode(RuaVideoModel& video, uint64_t start)
{
    RuaInputFifo& fifo = video.m_fifo;
    if (start + 4 > fifo.m_tail)
        return false;
    uint8_t code = fifoByte(fifo, start + 3);
    if (start + startCodeBytes(code) > fifo.m_tail)
        return false;
    bool boundary = code == PICTURE_START || code == SEQUENCE_HEADER || code == GROUP_START || code == SEQUENCE_END;
    if (boundary && video.m_pictureOpen)
        closePicture(video, start, code == SEQUENCE_END);
    if (code == SEQUENCE_HEADER) {
        double period = framePeriodTicks(fifoByte(fifo, start + 7));
        if (period > 0)
            video.m_periodTicks = period;
    }
    if (code == PICTURE_START)
        openPicture(video, start);
    return true;
}

// Cuts the video taken in since the last call into pictures.
void scanVideo(RUA_Device* dev)
{
    RuaVideoModel& video = dev->m_video;
    RuaInputFifo& fifo = video.m_fifo;
    while (video.m_codedCount < RUA_CODED_PICTURES && video.m_scanPos + 2 < fifo.m_tail) {
        uint64_t one = findOne(fifo, video.m_scanPos + 2, fifo.m_tail);
        if (one == fifo.m_tail) {
            video.m_scanPos = fifo.m_tail - 2;
            return;
        }
        if (fifoByte(fifo, one - 1) != 0 || fifoByte(fifo, one - 2) != 0) {
            video.m_scanPos = one + 1;
            continue;
        }
        uint64_t start = one - 2;
        if (!takeStartCode(video, start)) {
            video.m_scanPos = start;
            return;
        }
        video.m_scanPos = start + 4;
    }
}

// Frames from a B picture to the anchor picture it is shown before, by their
// temporal references (ten bits, counted within a GOP).
int anchorDistance(const RuaCodedPicture& anchor, const RuaCodedPicture& picture)
{
    return (anchor.m_temporalReference - picture.m_temporalReference) & 0x3FF;
}

// A picture without a timestamp follows the one shown before it; a B picture
// shown before any other (the first pictures of an open GOP, when the sender
// stamps only some pictures) is timed back from the anchor it precedes.
void toDisplay(RUA_Device* dev, const RuaCodedPicture& picture, double atUs)
{
    RuaVideoModel& video = dev->m_video;
    double time;
    if (picture.m_hasPts)
        time = (double)picture.m_pts;
    else if (video.m_haveLastTime)
        time = video.m_lastTime + video.m_periodTicks;
    else if (video.m_anchorHeld && video.m_anchor.m_hasPts)
        time = (double)video.m_anchor.m_pts - anchorDistance(video.m_anchor, picture) * video.m_periodTicks;
    else
        time = dev->m_clockRunning ? clockAt(dev, atUs) : 0;
    video.m_lastTime = time;
    video.m_haveLastTime = true;
    RuaDecodedPicture& shown = video.m_display[(video.m_displayFirst + video.m_displayCount) % RUA_DISPLAY_QUEUE];
    shown.m_time = time;
    shown.m_feedTimeUs = picture.m_feedTimeUs;
    shown.m_serial = picture.m_serial;
    shown.m_index = video.m_nextIndex++;
    video.m_displayCount++;
}

int framesStored(const RuaVideoModel& video)
{
    return video.m_displayCount + (video.m_anchorHeld ? 1 : 0);
}

// Decodes pictures in coded order while a frame store is free. A B picture
// goes to display at once; an I or P picture is held until the next one
// arrives (or the sequence ends), which puts the pictures in display order.
void decodeVideo(RUA_Device* dev, double atUs)
{
    RuaVideoModel& video = dev->m_video;
    while (video.m_codedCount && framesStored(video) < RUA_FRAME_STORES) {
        RuaCodedPicture picture = video.m_coded[video.m_codedFirst];
        video.m_codedFirst = (video.m_codedFirst + 1) % RUA_CODED_PICTURES;
        video.m_codedCount--;
        ruaAvPicture(dev->m_av, video.m_fifo, video.m_fifo.m_head, picture.m_end, picture.m_serial,
                     picture.m_sequenceEnd);
        fifoConsume(dev, video.m_fifo, picture.m_end, RUA_EVENT_VIDEO_ROOM);
        if (picture.m_type == B_PICTURE) {
            toDisplay(dev, picture, atUs);
        } else {
            if (video.m_anchorHeld)
                toDisplay(dev, video.m_anchor, atUs);
            video.m_anchor = picture;
            video.m_anchorHeld = true;
        }
        if (picture.m_sequenceEnd && video.m_anchorHeld) {
            toDisplay(dev, video.m_anchor, atUs);
            video.m_anchorHeld = false;
        }
    }
}

void popDisplay(RuaVideoModel& video)
{
    video.m_displayFirst = (video.m_displayFirst + 1) % RUA_DISPLAY_QUEUE;
    video.m_displayCount--;
}

// A full FIFO with nothing decodable in it (no picture ends inside it) can
// never drain: its bytes are thrown away so that feeding goes on.
void discardStuckVideo(RUA_Device* dev)
{
    RuaVideoModel& video = dev->m_video;
    if (!video.m_refusedSinceTick || video.m_codedCount || framesStored(video) >= RUA_FRAME_STORES)
        return;
    video.m_refusedSinceTick = false;
    dev->m_count.m_videoDiscarded += video.m_fifo.m_tail - video.m_fifo.m_head;
    video.m_pictureOpen = false;
    video.m_scanPos = video.m_fifo.m_tail;
    fifoConsume(dev, video.m_fifo, video.m_fifo.m_tail, RUA_EVENT_VIDEO_ROOM);
}

void noteDepth(RUA_Device* dev)
{
    RuaCounters& count = dev->m_count;
    int depth = ruaPicturesWaiting(dev);
    count.m_depthSamples++;
    count.m_depthSum += depth;
    count.m_depthMax = std::max(count.m_depthMax, depth);
}

void showPicture(RUA_Device* dev, double tickUs)
{
    RuaVideoModel& video = dev->m_video;
    RuaCounters& count = dev->m_count;
    const RuaDecodedPicture& picture = video.m_display[video.m_displayFirst];
    double latency = tickUs - (double)picture.m_feedTimeUs;
    ruaDumpShown(dev, "show", &picture, tickUs);
    ruaAvShow(dev->m_av, picture.m_serial, tickUs);
    popDisplay(video);
    count.m_shown++;
    count.m_latencySamples++;
    count.m_latencySumUs += latency;
    count.m_latencyMaxUs = std::max(count.m_latencyMaxUs, latency);
    count.m_periodLatencyMaxUs = std::max(count.m_periodLatencyMaxUs, latency);
    video.m_anyShown = true;
}

// One display refresh: the picture whose time is nearest the clock is shown;
// pictures that missed their refresh are dropped; with none due the last
// picture stays on screen.
void videoTick(RUA_Device* dev, double tickUs)
{
    RuaVideoModel& video = dev->m_video;
    double clock = clockAt(dev, tickUs);
    double half = video.m_periodTicks / 2;
    decodeVideo(dev, tickUs);
    while (video.m_displayCount && video.m_display[video.m_displayFirst].m_time < clock - half) {
        const RuaDecodedPicture& late = video.m_display[video.m_displayFirst];
        ruaDumpShown(dev, "drop", &late, tickUs);
        ruaAvDrop(dev->m_av, late.m_serial);
        popDisplay(video);
        dev->m_count.m_dropped++;
        decodeVideo(dev, tickUs);
    }
    if (video.m_displayCount && video.m_display[video.m_displayFirst].m_time <= clock + half) {
        showPicture(dev, tickUs);
        decodeVideo(dev, tickUs);
    } else if (video.m_anyShown) {
        dev->m_count.m_repeated++;
        ruaDumpShown(dev, "repeat", nullptr, tickUs);
        ruaAvRepeat(dev->m_av, tickUs);
        if (video.m_displayCount)
            dev->m_count.m_early++;
    }
    noteDepth(dev);
    discardStuckVideo(dev);
    video.m_refusedSinceTick = false;
}

void serviceVideo(RUA_Device* dev, double nowUs)
{
    RuaVideoModel& video = dev->m_video;
    scanVideo(dev);
    if (!(dev->m_playing & RUA_STREAM_VIDEO))
        return;
    decodeVideo(dev, nowUs);
    discardStuckVideo(dev);
    if (video.m_ticking || !video.m_displayCount)
        return;
    if (!dev->m_clockRunning)
        setClock(dev, video.m_display[video.m_displayFirst].m_time, nowUs);
    video.m_ticking = true;
    video.m_nextTickUs = nowUs;
}

// ---- audio ------------------------------------------------------------

// Reads the MPEG-1 Layer I/II frame header at offset; false when there is none.
bool readAudioHeader(const RuaInputFifo& fifo, uint64_t at, RuaAudioFrame& frame)
{
    AudioFrameHeader header;
    if (!readAudioFrameHeader(fifoByte(fifo, at), fifoByte(fifo, at + 1), fifoByte(fifo, at + 2), &header))
        return false;
    frame.m_headerRate = uint32_t(header.sampleRate);
    frame.m_length = header.bytes;
    frame.m_samples = uint32_t(audioFrameSamples(header.layer));
    return true;
}

// Makes the whole frame at the head of the audio FIFO the head frame;
// bytes that begin no frame are skipped. False while no whole frame is in.
bool peekAudioFrame(RUA_Device* dev)
{
    RuaAudioModel& audio = dev->m_audio;
    RuaInputFifo& fifo = audio.m_fifo;
    while (!audio.m_head.m_valid && fifo.m_tail - fifo.m_head >= 4) {
        RuaAudioFrame frame = {};
        if (!readAudioHeader(fifo, fifo.m_head, frame)) {
            fifoConsume(dev, fifo, fifo.m_head + 1, RUA_EVENT_AUDIO_ROOM);
            continue;
        }
        if (fifo.m_tail - fifo.m_head < frame.m_length)
            return false;
        int64_t feedTimeUs;
        claimTimestamp(fifo, fifo.m_head, frame.m_hasPts, frame.m_pts, feedTimeUs);
        frame.m_valid = true;
        audio.m_head = frame;
    }
    return audio.m_head.m_valid;
}

double frameTicks(const RUA_Device* dev, const RuaAudioFrame& frame)
{
    uint32_t rate = dev->m_sampleRate > 0 ? (uint32_t)dev->m_sampleRate : frame.m_headerRate;
    return frame.m_samples * double(CLOCK_HZ) / rate;
}

double headFrameTime(const RUA_Device* dev, double atUs)
{
    const RuaAudioModel& audio = dev->m_audio;
    if (audio.m_head.m_hasPts)
        return (double)audio.m_head.m_pts;
    if (audio.m_haveLastTime)
        return audio.m_lastTime + audio.m_lastDurationTicks;
    return dev->m_clockRunning ? clockAt(dev, atUs) : 0;
}

// Takes the head frame out of the FIFO, played or skipped.
void takeAudioFrame(RUA_Device* dev, double time)
{
    RuaAudioModel& audio = dev->m_audio;
    audio.m_lastTime = time;
    audio.m_lastDurationTicks = frameTicks(dev, audio.m_head);
    audio.m_lastLength = audio.m_head.m_length;
    audio.m_haveLastTime = true;
    audio.m_head.m_valid = false;
    fifoConsume(dev, audio.m_fifo, audio.m_fifo.m_head + audio.m_lastLength, RUA_EVENT_AUDIO_ROOM);
}

// The head frame starts playing at atUs; a frame with a timestamp sets the clock.
void playAudioFrame(RUA_Device* dev, double atUs)
{
    RuaAudioModel& audio = dev->m_audio;
    if (audio.m_head.m_hasPts)
        setClock(dev, (double)audio.m_head.m_pts, atUs);
    ruaDumpPlayed(dev, audio.m_fifo.m_head, audio.m_head.m_length, atUs);
    ruaAvAudioFrame(dev->m_av, audio.m_fifo, audio.m_fifo.m_head, audio.m_head.m_length);
    takeAudioFrame(dev, headFrameTime(dev, atUs));
    dev->m_count.m_audioPlayed++;
    audio.m_scheduled = true;
    audio.m_nextStartUs = atUs + realUs(dev, audio.m_lastDurationTicks);
    audio.m_readySinceUs = 0;
    audio.m_lateSinceUs = 0;
}

// A frame behind the clock: skipped, unless the audio has come only late for
// AUDIO_RESYNC_US; then it plays now and sets the clock to its time. True
// when it played.
bool takeLateAudioFrame(RUA_Device* dev, double time, double nowUs)
{
    RuaAudioModel& audio = dev->m_audio;
    if (!audio.m_lateSinceUs)
        audio.m_lateSinceUs = (int64_t)nowUs;
    if (nowUs - audio.m_lateSinceUs < AUDIO_RESYNC_US) {
        takeAudioFrame(dev, time);
        dev->m_count.m_audioSkipped++;
        return false;
    }
    setClock(dev, time, nowUs);
    playAudioFrame(dev, nowUs);
    return true;
}

// The time at which the next frame was due to start has come.
void audioDue(RUA_Device* dev, double atUs)
{
    RuaAudioModel& audio = dev->m_audio;
    if (peekAudioFrame(dev)) {
        playAudioFrame(dev, atUs);
        return;
    }
    audio.m_scheduled = false;
    dev->m_count.m_audioUnderflows++;
    ruaDumpShown(dev, "underflow", nullptr, atUs);
}

// Audio not playing: skips frames already past (takeLateAudioFrame), waits
// for the clock to reach the next one, or starts it now.
void startAudio(RUA_Device* dev, double nowUs)
{
    RuaAudioModel& audio = dev->m_audio;
    if (!(dev->m_playing & RUA_STREAM_AUDIO) || audio.m_scheduled)
        return;
    while (peekAudioFrame(dev)) {
        if (!dev->m_clockRunning) {
            if (!audio.m_readySinceUs)
                audio.m_readySinceUs = (int64_t)nowUs;
            if (nowUs - audio.m_readySinceUs < AUDIO_ALONE_START_US)
                return;
            setClock(dev, headFrameTime(dev, nowUs), nowUs);
        }
        double time = headFrameTime(dev, nowUs);
        double clock = clockAt(dev, nowUs);
        if (time < clock - frameTicks(dev, audio.m_head)) {
            if (takeLateAudioFrame(dev, time, nowUs))
                return;
            continue;
        }
        if (time > clock) {
            audio.m_scheduled = true;
            audio.m_nextStartUs = nowUs + realUs(dev, time - clock);
            return;
        }
        playAudioFrame(dev, nowUs);
        return;
    }
}

// ---- the thread -------------------------------------------------------

// Everything due up to nowUs, in time order.
void advance(RUA_Device* dev, double nowUs)
{
    RuaVideoModel& video = dev->m_video;
    RuaAudioModel& audio = dev->m_audio;
    serviceVideo(dev, nowUs);
    for (;;) {
        double videoAt = video.m_ticking ? video.m_nextTickUs : NEVER;
        double audioAt = audio.m_scheduled ? audio.m_nextStartUs : NEVER;
        if (std::min(videoAt, audioAt) > nowUs)
            break;
        if (audioAt <= videoAt) {
            audioDue(dev, audioAt);
        } else {
            videoTick(dev, videoAt);
            video.m_nextTickUs += realUs(dev, video.m_periodTicks);
        }
    }
    startAudio(dev, nowUs);
}

double nextDeadline(const RUA_Device* dev)
{
    const RuaAudioModel& audio = dev->m_audio;
    double next = dev->m_video.m_ticking ? dev->m_video.m_nextTickUs : NEVER;
    if (audio.m_scheduled)
        next = std::min(next, audio.m_nextStartUs);
    else if (audio.m_readySinceUs && !dev->m_clockRunning)
        next = std::min(next, (double)(audio.m_readySinceUs + AUDIO_ALONE_START_US));
    return next;
}

void waitUntil(RUA_Device* dev, double us)
{
    if (us == NEVER) {
        pthread_cond_wait(&dev->m_modelCond, &dev->m_mutex);
        return;
    }
    int64_t whole = (int64_t)std::ceil(us);
    timespec deadline;
    deadline.tv_sec = whole / 1000000;
    deadline.tv_nsec = (whole % 1000000) * 1000;
    pthread_cond_timedwait(&dev->m_modelCond, &dev->m_mutex, &deadline);
}

}  // namespace

void* ruaModelThread(void* device)
{
    RUA_Device* dev = (RUA_Device*)device;
    // Named so that measurements of the player can leave the decoder's own threads out.
    pthread_setname_np(pthread_self(), "rua-model");
    pthread_mutex_lock(&dev->m_mutex);
    while (!dev->m_quit) {
        advance(dev, (double)ruaNowUs());
        double next = nextDeadline(dev);
        if (next > (double)ruaNowUs() || next == NEVER)
            waitUntil(dev, next);
    }
    pthread_mutex_unlock(&dev->m_mutex);
    return nullptr;
}

void ruaFifoReset(RuaInputFifo& fifo)
{
    fifo.m_head = 0;
    fifo.m_tail = 0;
    fifo.m_feedFirst = 0;
    fifo.m_feedCount = 0;
}

uint32_t ruaFifoFill(const RuaInputFifo& fifo)
{
    return (uint32_t)(fifo.m_tail - fifo.m_head);
}

bool ruaFifoPush(RuaInputFifo& fifo, const uint8_t* bytes, uint32_t size, bool hasPts, int64_t pts)
{
    if (size == 0)
        return true;
    if (size > fifo.m_capacity - ruaFifoFill(fifo) || fifo.m_feedCount == RUA_FEED_RECORDS)
        return false;
    uint32_t index = fifo.m_tail % fifo.m_capacity;
    uint32_t first = std::min(size, fifo.m_capacity - index);
    memcpy(fifo.m_data + index, bytes, first);
    memcpy(fifo.m_data, bytes + first, size - first);
    RuaFeedRecord& feed = fifo.m_feeds[(fifo.m_feedFirst + fifo.m_feedCount) % RUA_FEED_RECORDS];
    feed.m_start = fifo.m_tail;
    feed.m_end = fifo.m_tail + size;
    feed.m_pts = pts;
    feed.m_timeUs = ruaNowUs();
    feed.m_hasPts = hasPts;
    feed.m_claimed = false;
    fifo.m_feedCount++;
    fifo.m_tail += size;
    return true;
}

void ruaNoteFeed(RUA_Device* dev, uint32_t stream)
{
    bool waiting = stream == RUA_STREAM_VIDEO ? !dev->m_video.m_ticking : !dev->m_audio.m_scheduled;
    if ((dev->m_playing & stream) && waiting)
        pthread_cond_signal(&dev->m_modelCond);
}

void ruaStopVideo(RUA_Device* dev)
{
    RuaVideoModel& video = dev->m_video;
    ruaFifoReset(video.m_fifo);
    video.m_scanPos = 0;
    video.m_nextSerial = 0;
    video.m_nextIndex = 0;
    video.m_pictureOpen = false;
    video.m_codedFirst = 0;
    video.m_codedCount = 0;
    video.m_anchorHeld = false;
    video.m_displayFirst = 0;
    video.m_displayCount = 0;
    video.m_haveLastTime = false;
    video.m_refusedSinceTick = false;
    video.m_ticking = false;
    video.m_anyShown = false;
    ruaDumpStopped(dev, true);
    ruaAvFlush(dev->m_av, true);
    ruaRaiseEvents(dev, RUA_EVENT_VIDEO_ROOM);
}

void ruaStopAudio(RUA_Device* dev)
{
    RuaAudioModel& audio = dev->m_audio;
    ruaFifoReset(audio.m_fifo);
    audio.m_head.m_valid = false;
    audio.m_scheduled = false;
    audio.m_haveLastTime = false;
    audio.m_readySinceUs = 0;
    audio.m_lateSinceUs = 0;
    ruaDumpStopped(dev, false);
    ruaAvFlush(dev->m_av, false);
    ruaRaiseEvents(dev, RUA_EVENT_AUDIO_ROOM);
}

pthread_cond_t* ruaEventCond(RUA_Device* dev, uint32_t mask)
{
    for (int i = 0; i < RUA_EVENT_CONDS - 1; ++i) {
        if (mask == RUA_WAITED_EVENTS[i])
            return &dev->m_eventConds[i];
    }
    return &dev->m_eventConds[RUA_EVENT_CONDS - 1];
}

void ruaRaiseEvents(RUA_Device* dev, uint32_t events)
{
    dev->m_events |= events;
    for (int i = 0; i < RUA_EVENT_CONDS - 1; ++i) {
        if (events & RUA_WAITED_EVENTS[i])
            pthread_cond_broadcast(&dev->m_eventConds[i]);
    }
    pthread_cond_broadcast(&dev->m_eventConds[RUA_EVENT_CONDS - 1]);
}

int ruaPicturesWaiting(const RUA_Device* dev)
{
    const RuaVideoModel& video = dev->m_video;
    return video.m_codedCount + (video.m_pictureOpen ? 1 : 0) + framesStored(video);
}

uint32_t ruaAudioFramesWaiting(const RUA_Device* dev)
{
    const RuaAudioModel& audio = dev->m_audio;
    uint32_t length = audio.m_head.m_valid ? audio.m_head.m_length : audio.m_lastLength;
    return length ? ruaFifoFill(audio.m_fifo) / length : 0;
}
