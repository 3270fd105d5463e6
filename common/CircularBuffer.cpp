// The block rings between the input thread (writer) and the two feeder
// threads (readers). Each side owns its position and publishes it atomically,
// so moving bytes takes no lock; the mutex only pairs a sleeping side with
// the one that wakes it. Nobody is woken per write: the writer hands its
// bytes over once per batch, and only a reader asleep for no more bytes than
// are then held is signalled. A writer that runs out of room hands over
// first, so neither side can sleep on bytes the other has not announced.
#include "CircularBuffer.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libcommon.h"

static const char READ_TIMEOUT_LINE[] = "Timeout in CircularBuffer::waitForDataRead";
static const char WRITE_TIMEOUT_LINE[] = "Timeout in CircularBuffer::waitForDataWritten";

// Sequentially consistent, so that a side announcing its sleep and the other
// publishing its position always see one another (no lost wake-up).
static int loadShared(const int* field)
{
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

static void storeShared(int* field, int value)
{
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

static void unlockMutex(void* mutex)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

CircularBuffer::CircularBuffer(int size)
    : m_buffer(new unsigned char[size]),
      m_bufferSize(size),
      m_maxFill(size),
      m_mutex(),
      m_dataWritten(),
      m_dataRead(),
      m_readPos(0),
      m_writePos(0),
      m_readerWants(0),
      m_writerWants(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_cond_init(&m_dataWritten, nullptr);
    pthread_cond_init(&m_dataRead, nullptr);
}

CircularBuffer::~CircularBuffer()
{
    pthread_cond_signal(&m_dataWritten);
    pthread_cond_signal(&m_dataRead);
    pthread_mutex_lock(&m_mutex);
    delete[] m_buffer;
    m_buffer = nullptr;
    pthread_mutex_unlock(&m_mutex);
    pthread_mutex_destroy(&m_mutex);
    pthread_cond_destroy(&m_dataWritten);
    pthread_cond_destroy(&m_dataRead);
}

void CircularBuffer::releaseLocks()
{
    pthread_cond_signal(&m_dataWritten);
    pthread_cond_signal(&m_dataRead);
}

int CircularBuffer::getBufferSize()
{
    return m_bufferSize;
}

int CircularBuffer::usedNow()
{
    int readPos = loadShared(&m_readPos);
    int writePos = loadShared(&m_writePos);
    if (readPos > writePos)
        return m_bufferSize - (readPos - writePos);
    return writePos - readPos;
}

// The fill limit, capped at the capacity: a limit set above it still keeps
// the writer one byte short of the reader.
int CircularBuffer::fillLimit()
{
    int maxFill = getMaxFill();
    return maxFill > m_bufferSize ? m_bufferSize : maxFill;
}

// The limit counts the bytes held wherever they lie, also when they wrap.
int CircularBuffer::freeNow()
{
    return fillLimit() - usedNow();
}

int CircularBuffer::getDataInBuffer()
{
    return usedNow();
}

// Signals the side asleep on *wants once what it waits for is there.
void CircularBuffer::wake(pthread_cond_t* cond, int* wants, bool forFree)
{
    if (loadShared(wants) == 0)
        return;
    pthread_mutex_lock(&m_mutex);
    int wanted = loadShared(wants);
    bool due = wanted > 0 && (forFree ? freeNow() : usedNow()) >= wanted;
    if (due)
        storeShared(wants, 0);
    pthread_mutex_unlock(&m_mutex);
    // Signalled after the unlock: a sleeper woken while the lock is still
    // held would only wake to sleep again on the lock.
    if (due)
        pthread_cond_signal(cond);
}

int CircularBuffer::read(void* dst, unsigned len)
{
    unsigned char* out = static_cast<unsigned char*>(dst);
    int total = 0;
    while (total < int(len) && m_running) {
        pthread_testcancel();
        int chunk = int(len) - total;
        if (chunk > m_bufferSize)
            chunk = m_bufferSize;
        if (chunk >= usedNow())
            break;
        int readPos = m_readPos;
        int newPos = readPos + chunk;
        if (newPos < m_bufferSize) {
            memcpy(out + total, m_buffer + readPos, chunk);
        } else {
            int first = m_bufferSize - readPos;
            memcpy(out + total, m_buffer + readPos, first);
            memcpy(out + total + first, m_buffer, chunk - first);
            newPos = chunk - first;
        }
        storeShared(&m_readPos, newPos);
        total += chunk;
    }
    if (total > 0)
        wake(&m_dataRead, &m_writerWants, true);
    return total;
}

// Copies chunk bytes to index at, wrapping at the end; returns the index after them.
int CircularBuffer::copyIn(int at, const unsigned char* in, int chunk)
{
    int end = at + chunk;
    if (end < m_bufferSize) {
        memcpy(m_buffer + at, in, chunk);
        return end;
    }
    int first = m_bufferSize - at;
    memcpy(m_buffer + at, in, first);
    memcpy(m_buffer, in + first, chunk - first);
    return chunk - first;
}

// Room for more than `bytes` (a write needs strictly more free space than it
// writes): the write position, or -1.
int CircularBuffer::roomFor(int bytes)
{
    return bytes < freeNow() ? m_writePos : -1;
}

int CircularBuffer::write(const void* src, unsigned len)
{
    const unsigned char* in = static_cast<const unsigned char*>(src);
    int total = 0;
    while (total < int(len) && m_running) {
        pthread_testcancel();
        int maxFill = getMaxFill();
        int chunk = int(len) - total;
        if (chunk > maxFill)
            chunk = maxFill;
        int writePos = roomFor(chunk);
        if (writePos < 0)
            break;
        storeShared(&m_writePos, copyIn(writePos, in + total, chunk));
        total += chunk;
    }
    return total;
}

// Wakes the reader if it sleeps on no more bytes than are now held.
void CircularBuffer::handOver()
{
    wake(&m_dataWritten, &m_readerWants, false);
}

// The block loops retry their transfer after every slice, signalled or not.
unsigned CircularBuffer::readBlock(void* dst, unsigned len)
{
    if (len == 0)
        return 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    unsigned total = 0;
    while (m_running) {
        total += read(out + total, len - total);
        if (total >= len)
            break;
        // A read takes its bytes only when one more is held behind them.
        unsigned missing = len - total;
        int wanted = missing >= unsigned(m_bufferSize) ? m_bufferSize : int(missing) + 1;
        waitSlice(&m_dataWritten, &m_readerWants, wanted, false, WRITE_TIMEOUT_LINE);
    }
    return total;
}

int CircularBuffer::writeBlock(const void* src, unsigned len)
{
    if (len == 0)
        return 0;
    const unsigned char* in = static_cast<const unsigned char*>(src);
    unsigned total = 0;
    while (m_running) {
        total += write(in + total, len - total);
        if (total >= len)
            break;
        unsigned missing = len - total;
        int maxFill = getMaxFill();
        int wanted = missing >= unsigned(maxFill) ? maxFill : int(missing) + 1;
        handOver();
        m_writerWaited = true;
        waitSlice(&m_dataRead, &m_writerWants, wanted, true, READ_TIMEOUT_LINE);
    }
    return int(total);
}

// Header and unit in one move, so the reader never finds one without the
// other. A pair that could never fit at once goes in as two blocks.
int CircularBuffer::writeBlock(const void* head, unsigned headLen, const void* body, unsigned bodyLen)
{
    int together = int(headLen + bodyLen);
    if (together >= fillLimit())
        return writeBlock(head, headLen) + writeBlock(body, bodyLen);
    while (m_running) {
        pthread_testcancel();
        int writePos = roomFor(together);
        if (writePos >= 0) {
            writePos = copyIn(writePos, static_cast<const unsigned char*>(head), int(headLen));
            storeShared(&m_writePos, copyIn(writePos, static_cast<const unsigned char*>(body), int(bodyLen)));
            return together;
        }
        handOver();
        m_writerWaited = true;
        waitSlice(&m_dataRead, &m_writerWants, together + 1, true, READ_TIMEOUT_LINE);
    }
    return 0;
}

bool CircularBuffer::takeWriterWaited()
{
    bool waited = m_writerWaited;
    m_writerWaited = false;
    return waited;
}

// One timed wait of up to a second for `wanted` bytes held (or free, for the
// writer), announced in *wants so that the other side knows when to signal.
void CircularBuffer::waitSlice(pthread_cond_t* cond, int* wants, int wanted, bool forFree, const char* timeoutLine)
{
    timeval now;
    int result = 0;
    pthread_mutex_lock(&m_mutex);
    pthread_cleanup_push(unlockMutex, &m_mutex);
    storeShared(wants, wanted);
    if ((forFree ? freeNow() : usedNow()) < wanted && m_running) {
        gettimeofday(&now, nullptr);
        timespec deadline = {now.tv_sec + 1, long(now.tv_usec) * 1000};
        result = pthread_cond_timedwait(cond, &m_mutex, &deadline);
    }
    storeShared(wants, 0);
    pthread_cleanup_pop(1);
    if (result == ETIMEDOUT)
        printf("%s\n", timeoutLine);
}

// m_maxFill is one aligned word that another thread may set at any time.
void CircularBuffer::setMaxFill(int n)
{
    __atomic_store_n(&m_maxFill, n, __ATOMIC_RELAXED);
}

int CircularBuffer::getMaxFill()
{
    return __atomic_load_n(&m_maxFill, __ATOMIC_RELAXED);
}
