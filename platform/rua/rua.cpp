#include "rua.h"

RUA_HANDLE RUA_OpenDevice(int, int) { return nullptr; }
int RUA_ReleaseDevice(RUA_HANDLE) { return 0; }
int RUA_DECODER_SET_PROPERTY(RUA_HANDLE, uint32_t, uint32_t, uint32_t, void*) { return 0; }
int RUA_DECODER_GET_PROPERTY(RUA_HANDLE, uint32_t, uint32_t, uint32_t, void*) { return 0; }
int RUA_KERNEL_GET_PROPERTY(RUA_HANDLE, RUA_KernelRequest*) { return -1; }
int RUA_DECODER_STREAMSTOP(RUA_HANDLE, uint32_t) { return 0; }
int RUA_DECODER_STREAMPLAY(RUA_HANDLE, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int RUA_DECODER_ACQUIRE_DMABUFFER(RUA_HANDLE, uint8_t*) { return 0; }
int RUA_DECODER_FEEDME_ASYNC(RUA_HANDLE, uint32_t, uint32_t, FeedDescriptor*) { return 1; }
int RUA_DECODER_WAIT(RUA_HANDLE, uint32_t, uint32_t*) { return 0; }
int RUA_DECODER_RELEASE_DMABUFFER(RUA_HANDLE, uint8_t*) { return 0; }
#include "rua_standin.h"

std::vector<RuaCall> ruaTrace() { return {}; }
void ruaClearTrace() {}
