/*
 * Keeps the registered resident-data readers in one process-wide object and sends each read to one
 * of them. ReadResidentData works on a copy of the set, so the readers run without the mutex held.
 */
#include "nodes/FileSystemHooks.h"

#include <mutex>

namespace {

struct HookState {
    std::mutex mutex;
    ResidentDataHooks hooks;
};

HookState& TheHooks()
{
    static HookState* state = new HookState();
    return *state;
}

}  // namespace

void SetResidentDataHooks(const ResidentDataHooks& hooks)
{
    HookState& state = TheHooks();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hooks = hooks;
}

ResidentDataHooks GetResidentDataHooks()
{
    HookState& state = TheHooks();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.hooks;
}

bool ReadResidentData(IFileNode* node, uint64_t recordSector, IStorageDevice* device, uint64_t* size,
                      uint8_t* buffer, uint32_t capacity)
{
    if (!device || !size || !buffer) return false;
    const ResidentDataHooks hooks = GetResidentDataHooks();
    uint64_t got = 0;
    bool ok = false;
    // A null or unrecognised node goes to the reader by sector; a failed read of a recognised node
    // is not retried there.
    if (node && hooks.isNTFSFileNode && hooks.isNTFSFileNode(node)) {
        ok = hooks.readResidentNTFSData && hooks.readResidentNTFSData(node, device, &got, buffer, capacity);
    } else {
        ok = hooks.readResidentNTFSDataAt &&
             hooks.readResidentNTFSDataAt(recordSector, device, &got, buffer, capacity);
    }
    // *size is written only on success, but buffer may have changed even on false.
    if (!ok || got > capacity) return false;
    *size = got;
    return true;
}
