// Stand-in decoder's trace of every library call, kept for tests in the same
// process; any caller thread, under its own mutex.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "RuaModel.h"
#include "rua_standin.h"

namespace {

// One call, copied into a reusable slot. The operation name is kept as a pointer only, so its
// string must stay valid while the entry can be read.
struct TraceEntry {
    const char* operation;
    uint32_t set;
    uint32_t id;
    uint32_t size;
    int result;
    uint32_t valueBytes;
    uint8_t value[RUA_TRACE_VALUE_BYTES];
};

pthread_mutex_t traceMutex = PTHREAD_MUTEX_INITIALIZER;
TraceEntry traceRing[RUA_TRACE_CALLS];
// Not wrapped at the ring's size: its remainder by RUA_TRACE_CALLS picks the slot.
uint64_t traceWritten;  // calls recorded since the last clear

}  // namespace

void ruaTraceCall(const char* operation, uint32_t set, uint32_t id, uint32_t size, const void* value,
                  uint32_t valueBytes, int result)
{
    pthread_mutex_lock(&traceMutex);
    TraceEntry& entry = traceRing[traceWritten % RUA_TRACE_CALLS];
    entry.operation = operation;
    entry.set = set;
    entry.id = id;
    entry.size = size;
    entry.result = result;
    // A null value stores no bytes, whatever valueBytes says; a longer one is cut to the slot.
    entry.valueBytes = value ? std::min<uint32_t>(valueBytes, RUA_TRACE_VALUE_BYTES) : 0;
    if (entry.valueBytes)
        memcpy(entry.value, value, entry.valueBytes);
    traceWritten++;
    pthread_mutex_unlock(&traceMutex);
}

std::vector<RuaCall> ruaTrace()
{
    pthread_mutex_lock(&traceMutex);
    // Oldest call still held: with a ring of 4 and 10 calls written, first is 6, and calls 6 to 9
    // sit in slots 2, 3, 0, 1.
    uint64_t first = traceWritten > RUA_TRACE_CALLS ? traceWritten - RUA_TRACE_CALLS : 0;
    std::vector<RuaCall> calls;
    calls.reserve(traceWritten - first);
    for (uint64_t i = first; i < traceWritten; ++i) {
        const TraceEntry& entry = traceRing[i % RUA_TRACE_CALLS];
        RuaCall call;
        call.operation = entry.operation;
        call.set = entry.set;
        call.id = entry.id;
        call.size = entry.size;
        // Bytes past valueBytes may be left from an earlier call in this slot.
        call.value.assign(entry.value, entry.value + entry.valueBytes);
        call.result = entry.result;
        calls.push_back(std::move(call));
    }
    pthread_mutex_unlock(&traceMutex);
    return calls;
}

void ruaClearTrace()
{
    pthread_mutex_lock(&traceMutex);
    // Old entries stay in the ring but are unreachable, since ruaTrace reads only below this
    // count.
    traceWritten = 0;
    pthread_mutex_unlock(&traceMutex);
}
