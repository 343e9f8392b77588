#include "log/mac_protocol.h"

#include <cstdlib>

#include "log/log.h"

MacProtocolOps *mac_protocol_new()
{
    auto *state = static_cast<MacProtocolState *>(calloc(1, sizeof(MacProtocolState)));
    if (state == nullptr) {
        log_error("mac protocol malloc failed!");
        return nullptr;
    }
    auto *ops = static_cast<MacProtocolOps *>(calloc(1, sizeof(MacProtocolOps)));
    if (ops == nullptr) {
        log_error("mac protocol malloc failed!");
        free(state);
        return nullptr;
    }
    state->active = 0;
    ops->state = state;
    return ops;
}

void mac_protocol_free(MacProtocolOps *ops)
{
    if (ops == nullptr)
        return;
    free(ops->state);
    ops->state = nullptr;
    free(ops);
}
