// Multicast tests run inside a network namespace of their own: only loopback,
// up, with the multicast range routed over it. Nothing leaves the machine.
#pragma once

#include <string>

// Moves the calling process (and every child it starts afterwards) into a
// fresh private network namespace. False, with the reason, when that fails.
bool enterPrivateNetwork(std::string* reason);
// For a test's SetUp: enters the namespace, or skips the test when there is
// none, and fails it when the test streams were not made.
void enterPrivateNetworkWithMedia();

// Whether the namespace's loopback has a membership of the group (dotted
// address), as listed in /proc/net/igmp.
bool groupJoined(const std::string& group);
// Polls groupJoined until it equals wanted, up to timeoutMs.
bool waitGroupJoined(const std::string& group, bool wanted, int timeoutMs);

// A UDP socket that sends to multicast groups with TTL 0; -1 on failure.
int openMulticastSender();
// Sends bytes to group:port; true when the whole datagram went out.
bool sendDatagram(int socketFd, const std::string& group, int port, const std::string& bytes);
