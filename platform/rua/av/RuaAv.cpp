// The stand-in's back-end thread: the model thread queues the coded pictures
// and audio frames it takes out of its FIFOs and every presentation it
// decides; this thread decodes them with libavcodec in that order and hands
// each presented picture and played audio frame to the outputs
// (RuaAvOutput.cpp). The queue is fixed: when this thread falls so far behind
// that it fills, events are lost and counted, and the model goes on as ever.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Mpeg.h"
#include "RuaAvOutput.h"
#include "RuaDevice.h"

namespace {

// The event count bounds m_events, and the two ring sizes come to 8388608 bytes for coded pictures
// and 262144 for coded audio. PACKET_BYTES adds libavcodec's padding, because the bytes are
// followed by zeros before they are decoded.
enum {
    EVENTS = 4096,
    VIDEO_RING_BYTES = 8 << 20,
    AUDIO_RING_BYTES = 256 << 10,
    DECODED_FRAMES = 8,
    // A coded picture never exceeds the video FIFO.
    PACKET_BYTES = RUA_VIDEO_FIFO_BYTES + AV_INPUT_BUFFER_PADDING_SIZE,
};
// While a window is open its events are also handled at this interval, so
// that it can be closed when no picture comes.
const int WINDOW_POLL_MS = 100;
// Used in two places by decodePicture: to recognise an end code at the front of a picture's bytes,
// and to send one by itself behind a picture.
const uint8_t SEQUENCE_END_CODE[START_CODE_BYTES] = {0, 0, 1, SEQUENCE_END};

enum EventType : uint8_t { PICTURE, SHOW, REPEAT, DROP, AUDIO_FRAME, FLUSH_VIDEO, FLUSH_AUDIO };

// One entry of the queue. For PICTURE and AUDIO_FRAME, post sets m_start to the ring position of
// the bytes; the other types carry no bytes. m_serial ties a SHOW or DROP to the PICTURE queued
// with the same number.
struct Event {
    EventType m_type;
    bool m_sequenceEnd;
    uint32_t m_serial;
    uint32_t m_length;  // bytes in the ring from m_start
    uint64_t m_start;
    double m_atUs;
};

// m_head and m_tail count bytes since the start and are not reduced to the capacity; the offset is
// taken modulo m_capacity at each access. So m_tail - m_head is the number of bytes in use, and
// full and empty can't be confused.
struct ByteRing {
    uint8_t* m_data;
    uint32_t m_capacity;
    uint64_t m_head;
    uint64_t m_tail;
};

// m_lost is raised by the posting thread under the mutex; the others belong to the back-end thread
// and are written without it. Read them once ruaAvClose has joined that thread.
struct Counters {
    uint32_t m_decoded;
    uint32_t m_presented;
    uint32_t m_skipped;
    uint32_t m_notReady;
    uint32_t m_decodeErrors;
    uint32_t m_audioDecoded;
    uint32_t m_lost;
    uint64_t m_delaySamples;
    double m_delaySumUs;
    double m_delayMaxUs;
    double m_cpuSeconds;
};

}  // namespace

// m_mutex guards the event queue, m_showsQueued, the head and tail of both rings and m_quit. The
// two m_want flags are set before the thread starts and stay as they are, so the model thread
// reads them without the lock.
struct RuaAv {
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    pthread_t m_thread;
    bool m_quit;
    Event m_events[EVENTS];
    uint64_t m_eventHead;
    uint64_t m_eventTail;
    uint32_t m_showsQueued;
    ByteRing m_videoRing;
    ByteRing m_audioRing;
    Counters m_count;
    bool m_wantPictures;
    bool m_wantSound;

    // Only the back-end thread touches what follows.
    RuaVideoOutput m_video;
    RuaAudioOutput m_audio;
    AVCodecContext* m_videoCodec;
    AVCodecContext* m_audioCodec;
    AVPacket* m_packet;
    AVFrame* m_frame;
    uint8_t* m_packetBytes;
    // The first m_decodedCount entries hold pictures; the rest are blank frames ready for reuse.
    // Every entry stays allocated until ruaAvDelete, so entries are reordered but not freed.
    AVFrame* m_decoded[DECODED_FRAMES];  // decoded, in display order, not yet shown
    int m_decodedCount;
    AVFrame* m_current;  // on screen
    bool m_haveCurrent;
};

namespace {

double nowUs()
{
    return (double)ruaNowUs();
}

// ---- the queue (model thread side, device mutex held) -----------------

// Copies [from, from + length) of a model FIFO to the ring's tail.
bool ringPut(ByteRing& ring, const RuaInputFifo& fifo, uint64_t from, uint32_t length)
{
    // Refuses the whole block if it doesn't fit and leaves the ring unchanged, so no event can
    // point at half a picture.
    if (length > ring.m_capacity - (ring.m_tail - ring.m_head))
        return false;
    for (uint32_t done = 0; done < length;) {
        uint32_t in = (uint32_t)((from + done) % fifo.m_capacity);
        uint32_t out = (uint32_t)((ring.m_tail + done) % ring.m_capacity);
        // A run ends at whichever comes first: the end of the data, of the FIFO or of the ring.
        // With a ring of 262144 bytes, its tail at 262100 and 100 bytes to copy from mid-FIFO, the
        // runs are 44 bytes and then 56 from the ring's start.
        uint32_t run = std::min({length - done, fifo.m_capacity - in, ring.m_capacity - out});
        memcpy(ring.m_data + out, fifo.m_data + in, run);
        done += run;
    }
    ring.m_tail += length;
    return true;
}

// Takes no lock: the range belongs to an event still being handled, and backEndThread moves m_head
// past it only afterwards. One wrap is enough, as no event is longer than the ring; without a wrap
// the second copy has length zero.
void ringGet(const ByteRing& ring, uint64_t from, uint32_t length, uint8_t* out)
{
    uint32_t at = (uint32_t)(from % ring.m_capacity);
    uint32_t first = std::min(length, ring.m_capacity - at);
    memcpy(out, ring.m_data + at, first);
    memcpy(out + first, ring.m_data, length - first);
}

// The bytes and the event go in under one lock, or neither does. A full event queue or a full ring
// counts one loss and returns at once, so the model thread doesn't wait for decoding.
void post(RuaAv* av, Event event, ByteRing* ring, const RuaInputFifo* fifo, uint64_t from)
{
    pthread_mutex_lock(&av->m_mutex);
    bool room = av->m_eventTail - av->m_eventHead < EVENTS;
    if (room && ring) {
        // Must be read before ringPut moves the tail: it is where this event's bytes will begin.
        event.m_start = ring->m_tail;
        room = ringPut(*ring, *fifo, from, event.m_length);
    }
    if (room) {
        av->m_events[av->m_eventTail % EVENTS] = event;
        av->m_eventTail++;
        // Adds 1 for a SHOW and 0 otherwise; nextEvent takes it off again. The count lets the
        // back-end see waiting pictures without searching the queue.
        av->m_showsQueued += event.m_type == SHOW;
        pthread_cond_signal(&av->m_cond);
    } else {
        av->m_count.m_lost++;
    }
    pthread_mutex_unlock(&av->m_mutex);
}

void postSimple(RuaAv* av, EventType type, uint32_t serial, double atUs)
{
    Event event = {};
    event.m_type = type;
    event.m_serial = serial;
    event.m_atUs = atUs;
    post(av, event, nullptr, nullptr, 0);
}

// ---- decoding (back-end thread) ---------------------------------------

AVCodecContext* openDecoder(const char* name)
{
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context)
        return nullptr;
    // One thread keeps the decoding on the back-end thread itself, which is what the thread CPU
    // clock read at the end of backEndThread measures.
    context->thread_count = 1;
    context->request_sample_fmt = AV_SAMPLE_FMT_S16;
    // avcodec_free_context also sets the pointer to null, so a failed open returns null just as an
    // unknown decoder does.
    if (avcodec_open2(context, codec, nullptr) < 0)
        avcodec_free_context(&context);
    return context;
}

// Takes one picture out and keeps the others in order. The emptied frame goes behind the last one
// for reuse: dropping index 0 of A, B, C leaves B, C with a count of 2 and the blank A in the
// third place.
void dropDecoded(RuaAv* av, int index)
{
    av_frame_unref(av->m_decoded[index]);
    AVFrame* spare = av->m_decoded[index];
    for (int i = index; i + 1 < av->m_decodedCount; ++i)
        av->m_decoded[i] = av->m_decoded[i + 1];
    av->m_decoded[--av->m_decodedCount] = spare;
}

void keepDecoded(RuaAv* av)
{
    // With all eight places taken the oldest picture gives way. If the model shows it after all,
    // present doesn't find it and counts it as not ready.
    if (av->m_decodedCount == DECODED_FRAMES)
        dropDecoded(av, 0);
    av_frame_move_ref(av->m_decoded[av->m_decodedCount++], av->m_frame);
    av->m_count.m_decoded++;
}

// The serial travels through the decoder as the pts, so a picture that comes out later, in display
// order, still carries the number present and discard look for. The caller must have put
// AV_INPUT_BUFFER_PADDING_SIZE zero bytes after length.
void sendVideo(RuaAv* av, const uint8_t* bytes, uint32_t length, int64_t serial)
{
    av->m_packet->data = (uint8_t*)bytes;
    av->m_packet->size = (int)length;
    av->m_packet->pts = serial;
    if (avcodec_send_packet(av->m_videoCodec, av->m_packet) < 0)
        av->m_count.m_decodeErrors++;
    // One packet may give no picture or several, so the decoder is emptied each time. An error in
    // sending is counted and doesn't stop this.
    while (avcodec_receive_frame(av->m_videoCodec, av->m_frame) == 0)
        keepDecoded(av);
}

// MPEG-2 when the start code after a sequence header is an extension's.
void noteFormat(RuaAv* av, const uint8_t* bytes, uint32_t length)
{
    uint32_t at = 0;
    while (at + START_CODE_BYTES <= length && !(isStartCodePrefix(bytes + at) && bytes[at + 3] == SEQUENCE_HEADER))
        ++at;
    // Starts behind the sequence header's own start code. If no header was found, at is already
    // too near the end for this loop to run, and the format noted earlier stays.
    for (at += START_CODE_BYTES; at + START_CODE_BYTES <= length; ++at) {
        if (isStartCodePrefix(bytes + at)) {
            snprintf(av->m_video.m_format, sizeof av->m_video.m_format, "MPEG-%d",
                     bytes[at + 3] == EXTENSION_START ? 2 : 1);
            return;
        }
    }
}

// A coded picture, whole; the sequence end code that follows it (which the
// model counts with the next picture's bytes) is sent at once after it so
// that the decoder gives out its last picture.
void decodePicture(RuaAv* av, const Event& event)
{
    uint8_t* bytes = av->m_packetBytes;
    ringGet(av->m_videoRing, event.m_start, event.m_length, bytes);
    memset(bytes + event.m_length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    uint32_t length = event.m_length;
    // This end code was already sent right after the picture before, so it is cut off here. Of
    // 1000 bytes beginning with it, 996 are sent, from offset 4; the padding still follows them
    // directly.
    if (length >= START_CODE_BYTES && memcmp(bytes, SEQUENCE_END_CODE, START_CODE_BYTES) == 0) {
        bytes += START_CODE_BYTES;
        length -= START_CODE_BYTES;
    }
    noteFormat(av, bytes, length);
    sendVideo(av, bytes, length, event.m_serial);
    if (event.m_sequenceEnd) {
        memcpy(av->m_packetBytes, SEQUENCE_END_CODE, START_CODE_BYTES);
        memset(av->m_packetBytes + START_CODE_BYTES, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        // The end code is no picture, so it goes without a serial. The packet buffer can be
        // overwritten for it because sendVideo has finished with the picture's bytes.
        sendVideo(av, av->m_packetBytes, START_CODE_BYTES, AV_NOPTS_VALUE);
    }
}

// Measures from the moment the model decided on to the return of the output, so the time spent
// drawing or writing is included. atUs has to come from the same clock as ruaNowUs.
void noteDelay(RuaAv* av, double atUs)
{
    Counters& count = av->m_count;
    double delay = nowUs() - atUs;
    count.m_delaySamples++;
    count.m_delaySumUs += delay;
    count.m_delayMaxUs = std::max(count.m_delayMaxUs, delay);
}

// A window behind the model skips the pictures already overtaken, so that
// it keeps showing the model's picture of the moment; files get every one.
void present(RuaAv* av, const Event& event, bool stale)
{
    // Searches by serial, not by position, since pictures may have been lost, dropped or damaged.
    // When the picture is missing, the one on screen is repeated, so that a file output still gets
    // a picture for this event.
    int found = -1;
    for (int i = 0; i < av->m_decodedCount && found < 0; ++i)
        found = av->m_decoded[i]->pts == (int64_t)event.m_serial ? i : -1;
    if (found < 0) {
        av->m_count.m_notReady++;
        if (av->m_haveCurrent)
            ruaVideoRepeat(av->m_video, av->m_current);
        return;
    }
    // Pictures before the wanted one have been passed over and are released. With serials 5, 6, 7
    // kept and 6 shown, 5 is dropped, 6 becomes m_current and 7 remains.
    while (found-- > 0)
        dropDecoded(av, 0);
    av_frame_unref(av->m_current);
    av_frame_move_ref(av->m_current, av->m_decoded[0]);
    // The frame's contents have already moved to m_current; this only takes its blank frame out of
    // the list.
    dropDecoded(av, 0);
    av->m_haveCurrent = true;
    // The picture has become m_current before it is skipped, so a later repeat uses the right one.
    // The test of m_window lets the first picture through even when stale, since showing it is
    // what opens the window.
    if (stale && av->m_video.m_kind == RUA_VIDEO_WINDOW && av->m_video.m_window) {
        av->m_count.m_skipped++;
        return;
    }
    ruaVideoShow(av->m_video, av->m_current, av->m_videoCodec, event.m_atUs);
    av->m_count.m_presented++;
    noteDelay(av, event.m_atUs);
}

// Finding nothing is no error: the picture may have been lost or not have come out of the decoder
// yet. In the second case it stays in the list until a later picture is shown, a flush comes or
// space is needed.
void discard(RuaAv* av, uint32_t serial)
{
    for (int i = 0; i < av->m_decodedCount; ++i) {
        if (av->m_decoded[i]->pts == (int64_t)serial) {
            dropDecoded(av, i);
            return;
        }
    }
}

void playAudio(RuaAv* av, const Event& event)
{
    ringGet(av->m_audioRing, event.m_start, event.m_length, av->m_packetBytes);
    memset(av->m_packetBytes + event.m_length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av->m_packet->data = av->m_packetBytes;
    av->m_packet->size = (int)event.m_length;
    av->m_packet->pts = AV_NOPTS_VALUE;
    // A frame that fails to decode is counted and playing goes on with the next event. Frames
    // carry no pts because sound is handed on in the order of the queue.
    if (avcodec_send_packet(av->m_audioCodec, av->m_packet) < 0)
        av->m_count.m_decodeErrors++;
    while (avcodec_receive_frame(av->m_audioCodec, av->m_frame) == 0) {
        av->m_count.m_audioDecoded++;
        ruaAudioPlay(av->m_audio, av->m_frame);
        av_frame_unref(av->m_frame);
    }
}

// Clears the decoder's reference pictures along with those waiting to be shown. m_current is kept,
// so a REPEAT after the flush still has a picture.
void flushVideo(RuaAv* av)
{
    avcodec_flush_buffers(av->m_videoCodec);
    while (av->m_decodedCount)
        dropDecoded(av, 0);
}

void handle(RuaAv* av, const Event& event, bool stale)
{
    switch (event.m_type) {
    case PICTURE: decodePicture(av, event); break;
    case SHOW: present(av, event, stale); break;
    case REPEAT:
        if (av->m_haveCurrent)
            ruaVideoRepeat(av->m_video, av->m_current);
        break;
    case DROP: discard(av, event.m_serial); break;
    case AUDIO_FRAME: playAudio(av, event); break;
    case FLUSH_VIDEO: flushVideo(av); break;
    case FLUSH_AUDIO: avcodec_flush_buffers(av->m_audioCodec); break;
    }
}

// Tells backEndThread which ring an event's bytes came from, and so whose head to move; null for
// events without bytes.
ByteRing* ringOf(RuaAv* av, EventType type)
{
    if (type == PICTURE)
        return &av->m_videoRing;
    return type == AUDIO_FRAME ? &av->m_audioRing : nullptr;
}

// Waits for an event; false when told to quit and nothing is left. stale: a
// later picture is already waiting to be shown.
bool nextEvent(RuaAv* av, Event& event, bool& stale)
{
    pthread_mutex_lock(&av->m_mutex);
    // Tested again after each wake-up, as a wait can end without cause. m_quit counts only when
    // the queue is empty, so the events already queued are still handled before the thread ends.
    while (av->m_eventHead == av->m_eventTail && !av->m_quit) {
        if (!av->m_video.m_window) {
            pthread_cond_wait(&av->m_cond, &av->m_mutex);
            continue;
        }
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // The added time may overflow the nanoseconds, which must stay below one second: 950000000
        // + 100000000 gives 1050000000, carried as one second more and 50000000 ns. The deadline
        // fits because ruaAvOpen gives m_cond the monotonic clock.
        deadline.tv_nsec += WINDOW_POLL_MS * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        pthread_cond_timedwait(&av->m_cond, &av->m_mutex, &deadline);
        // The lock is released while the window's events are handled, so that slow drawing doesn't
        // hold up the model thread in post.
        pthread_mutex_unlock(&av->m_mutex);
        ruaVideoPoll(av->m_video);
        pthread_mutex_lock(&av->m_mutex);
    }
    bool got = av->m_eventHead != av->m_eventTail;
    if (got) {
        event = av->m_events[av->m_eventHead++ % EVENTS];
        // This event's own SHOW is taken off first, so stale means that another one is waiting
        // behind it.
        av->m_showsQueued -= event.m_type == SHOW;
        stale = av->m_showsQueued > 0;
    }
    pthread_mutex_unlock(&av->m_mutex);
    return got;
}

// Takes events until nextEvent reports the end, then closes the outputs on the same thread that
// opened and used them.
void* backEndThread(void* argument)
{
    RuaAv* av = (RuaAv*)argument;
    pthread_setname_np(pthread_self(), "rua-av");
    Event event;
    bool stale = false;
    while (nextEvent(av, event, stale)) {
        handle(av, event, stale);
        ByteRing* ring = ringOf(av, event.m_type);
        if (!ring)
            continue;
        pthread_mutex_lock(&av->m_mutex);
        // Gives the bytes back only after handle has copied them out; moved sooner, the model
        // thread could overwrite them during the copy. Events are handled in queue order, so the
        // head goes forward without gaps.
        ring->m_head = event.m_start + event.m_length;
        pthread_mutex_unlock(&av->m_mutex);
    }
    ruaVideoClose(av->m_video);
    ruaAudioClose(av->m_audio);
    timespec cpu;
    // Read last, so that closing the outputs is counted too.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    av->m_count.m_cpuSeconds = cpu.tv_sec + cpu.tv_nsec / 1e9;
    return nullptr;
}

void initRing(ByteRing& ring, uint32_t capacity)
{
    ring.m_data = new uint8_t[capacity];
    ring.m_capacity = capacity;
}

// Indexed by m_kind, so the names must stay in the order of the kinds. An output that failed while
// running has been set to none and is reported so.
const char* videoName(const RuaVideoOutput& out)
{
    static const char* const NAMES[] = {"none", "window", "y4m", "png"};
    return NAMES[out.m_kind];
}

const char* audioName(const RuaAudioOutput& out)
{
    static const char* const NAMES[] = {"none", "sdl", "wav"};
    return NAMES[out.m_kind];
}

}  // namespace

// Returns null when neither output is wanted or a decoder is missing. The other ruaAv calls accept
// null and do nothing, so the model needn't ask whether there is a back-end.
RuaAv* ruaAvOpen()
{
    // The parentheses zero the whole structure: queue positions, counters and pointers start at 0,
    // which initRing and the early ruaAvDelete below rely on.
    RuaAv* av = new RuaAv();
    const char* video = getenv("ZENDRO_DECODER_VIDEO");
    const char* audio = getenv("ZENDRO_DECODER_AUDIO");
    if (!ruaParseVideoOutput(video, av->m_video))
        fprintf(stderr, "rua: ZENDRO_DECODER_VIDEO=%s is not window, y4m:PATH, png:DIR or none; no pictures\n", video);
    if (!ruaParseAudioOutput(audio, av->m_audio))
        fprintf(stderr, "rua: ZENDRO_DECODER_AUDIO=%s is not sdl, wav:PATH or none; no sound\n", audio);
    // Copied now because the back-end thread may later set m_kind to none when an output fails;
    // the model thread reads these flags instead.
    av->m_wantPictures = av->m_video.m_kind != RUA_VIDEO_NONE;
    av->m_wantSound = av->m_audio.m_kind != RUA_AUDIO_NONE;
    if (!av->m_wantPictures && !av->m_wantSound) {
        delete av;
        return nullptr;
    }
    snprintf(av->m_video.m_format, sizeof av->m_video.m_format, "MPEG");
    av->m_videoCodec = openDecoder("mpeg2video");
    // The fixed-point decoder gives 16-bit samples as they are written out.
    av->m_audioCodec = openDecoder("mp2");
    av->m_packet = av_packet_alloc();
    av->m_frame = av_frame_alloc();
    av->m_current = av_frame_alloc();
    for (AVFrame*& frame : av->m_decoded)
        frame = av_frame_alloc();
    // Both decoders are required even if just one output is wanted, since ruaAvFlush may ask for a
    // flush of either. Neither the mutex nor the thread exists yet, so ruaAvDelete alone clears
    // up.
    if (!av->m_videoCodec || !av->m_audioCodec) {
        fprintf(stderr, "rua: libavcodec has no MPEG video or audio decoder; no pictures, no sound\n");
        ruaAvDelete(av);
        return nullptr;
    }
    av->m_packetBytes = new uint8_t[PACKET_BYTES];
    initRing(av->m_videoRing, VIDEO_RING_BYTES);
    initRing(av->m_audioRing, AUDIO_RING_BYTES);
    pthread_mutex_init(&av->m_mutex, nullptr);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&av->m_cond, &monotonic);
    pthread_condattr_destroy(&monotonic);
    // Comes last, as the thread uses the queue, the rings and the codecs from its first moment.
    pthread_create(&av->m_thread, nullptr, backEndThread, av);
    return av;
}

// Lets the thread work off the queue and waits for it, but keeps the counters and codecs. Call
// ruaAvSummary next and ruaAvDelete last; nothing may be posted afterwards, because the mutex is
// gone.
void ruaAvClose(RuaAv* av)
{
    if (!av)
        return;
    pthread_mutex_lock(&av->m_mutex);
    av->m_quit = true;
    pthread_cond_signal(&av->m_cond);
    pthread_mutex_unlock(&av->m_mutex);
    pthread_join(av->m_thread, nullptr);
    pthread_cond_destroy(&av->m_cond);
    pthread_mutex_destroy(&av->m_mutex);
}

void ruaAvDelete(RuaAv* av)
{
    if (!av)
        return;
    avcodec_free_context(&av->m_videoCodec);
    avcodec_free_context(&av->m_audioCodec);
    av_packet_free(&av->m_packet);
    av_frame_free(&av->m_frame);
    av_frame_free(&av->m_current);
    for (AVFrame*& frame : av->m_decoded)
        av_frame_free(&frame);
    delete[] av->m_packetBytes;
    delete[] av->m_videoRing.m_data;
    delete[] av->m_audioRing.m_data;
    delete av;
}

void ruaAvSummary(const RuaAv* av, FILE* out)
{
    if (!av)
        return;
    const Counters& count = av->m_count;
    // Microseconds to milliseconds: 200 samples adding up to 3000000 us give 15000 us each,
    // printed as 15.0 ms. With no sample the average is 0 instead of a division by zero.
    double delayMs = count.m_delaySamples ? count.m_delaySumUs / count.m_delaySamples / 1000 : 0;
    fprintf(out, "back-end outputs: video %s, audio %s\n", videoName(av->m_video), audioName(av->m_audio));
    fprintf(out, "back-end pictures decoded: %u\n", count.m_decoded);
    fprintf(out, "back-end pictures presented: %u\n", count.m_presented);
    fprintf(out, "back-end pictures not decoded when shown: %u\n", count.m_notReady);
    fprintf(out, "back-end pictures overtaken before the window showed them: %u\n", count.m_skipped);
    fprintf(out, "back-end audio frames decoded: %u\n", count.m_audioDecoded);
    fprintf(out, "back-end decoding errors: %u\n", count.m_decodeErrors);
    fprintf(out, "back-end events lost (queue full): %u\n", count.m_lost);
    fprintf(out, "back-end output delay average: %.1f ms\n", delayMs);
    fprintf(out, "back-end output delay largest: %.1f ms\n", count.m_delayMaxUs / 1000);
    fprintf(out, "back-end CPU: %.2f s\n", count.m_cpuSeconds);
}

// from and to are running positions in the stream, not offsets into the FIFO; 1000 to 5000 is a
// picture of 4000 bytes. They are copied before the call returns, so the model may reuse the space
// at once.
void ruaAvPicture(RuaAv* av, const RuaInputFifo& fifo, uint64_t from, uint64_t to, uint32_t serial, bool sequenceEnd)
{
    if (!av || !av->m_wantPictures || to <= from)
        return;
    Event event = {};
    event.m_type = PICTURE;
    event.m_serial = serial;
    event.m_sequenceEnd = sequenceEnd;
    event.m_length = (uint32_t)(to - from);
    post(av, event, &av->m_videoRing, &fifo, from);
}

// The serial must be the one given to ruaAvPicture. The event waits behind the pictures queued
// before it, so those have been sent to the decoder by the time it is handled.
void ruaAvShow(RuaAv* av, uint32_t serial, double atUs)
{
    if (av && av->m_wantPictures)
        postSimple(av, SHOW, serial, atUs);
}

void ruaAvRepeat(RuaAv* av, double atUs)
{
    if (av && av->m_wantPictures)
        postSimple(av, REPEAT, 0, atUs);
}

void ruaAvDrop(RuaAv* av, uint32_t serial)
{
    if (av && av->m_wantPictures)
        postSimple(av, DROP, serial, 0);
}

void ruaAvAudioFrame(RuaAv* av, const RuaInputFifo& fifo, uint64_t from, uint32_t length)
{
    if (!av || !av->m_wantSound)
        return;
    Event event = {};
    event.m_type = AUDIO_FRAME;
    event.m_length = length;
    post(av, event, &av->m_audioRing, &fifo, from);
}

// Goes through the queue like the rest, so pictures or sound queued earlier are still decoded
// before the flush. It is posted whichever outputs are wanted.
void ruaAvFlush(RuaAv* av, bool video)
{
    if (av)
        postSimple(av, video ? FLUSH_VIDEO : FLUSH_AUDIO, 0, 0);
}
