// Inert decoder library for the fuzz targets: opens, takes every property
// and reads every one back as zeros, except the DMA pool, which is a real
// 1 MiB area below 4 GiB in 16 slots of 64 KiB. It has no thread, keeps no
// time and takes no feed; no fuzz target runs a feeder. Called on the
// thread of the fuzz target.
#include <sys/mman.h>

#include <cstring>

#include "rua.h"

struct RUA_Device {
    int m_unused;
};

namespace {

const uint32_t AREA_BYTES = 1 << 20;
const int32_t SLOT_BYTES = 1 << 16;

RUA_Device inertDevice;

uint32_t areaAddress()
{
    static void* area = mmap(nullptr, AREA_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                             -1, 0);
    return area == MAP_FAILED ? 0 : uint32_t(reinterpret_cast<uintptr_t>(area));
}

}  // namespace

RUA_HANDLE RUA_OpenDevice(int, int)
{
    return &inertDevice;
}

int RUA_ReleaseDevice(RUA_HANDLE)
{
    return 0;
}

int RUA_DECODER_SET_PROPERTY(RUA_HANDLE, uint32_t, uint32_t, uint32_t, void*)
{
    return 0;
}

int RUA_DECODER_GET_PROPERTY(RUA_HANDLE, uint32_t, uint32_t, uint32_t size, void* value)
{
    memset(value, 0, size);
    return 0;
}

int RUA_KERNEL_GET_PROPERTY(RUA_HANDLE, RUA_KernelRequest* request)
{
    memset(request->m_data, 0, size_t(request->m_size));
    if (request->m_id == RUA_KERNEL_DMA_AREA && request->m_size >= int32_t(sizeof(uint32_t))) {
        uint32_t address = areaAddress();
        memcpy(request->m_data, &address, sizeof address);
    } else if (request->m_id == RUA_KERNEL_DMA_LAYOUT && request->m_size >= int32_t(2 * sizeof(int32_t))) {
        int32_t layout[2] = {int32_t(AREA_BYTES), SLOT_BYTES};
        memcpy(request->m_data, layout, sizeof layout);
    }
    return 0;
}

int RUA_DECODER_STREAMSTOP(RUA_HANDLE, uint32_t)
{
    return 0;
}

int RUA_DECODER_STREAMPLAY(RUA_HANDLE, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return 0;
}

// The feeding calls refuse: nothing feeds the inert decoder.
int RUA_DECODER_ACQUIRE_DMABUFFER(RUA_HANDLE, uint8_t*)
{
    return -1;
}

int RUA_DECODER_FEEDME_ASYNC(RUA_HANDLE, uint32_t, uint32_t, FeedDescriptor*)
{
    return -1;
}

int RUA_DECODER_WAIT(RUA_HANDLE, uint32_t, uint32_t* eventMask)
{
    *eventMask = 0;
    return -1;
}

int RUA_DECODER_RELEASE_DMABUFFER(RUA_HANDLE, uint8_t*)
{
    return -1;
}
