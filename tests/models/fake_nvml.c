/* A stand-in for NVIDIA's management library, loaded by the hardware probe in
 * tests. FAKE_NVML_COUNT (default 1) devices; FAKE_NVML_CUDA the CUDA driver
 * version (default 12040); FAKE_NVML_V1_ONLY makes the version-2 call fail. */
#include <stdlib.h>
#include <string.h>

/* Both counters have external linkage, so a program that loads this library can look them up by
   name and compare initialisations with shutdowns. */
int fake_nvml_inits = 0;
int fake_nvml_shutdowns = 0;

typedef struct {
    unsigned long long total, free, used;
} nvmlMemory_t;

/* An empty variable counts as unset. Text that is not a number becomes 0 through atoi. */
static int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

int nvmlInit_v2(void) { ++fake_nvml_inits; return 0; }
int nvmlShutdown(void) { ++fake_nvml_shutdowns; return 0; }
int nvmlDeviceGetCount_v2(unsigned* count) { *count = (unsigned)env_int("FAKE_NVML_COUNT", 1); return 0; }
/* Only index 0 yields a handle, even when FAKE_NVML_COUNT is larger. The handle is the address of
   a static, so it stays valid after the return. */
int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
    static int dev;
    if (index != 0) return 2;
    *device = &dev;
    return 0;
}
int nvmlDeviceGetName(void* device, char* name, unsigned length) {
    (void)device;
    strncpy(name, "NVIDIA GeForce RTX 4070", length);
    return 0;
}
int nvmlDeviceGetMemoryInfo(void* device, nvmlMemory_t* memory) {
    (void)device;
    /* 12282 MiB plus 12345 bytes: not a whole number of MiB, so a caller's rounding shows.
       Dividing down by 1048576 gives 12282. */
    memory->total = 12282ULL * 1048576ULL + 12345ULL;
    memory->free = memory->used = 0;
    return 0;
}
int nvmlSystemGetDriverVersion(char* version, unsigned length) {
    strncpy(version, "550.54.14", length);
    return 0;
}
int nvmlSystemGetCudaDriverVersion_v2(int* version) {
    /* Being set is enough, even to an empty value or "0". */
    if (getenv("FAKE_NVML_V1_ONLY")) return 3;
    *version = env_int("FAKE_NVML_CUDA", 12040);
    return 0;
}
int nvmlSystemGetCudaDriverVersion(int* version) { *version = env_int("FAKE_NVML_CUDA", 12040); return 0; }
