/*
 * Creates the raw-frame transport when the logger's slot is empty, starts it, and formats texts
 * for it. Both init functions start the transport through its own function pointers, and
 * maclog_printf fetches it from the same slot, so nothing is sent while that slot is empty.
 */
#include "log/maclog.h"

#include <cstdarg>
#include <cstdio>

#include "log/log.h"
#include "log/mac_protocol.h"

namespace {

// Creates the transport and puts it in the slot; null (logged) on failure.
MacProtocolOps *create_transport(const char *failure_text)
{
    MacProtocolOps *ops = mac_protocol_new();
    if (ops == nullptr) {
        log_error("mac protocol malloc failed!");
        log_error("%s", failure_text);
        return nullptr;
    }
    log_set_transport(ops);
    return ops;
}

}  // namespace

int maclog_init(uint16_t ethertype, const char *local_mac, const char *ifname,
                const char *server_mac)
{
    if (log_transport() != nullptr)
        return 0;
    MacProtocolOps *ops = create_transport("mac protocol create failed\n");
    if (ops == nullptr)
        return -1;
    return ops->init(ops, ethertype, local_mac, ifname, server_mac);
}

int maclog_init_broadcast(uint16_t ethertype, const char *local_mac, const char *ifname)
{
    if (log_transport() != nullptr)
        return 0;
    MacProtocolOps *ops = create_transport("mac protocol create failed");
    if (ops == nullptr)
        return -1;
    return ops->init_broadcast(ops, ethertype, local_mac, ifname);
}

void maclog_printf(const char *fmt, ...)
{
    MacProtocolOps *ops = log_transport();
    if (ops == nullptr || fmt == nullptr || fmt[0] == '\0')
        return;
    char text[LOG_BUF_SIZE];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needed, not the length it stored. For a
    // 5000-character text and a 4096-byte buffer, n is cut to 4095, so send gets only characters
    // that are really in text.
    if (n > LOG_BUF_SIZE - 1)
        n = LOG_BUF_SIZE - 1;
    // A lost frame is not reported, as for the logger's own lines.
    (void)ops->send(ops, text, n);
}
