#include "MulticastGroups.h"

bool joinMulticastGroup(int32_t*, const char*, uint16_t, ip_mreq*) { return false; }
void setReceiveBufferSize(int32_t, int32_t) {}
void leaveMulticastGroup(int32_t*, ip_mreq*) {}
bool getRTPPacket(int32_t, RtpPacket*) { return false; }
