// Support library stand-in: running flag, time, logging, writes, Base64, bit
// reader. Any thread.
#include "libcommon.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Process-wide helpers behind the player: a shared running flag, a clock tests can push forward,
// and formatting, writing and bit-level routines. Plain lines funnel through logLineV, while a
// line with differing console and syslog texts is built by logText and written by logSplit. The
// flag and the clock offset are the only mutable state shared between calls, and both are atomic.
// A BitReader carries its own position, so each instance belongs to one reader at a time.
std::atomic<int> m_running{0};

const char* const audioSourceTypeString[] = {"None", "MPEG audio"};

void setRunning(int running)
{
    m_running = running;
}

int isRunning()
{
    return m_running;
}

// How far a test has moved the clock ahead; always 0 on the box. Atomic: the
// feeder threads read the clock while a test moves it.
static std::atomic<int64_t> timeSkipped{0};

void setTimeSkipped(int64_t usec)
{
    // Replaces the offset rather than adding to it, so a smaller value moves the clock back.
    // Relaxed order is enough because no other data is published through it.
    timeSkipped.store(usec, std::memory_order_relaxed);
}

int64_t gettimeusec()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + timeSkipped.load(std::memory_order_relaxed);
}

// The arguments can be walked only once, so the text is formatted once and the buffer serves both
// outputs. Text beyond 1023 characters is cut off.
void logLineV(FILE* console, const char* prefix, int level, const char* format, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    if (console) {
        size_t length = strlen(line);
        fprintf(console, "%s%s%s", prefix, line, length && line[length - 1] == '\n' ? "" : "\n");
    }
    if (level != NO_SYSLOG)
        syslog(level, "%s", line);
}

void logTo(FILE* console, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logLineV(console, "", level, format, args);
    va_end(args);
}

void logmsg(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Lower syslog levels are more severe: LOG_ERR (3) reaches standard error, LOG_WARNING (4)
    // does not.
    logLineV(level > LOG_ERR ? nullptr : stderr, "", level, format, args);
    va_end(args);
}

LogText logText(const char* format, ...)
{
    LogText text;
    va_list args;
    va_start(args, format);
    vsnprintf(text.m_text, sizeof text.m_text, format, args);
    va_end(args);
    return text;
}

// Unlike in logLineV, console must not be null, and a level of NO_SYSLOG is not filtered out.
void logSplit(FILE* console, int level, const LogText& consoleText, const LogText& syslogText)
{
    fputs(consoleText.m_text, console);
    syslog(level, "%s", syslogText.m_text);
}

int writeFD(int fd, const char* data, int length)
{
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Treating a result of 0 as failure keeps the loop from spinning. Part of the data may
        // already be out by then.
        if (n <= 0)
            return 0;
        done += int(n);
    }
    // A length of 0 counts as success, a negative one as failure.
    return length >= 0;
}

std::string base64encode(const unsigned char* data, int length)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    if (length <= 0)
        return text;
    // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
    text.reserve((length + 2) / 3 * 4);
    for (int i = 0; i < length; i += 3) {
        int left = length - i;
        // Missing bytes stay zero in the 24-bit group. The single byte 0x4D gives 0x4D0000, hence
        // indexes 19 and 16 and the text "TQ==".
        uint32_t group = uint32_t(data[i]) << 16;
        if (left > 1)
            group |= uint32_t(data[i + 1]) << 8;
        if (left > 2)
            group |= data[i + 2];
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
        text += left > 1 ? ALPHABET[(group >> 6) & 63] : '=';
        text += left > 2 ? ALPHABET[group & 63] : '=';
    }
    return text;
}

BitReader::BitReader(const unsigned char* data, size_t length) : m_data(data), m_bitLength(length * 8), m_bitPos(0) {}

unsigned BitReader::getBits(unsigned n)
{
    if (n > 32)
        n = 32;
    unsigned value = 0;
    while (n > 0) {
        // Each round takes what is left of the current byte at most. Reading 4 bits from position
        // 6 takes the 2 low bits of one byte, then the 2 high bits of the next.
        unsigned inByte = 8 - unsigned(m_bitPos & 7);
        unsigned take = n < inByte ? n : inByte;
        unsigned bits = 0;
        if (m_bitPos < m_bitLength)
            bits = (m_data[m_bitPos >> 3] >> (inByte - take)) & ((1u << take) - 1);
        value = (value << take) | bits;
        // The position advances past the end as well, so a reader that has run out keeps returning
        // zeros.
        m_bitPos += take;
        n -= take;
    }
    return value;
}

void BitReader::skipBits(unsigned n)
{
    m_bitPos += n;
}
