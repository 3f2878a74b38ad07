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
#define ZELT_ERROR_REFUSAL(name, value, text) case value:
        ZELT_ERROR_TABLE(ZELT_ERROR_REFUSAL)
#undef ZELT_ERROR_REFUSAL
        return verdict == VRIP_SUCCESS ? ZELT_E_AUTH_DENIED : verdict;
    }
    return ZELT_E_AUTH_DENIED;
}
