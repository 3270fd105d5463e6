#include "CircularBuffer.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libcommon.h"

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
      m_writePos(0)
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

// Caller holds m_mutex.
int CircularBuffer::usedLocked()
{
    if (m_readPos > m_writePos)
        return m_bufferSize - (m_readPos - m_writePos);
    return m_writePos - m_readPos;
}

int CircularBuffer::getDataInBuffer()
{
    pthread_mutex_lock(&m_mutex);
    int used = usedLocked();
    pthread_mutex_unlock(&m_mutex);
    return used;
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
        pthread_mutex_lock(&m_mutex);
        int used = usedLocked();
        int readPos = m_readPos;
        pthread_mutex_unlock(&m_mutex);
        if (chunk >= used)
            break;
        int newPos = readPos + chunk;
        if (newPos < m_bufferSize) {
            memcpy(out + total, m_buffer + readPos, chunk);
        } else {
            int first = m_bufferSize - readPos;
            memcpy(out + total, m_buffer + readPos, first);
            memcpy(out + total + first, m_buffer, chunk - first);
            newPos = chunk - first;
        }
        pthread_mutex_lock(&m_mutex);
        m_readPos = newPos;
        pthread_mutex_unlock(&m_mutex);
        total += chunk;
    }
    if (total > 0)
        pthread_cond_signal(&m_dataRead);
    return total;
}

int CircularBuffer::write(const void* src, unsigned len)
{
    const unsigned char* in = static_cast<const unsigned char*>(src);
    int total = 0;
    while (total < int(len) && m_running) {
        pthread_testcancel();
        int maxFill = getMaxFill();
        pthread_mutex_lock(&m_mutex);
        int chunk = int(len) - total;
        if (chunk > maxFill)
            chunk = maxFill;
        int writePos = m_writePos;
        // The limit counts the bytes held wherever they lie, also when they
        // wrap; capped at the capacity, it still keeps the writer one byte
        // short of the reader.
        int free = (maxFill > m_bufferSize ? m_bufferSize : maxFill) - usedLocked();
        pthread_mutex_unlock(&m_mutex);
        if (chunk >= free)
            break;
        int newPos = writePos + chunk;
        if (newPos < m_bufferSize) {
            memcpy(m_buffer + writePos, in + total, chunk);
        } else {
            int first = m_bufferSize - writePos;
            memcpy(m_buffer + writePos, in + total, first);
            memcpy(m_buffer, in + total + first, chunk - first);
            newPos = chunk - first;
        }
        pthread_mutex_lock(&m_mutex);
        m_writePos = newPos;
        pthread_mutex_unlock(&m_mutex);
        total += chunk;
    }
    if (total > 0)
        pthread_cond_signal(&m_dataWritten);
    return total;
}

// The block loops retry their transfer after every slice, signalled or not:
// a wake-up sent between a failed transfer and the wait would otherwise be
// lost, and with both sides waiting the buffer would stall for good.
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
        waitSlice(&m_dataWritten, "Timeout in CircularBuffer::waitForDataWritten");
    }
    return total;
}

int CircularBuffer::rc()
{
    unsigned char byte = 0;
    readBlock(&byte, 1);
    return byte;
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
        waitSlice(&m_dataRead, "Timeout in CircularBuffer::waitForDataRead");
    }
    return int(total);
}

// One timed wait of up to a second. True when signalled.
bool CircularBuffer::waitSlice(pthread_cond_t* cond, const char* timeoutLine)
{
    timeval now;
    int result;
    pthread_mutex_lock(&m_mutex);
    pthread_cleanup_push(unlockMutex, &m_mutex);
    gettimeofday(&now, nullptr);
    timespec deadline = {now.tv_sec + 1, long(now.tv_usec) * 1000};
    result = pthread_cond_timedwait(cond, &m_mutex, &deadline);
    pthread_cleanup_pop(1);
    if (result == ETIMEDOUT)
        printf("%s\n", timeoutLine);
    return result == 0;
}

void CircularBuffer::waitOn(pthread_cond_t* cond, const char* timeoutLine)
{
    while (m_running) {
        if (waitSlice(cond, timeoutLine))
            return;
    }
}

void CircularBuffer::waitForDataRead()
{
    waitOn(&m_dataRead, "Timeout in CircularBuffer::waitForDataRead");
}

void CircularBuffer::waitForDataWritten()
{
    waitOn(&m_dataWritten, "Timeout in CircularBuffer::waitForDataWritten");
}

// The fill is tested under the same lock as the wait, so a write that lands
// in between cannot slip by unseen. A stopped player ends the wait too (the
// signal handler's releaseLocks wakes it).
void CircularBuffer::waitForDataWritten(float fraction)
{
    long double wanted = (long double)m_bufferSize * fraction;
    pthread_testcancel();
    pthread_mutex_lock(&m_mutex);
    pthread_cleanup_push(unlockMutex, &m_mutex);
    while ((long double)usedLocked() < wanted && m_running)
        pthread_cond_wait(&m_dataWritten, &m_mutex);
    pthread_cleanup_pop(1);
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

void CircularBuffer::guarantee(int n)
{
    while (getDataInBuffer() < n && m_running)
        waitSlice(&m_dataWritten, "Timeout in CircularBuffer::waitForDataWritten");
}
