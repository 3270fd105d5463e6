// Bounded byte ring between one producer and one consumer thread.
// Every blocking loop ends when the support library's running flag drops.
// A writer's bytes reach a sleeping reader when the writer hands them over
// (handOver, once per batch); a reader wakes a sleeping writer once the room
// it waits for is free. Either side sleeps only on what it needs.
#pragma once

#include <pthread.h>

class CircularBuffer {
public:
    explicit CircularBuffer(int size);
    ~CircularBuffer();

    void releaseLocks();
    int getBufferSize();
    int getDataInBuffer();

    // Takes len bytes if more than len are held (else nothing); never waits.
    int read(void* dst, unsigned len);
    unsigned readBlock(void* dst, unsigned len);
    int writeBlock(const void* src, unsigned len);
    int writeBlock(const void* head, unsigned headLen, const void* body, unsigned bodyLen);
    void handOver();
    // Whether the writer had to wait for room since the last call; the writer's thread only.
    bool takeWriterWaited();

    void setMaxFill(int n);

private:
    // Each position is written by its own side only and read by both, through
    // sequentially consistent atomics (loadShared, storeShared).
    unsigned char* m_buffer;
    int m_bufferSize;
    int m_maxFill;  // atomic: another thread may set it at any time
    pthread_mutex_t m_mutex;
    pthread_cond_t m_dataWritten;
    pthread_cond_t m_dataRead;
    int m_readPos;
    int m_writePos;
    int m_readerWants;  // bytes held that a sleeping reader waits for; 0: not sleeping
    int m_writerWants;  // free bytes that a sleeping writer waits for; 0: not sleeping
    bool m_writerWaited = false;

    int write(const void* src, unsigned len);
    int getMaxFill();
    int usedNow();
    int fillLimit();
    int freeNow();
    void wake(pthread_cond_t* cond, int* wants, bool forFree);
    void waitSlice(pthread_cond_t* cond, int* wants, int wanted, bool forFree, const char* timeoutLine);
    int copyIn(int at, const unsigned char* in, int chunk);
    int roomFor(int bytes);
};
