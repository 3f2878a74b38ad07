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
