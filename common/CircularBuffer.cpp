#include "CircularBuffer.h"

CircularBuffer::CircularBuffer(int size) : m_buffer(new unsigned char[size]), m_bufferSize(size), m_maxFill(size), m_mutex(), m_dataWritten(), m_dataRead(), m_readPos(0), m_writePos(0) {}
CircularBuffer::~CircularBuffer() { delete[] m_buffer; }
void CircularBuffer::releaseLocks() {}
int CircularBuffer::getBufferSize() { return m_bufferSize; }
int CircularBuffer::getDataInBuffer() { return 0; }
int CircularBuffer::read(void*, unsigned) { return 0; }
unsigned CircularBuffer::readBlock(void*, unsigned) { return 0; }
int CircularBuffer::rc() { return 0; }
int CircularBuffer::write(const void*, unsigned) { return 0; }
int CircularBuffer::writeBlock(const void*, unsigned) { return 0; }
void CircularBuffer::waitForDataRead() {}
void CircularBuffer::waitForDataWritten() {}
void CircularBuffer::waitForDataWritten(float) {}
void CircularBuffer::setMaxFill(int n) { m_maxFill = n; }
int CircularBuffer::getMaxFill() { return m_maxFill; }
void CircularBuffer::guarantee(int) {}
int CircularBuffer::usedLocked() { return 0; }
void CircularBuffer::waitOn(pthread_cond_t*, const char*) {}
