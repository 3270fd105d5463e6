// Chunked transfer coding of the simulator's body; the connection's thread.
#include "Chunked.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "SendLog.h"

namespace {

// Builds the line that opens a chunk. A replacement line takes the place of the first one whole,
// extension included, but changes only what is announced: the caller still counts size data bytes
// for that chunk. Size 1000 with the extension ;a=b gives 3e8;a=b.
std::string sizeLine(ChunkedBody& body, uint64_t size)
{
    const SimOptions& options = *body.options;
    bool replaced = body.firstChunk && !options.chunkSizeLine.empty();
    body.firstChunk = false;
    if (replaced)
        return options.chunkSizeLine + "\r\n";
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", (unsigned long long)size);
    return hex + options.chunkExtension + "\r\n";
}

}  // namespace

// The framed bytes of one send go out in one piece.
bool sendChunked(ChunkedBody& body, const RawSender& send, const unsigned char* data, size_t length)
{
    std::string framed;
    while (length > 0) {
        // A chunk may outlast a call: with chunkSize 1000, a 2048-byte pack goes out as 1000, 1000
        // and 48 data bytes. chunkLeft then stays at 952, and the next call carries on without a
        // new size line.
        if (body.chunkLeft == 0) {
            uint64_t size = uint64_t(body.options->chunkSize);
            // A known body length cuts the last chunk to fit: 2500 bytes in chunks of 1000 end
            // with one of 500.
            if (body.bodyLeft >= 0)
                size = std::min<uint64_t>(size, uint64_t(body.bodyLeft));
            // A zero size line would mean the end of the body, so the data at hand becomes the
            // chunk instead.
            if (size == 0)
                size = length;
            framed += sizeLine(body, size);
            body.chunkLeft = size;
        }
        size_t take = size_t(std::min<uint64_t>(body.chunkLeft, length));
        framed.append(reinterpret_cast<const char*>(data), take);
        data += take;
        length -= take;
        body.chunkLeft -= take;
        if (body.bodyLeft >= 0)
            body.bodyLeft -= int64_t(take);
        if (body.chunkLeft == 0)
            framed += "\r\n";
    }
    return send(framed.data(), framed.size());
}

// Trailer lines that never end the body: a byte every `everyMs` ms, or as
// fast as the client takes them; until the client leaves.
bool sendEndlessTrailer(int everyMs, const RawSender& send)
{
    static const std::string LINE = "X-Pad: trailer line\r\n";
    fprintf(stderr, "encoder-sim: last chunk sent at %lld us, trailer lines without end\n", (long long)sendLogNow());
    for (size_t at = 0;; at = (at + 1) % LINE.size()) {
        if (everyMs == 0 && !send(LINE.data(), LINE.size()))
            return false;
        if (everyMs == 0)
            continue;
        if (!send(&LINE[at], 1))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
}

bool finishChunked(ChunkedBody& body, const RawSender& send)
{
    std::string last = "0" + body.options->chunkExtension + "\r\n";
    for (const std::string& trailer : body.options->trailers)
        last += trailer + "\r\n";
    // The blank line that closes the trailer section is left out here, so the body stays
    // unfinished for the client.
    if (body.options->endlessTrailerMs >= 0)
        return send(last.data(), last.size()) && sendEndlessTrailer(body.options->endlessTrailerMs, send);
    last += "\r\n";
    return send(last.data(), last.size());
}
