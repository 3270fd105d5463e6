// Throughput of the stream analysis: demuxInput over an in-memory program
// stream in 32 KiB chunks (as the input thread hands them over), with a
// second thread draining both block buffers, beside a plain memcpy of the
// same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Demux.h"
#include "PlayerState.h"
#include "RemoveFolder.h"
#include "StreamBuilder.h"
#include "libcommon.h"

namespace {

const size_t STREAM_BYTES = 100u << 20;
const size_t PACK_PAYLOAD = 2016;  // packs of about 2 KiB, as DVD-style multiplexers write them
const int PICTURE_BYTES = 20000;   // 4 Mbit/s at 25 frames per second
const int SLICE_BYTES = 560;
const int64_t FRAME_TICKS = 3600;

// Splits one elementary-stream piece into packs; the first packet carries the PTS.
void appendPacked(Bytes& stream, unsigned char streamId, const Bytes& es, int64_t pts, uint64_t& scr)
{
    for (size_t at = 0; at < es.size(); at += PACK_PAYLOAD) {
        Bytes piece(es.begin() + at, es.begin() + std::min(es.size(), at + PACK_PAYLOAD));
        append(stream, packHeader(scr));
        append(stream, pesPacket(streamId, piece, at == 0 ? pts : -1));
        scr += 300;
    }
}

Bytes picture(int number, uint32_t seed)
{
    Bytes es;
    if (number % 12 == 0)
        es = concat({sequenceHeader(), sequenceExtension(), gopHeader()});
    append(es, pictureHeader(number % 12, number % 12 == 0 ? 1 : 2));
    append(es, pictureCodingExtension());
    for (int row = 1; int(es.size()) < PICTURE_BYTES; ++row)
        append(es, slice(row, sliceContent(SLICE_BYTES, seed + row)));
    return es;
}

const Bytes& programStream()
{
    static const Bytes stream = [] {
        Bytes s;
        s.reserve(STREAM_BYTES + (1 << 20));
        append(s, systemHeader());
        uint64_t scr = 0;
        int64_t audioPts = 90000;
        for (int n = 0; s.size() < STREAM_BYTES; ++n) {
            int64_t videoPts = 90000 + n * FRAME_TICKS;
            appendPacked(s, 0xE0, picture(n, uint32_t(n % 50) * 1000), videoPts, scr);
            // 48 kHz Layer II frames last 2160 ticks: keep audio level with video.
            Bytes frames;
            for (; audioPts < videoPts + FRAME_TICKS; audioPts += 2160)
                append(frames, audioFrame(AudioFields(), 0, (unsigned char)n));
            if (!frames.empty())
                appendPacked(s, 0xC0, frames, audioPts, scr);
        }
        append(s, programEnd());
        return s;
    }();
    return stream;
}

// Takes everything the analysis writes out of both buffers until told to stop.
void drainBuffers(std::atomic<bool>* stop)
{
    static unsigned char scratch[1 << 16];
    while (!*stop) {
        bool idle = true;
        for (CircularBuffer* buffer : {player.shared.videoBuffer, player.shared.audioBuffer}) {
            int held = buffer->getDataInBuffer() - 1;  // a read must leave one byte behind
            if (held <= 0)
                continue;
            buffer->read(scratch, std::min<unsigned>(unsigned(held), sizeof scratch));
            idle = false;
        }
        if (idle)
            usleep(20);
    }
}

void BM_DemuxProgramStream(benchmark::State& state)
{
    const Bytes& stream = programStream();
    for (auto _ : state) {
        state.PauseTiming();
        resetPlayerState();
        setRunning(1);
        player.shared.phase = PHASE_PREBUFFERING;
        std::atomic<bool> stop{false};
        std::thread drain(drainBuffers, &stop);
        state.ResumeTiming();

        bool ok = true;
        for (size_t at = 0; at < stream.size() && ok; at += INPUT_BUFFER_BYTES) {
            uint32_t length = uint32_t(std::min(stream.size() - at, size_t(INPUT_BUFFER_BYTES)));
            ok = demuxInput(stream.data() + at, length, INPUT_PROGRAM_STREAM, nullptr);
        }

        state.PauseTiming();
        stop = true;
        drain.join();
        if (!ok || player.shared.pictureCount == 0)
            state.SkipWithError("the stream did not pass");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["pictures"] = player.shared.pictureCount;
}

void BM_Memcpy(benchmark::State& state)
{
    const Bytes& stream = programStream();
    static Bytes target(stream.size());
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += INPUT_BUFFER_BYTES)
            memcpy(target.data() + at, stream.data() + at, std::min(stream.size() - at, size_t(INPUT_BUFFER_BYTES)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

// The rates are taken from the CPU time of the feeding thread: the speed on one
// core, however busy the machine's other core is. The Time column is wall-clock.
BENCHMARK(BM_DemuxProgramStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    // Status values go to a folder of the benchmark's own.
    char dir[] = "/tmp/zendro-bench-XXXXXX";
    bool made = mkdtemp(dir) != nullptr;
    if (made)
        setenv("ZENDRO_STATUS_DIR", dir, 1);
    benchmark::Initialize(&argc, argv);
    programStream();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made)
        removeFolder(dir);
    return 0;
}
