// One client of the encoder simulator: reads its request, answers it as the
// options say and, on success, streams the program stream to it.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "Options.h"
#include "LoopedStream.h"

struct ServerContext {
    const SimOptions* options;
    const ProgramStream* stream;
    const std::atomic<bool>* stop;
};

// Serves the connection until it is done, the client leaves or stop is set.
// The caller closes fd.
void serveConnection(const ServerContext& context, int fd, const sockaddr_in& peer);
