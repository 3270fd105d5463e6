// Multicast group sockets and datagram reads.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "PlayerState.h"

bool joinMulticastGroup(int32_t* socket, const char* group, uint16_t port, ip_mreq* membership);
void setReceiveBufferSize(int32_t socket, int32_t size);
void leaveMulticastGroup(int32_t* socket, ip_mreq* membership);
bool getRTPPacket(int32_t socket, RtpPacket* packet);
