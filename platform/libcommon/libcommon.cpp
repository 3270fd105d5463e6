#include "libcommon.h"

std::atomic<int> m_running{0};
void setRunning(int running) { m_running = running; }
int isRunning() { return m_running; }
void initBarrier() {}
void barrier(int) {}
void status(int, std::string, const char*) {}
void status(int, std::string, int) {}
void semaphoreIncrease(int) {}
void set_led(int, int, int) {}
int64_t gettimeusec() { return 0; }
void logmsg(int, const char*, ...) {}
int writeFD(int, const char*, int) { return 0; }
std::string base64encode(const unsigned char*, int) { return ""; }
bool getParamString(int, const char*, char*, int) { return false; }
Param::Param(const char*) : m_text() {}
int Param::toInt() const { return 0; }
ParamWrapper::ParamWrapper(param_file_id file, bool) : m_file(file) {}
Param ParamWrapper::operator[](const char*) const { return Param(""); }
BitReader::BitReader(const unsigned char* data, size_t length) : m_data(data), m_bitLength(length * 8), m_bitPos(0) {}
unsigned BitReader::getBits(unsigned) { return 0; }
void BitReader::skipBits(unsigned) {}
const char* const audioSourceTypeString[] = {"None", "MPEG audio"};
