// Bounded byte ring between one producer and one consumer thread.
// Every blocking loop ends when the support library's running flag drops.
#pragma once

#include <pthread.h>

class CircularBuffer {
public:
    explicit CircularBuffer(int size);
    ~CircularBuffer();

    void releaseLocks();
    int getBufferSize();
    int getDataInBuffer();

    int read(void* dst, unsigned len);
    unsigned readBlock(void* dst, unsigned len);
    int rc();
    int write(const void* src, unsigned len);
    int writeBlock(const void* src, unsigned len);

    void waitForDataRead();
    void waitForDataWritten();
    void waitForDataWritten(float fraction);

    void setMaxFill(int n);
    int getMaxFill();
    void guarantee(int n);

    unsigned char* m_buffer;
    int m_bufferSize;
    int m_maxFill;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_dataWritten;
    pthread_cond_t m_dataRead;
    int m_readPos;
    int m_writePos;

private:
    int usedLocked();
    bool waitSlice(pthread_cond_t* cond, const char* timeoutLine);
    void waitOn(pthread_cond_t* cond, const char* timeoutLine);
};
