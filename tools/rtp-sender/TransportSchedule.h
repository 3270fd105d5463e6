// A transport stream as its mux scheduled it, for RTP (RFC 2250 section 2):
// whole 188-byte packets, seven to a datagram, each datagram at the time the
// PCR gives its first packet; rtp-sender's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RtpSchedule.h"

enum { TS_PACKETS_PER_DATAGRAM = 7 };

// Whether the file starts as a transport stream: the sync byte at the start
// of its first packets.
bool isTransportStreamFile(const std::vector<uint8_t>& file);

// The datagrams of the stream, in sending order: a datagram's time (and RTP
// timestamp, a transmission clock) is its first packet's, interpolated
// between the PCRs around it. False (error set) when the file holds no PCR.
bool buildTransportSchedule(const std::vector<uint8_t>& file, Schedule* schedule, std::string* error);
