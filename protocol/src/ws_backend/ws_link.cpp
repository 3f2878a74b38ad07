/*
 * Bit rate changes go through the function pointer the client installed, which must be set before
 * link_set_bitrate is called.
 */
#include "ws_backend/ws_link.h"

#include "zsys/ostime.h"

int32_t link_set_bitrate(ws_link* link, int32_t bits_per_second) {
    return link->set_bitrate(link, bits_per_second);
}

void link_wake(ws_link* link) {
    std::lock_guard<std::mutex> guard(link->wait_lock);
    link->wait_cond.notify_all();
}

uint32_t link_now_ms(ws_link* link) {
    return TimeNowJiffies(&link->clock_base);
}
