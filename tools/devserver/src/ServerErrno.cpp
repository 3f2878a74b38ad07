/*
 * Expands the errno table into one switch for statuses and one for texts, so a new row reaches
 * both. Two rows with the same value would not compile, because case labels must differ.
 */
#include "ServerErrno.h"

namespace devserver {

int ServerErrnoHttpStatus(int code) {
    switch (code) {
#define DEVSERVER_ERRNO_STATUS(name, value, status, text) \
    case value:                                           \
        return status;
        DEVSERVER_ERRNO_TABLE(DEVSERVER_ERRNO_STATUS)
#undef DEVSERVER_ERRNO_STATUS
    }
    return 500;
}

const char* ServerErrnoText(int code) {
    switch (code) {
#define DEVSERVER_ERRNO_TEXT(name, value, status, text) \
    case value:                                         \
        return text;
        DEVSERVER_ERRNO_TABLE(DEVSERVER_ERRNO_TEXT)
#undef DEVSERVER_ERRNO_TEXT
    }
    return "unknown error";
}

}  // namespace devserver
