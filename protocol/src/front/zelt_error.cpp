/*
 * Turns error codes into names and texts and classifies them. Three of the lookups expand
 * ZELT_ERROR_TABLE into switch cases, so an entry added there reaches all three, and two entries
 * with one value fail to compile as duplicate cases.
 */
#include "zelt/zelt_error.h"

const char* zelt_error_name(int32_t code) {
    switch (code) {
#define ZELT_ERROR_NAME(name, value, text) \
    case value:                            \
        return #name;
        ZELT_ERROR_TABLE(ZELT_ERROR_NAME)
#undef ZELT_ERROR_NAME
    }
    return "ZELT_E_UNKNOWN";
}

const char* zelt_strerror(int32_t code) {
    switch (code) {
#define ZELT_ERROR_TEXT(name, value, text) \
    case value:                            \
        return text;
        ZELT_ERROR_TABLE(ZELT_ERROR_TEXT)
#undef ZELT_ERROR_TEXT
    }
    return "unknown error";
}

int32_t zelt_auth_refusal(int32_t verdict) {
    switch (verdict) {
// The labels stack up on the single return below: a code from the table passes through, but
// success must not read as a refusal and becomes ZELT_E_AUTH_DENIED.
#define ZELT_ERROR_REFUSAL(name, value, text) case value:
        ZELT_ERROR_TABLE(ZELT_ERROR_REFUSAL)
#undef ZELT_ERROR_REFUSAL
        return verdict == VRIP_SUCCESS ? ZELT_E_AUTH_DENIED : verdict;
    }
    return ZELT_E_AUTH_DENIED;
}

// This list is kept by hand, apart from the table: a new code counts as not final until it is
// added here.
bool zelt_error_is_final(int32_t code) {
    switch (code) {
        case ZELT_E_BAD_ARG:
        case ZELT_E_SOCKET:
        case ZELT_E_STALE_ACK:
        case ZELT_E_HANDSHAKE:
        case ZELT_E_UNASSIGNED_FINAL:
        case ZELT_E_TIMEOUT:
            return true;
        default:
            return false;
    }
}
