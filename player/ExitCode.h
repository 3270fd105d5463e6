// Why the player stopped: the process's exit codes, and the thread results
// they are chosen from. Shared by every thread.
#pragma once

enum ExitCode {
    EXIT_NORMAL = 0,
    EXIT_STREAM_ERROR = 1,       // analysis or latency controller gave up
    EXIT_DECODER_UNUSABLE = 2,   // device not opened or DMA pool unusable
    EXIT_DECODER_LOCKED = 10,    // no data taken or no buffer back for 5 s
    EXIT_NO_CONNECTION = 11,     // encoder not reached or video group not joined
    EXIT_USAGE = 13,             // usage error or -h
    EXIT_STREAM_ENDED = 14,      // encoder closed the stream, a read or receive failed
    EXIT_TIMESTAMP_ORDER = 16,   // timestamps contradict the picture order
    EXIT_NO_MPEG_VIDEO = 17,     // a transport stream whose programs hold no MPEG-1/2 video
    EXIT_BODY_SILENT = 22,       // no data from the encoder for 5 s
    EXIT_MULTICAST_SILENT = 23,  // no datagram, or one stream silent, for 5 s
    EXIT_UNAUTHORIZED = 24,      // encoder answered 401
    EXIT_SENDER_CHANGED = 25,    // multicast: the stream's sender fell silent while another sends
    EXIT_NOT_FOUND = 26,         // encoder answered 404
    EXIT_SIGINT = 31,
    EXIT_SIGTERM = 32,
    EXIT_IMAGE_INFORMATION = 40,  // -d: the image information was reported
    EXIT_SIGHUP = 50,
};

// A worker thread that stops the player returns its exit code negated.
inline int failedThread(ExitCode code)
{
    return -int(code);
}
