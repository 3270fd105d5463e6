// The box's support library, as the player uses it: running flag, barriers
// with the supervisor, status values, parameters, bit reader, logging, time.
// This is the PC stand-in; see the README for how each piece is realised.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Running flag: non-zero while the player runs. Every blocking loop watches it.
extern std::atomic<int> m_running;
void setRunning(int running);
int isRunning();

// Barriers shared with the supervising process.
enum { BARRIER_LAUNCHED = 0, BARRIER_SWITCHED = 1 };
void initBarrier();
void barrier(int id);

// Status values published for the supervisor.
void status(int id, std::string key, const char* value);
void status(int id, std::string key, int value);

// Box semaphore and front-panel LED.
void semaphoreIncrease(int id);
void set_led(int led, int a, int b);

// Monotonic time in microseconds; only differences are meaningful.
int64_t gettimeusec();
// Tests pass the lock limits without waiting them out: gettimeusec runs this
// many microseconds ahead of the monotonic clock from now on.
void setTimeSkipped(int64_t usec);

// The one way to log a line: the text as formatted goes to syslog at level
// (NO_SYSLOG: not at all) and to console (null: nowhere) after prefix, with a
// line end added when the text has none.
enum { NO_SYSLOG = -1 };
void logLineV(FILE* console, const char* prefix, int level, const char* format, va_list args);
// The same line to console and to syslog.
void logTo(FILE* console, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same line to syslog, and to standard error as well at error level (3) or worse.
void logmsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line whose console text and syslog text differ (other words, other
// arguments): each is formatted into a fixed buffer of its own by logText, and
// logSplit writes them as they stand (no line end added), the one to console,
// the other to syslog at level.
struct LogText {
    char m_text[1024];
};
LogText logText(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logSplit(FILE* console, int level, const LogText& consoleText, const LogText& syslogText);

// Writes all bytes, looping over short writes and EINTR. Non-zero when all went out.
int writeFD(int fd, const char* data, int length);

// Standard Base64 with padding.
std::string base64encode(const unsigned char* data, int length);

// Parameters: key=value lines of the parameter file.
typedef int param_file_id;
bool getParamString(int file, const char* key, char* out, int size);

class Param {
public:
    explicit Param(const char* text);
    int toInt() const;
    const char* text() const { return m_text; }

private:
    char m_text[128];
};

// With useDefaults, a key missing from the file takes the box's built-in
// default (Decoder.Volume: 50).
class ParamWrapper {
public:
    ParamWrapper(param_file_id file, bool useDefaults);
    Param operator[](const char* key) const;

private:
    param_file_id m_file;
    bool m_useDefaults;
};

// Reads bits most significant first, at most 18 per call. Never reads past the
// bytes it was given: bits beyond them read as 0.
class BitReader {
public:
    BitReader(const unsigned char* data, size_t length);
    unsigned getBits(unsigned n);
    void skipBits(unsigned n);

private:
    const unsigned char* m_data;
    size_t m_bitLength;
    size_t m_bitPos;
};

// Audio source type names; entry 1 names MPEG audio.
extern const char* const audioSourceTypeString[];
