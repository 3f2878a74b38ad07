// The "errno" values this server answers, with the HTTP status that goes with each.
// Clients ignore the status and report a refusal as 1000 + errno, so the values sit in
// 101..254 and follow the desktop's retry table: 101..119 and 130 stop a transfer for good,
// 120 is retried, 163 tells the client its session is gone so that it registers again.
#pragma once

// X(name, errno, http status, text)
#define DEVSERVER_ERRNO_TABLE(X)                                                   \
    X(SRV_OK, 0, 200, "ok")                                                        \
    X(SRV_E_BAD_REQUEST, 101, 400, "the request body or a parameter is malformed") \
    X(SRV_E_LOGIN, 102, 401, "account or password wrong")                          \
    X(SRV_E_NO_ROUTE, 104, 404, "no such route")                                   \
    X(SRV_E_PACKAGE_NOT_FOUND, 110, 404, "no such package")                        \
    X(SRV_E_PACKAGE_EXPIRED, 111, 410, "the package has expired")                  \
    X(SRV_E_FILE_NOT_FOUND, 112, 404, "no such file")                              \
    X(SRV_E_SEGMENT_NOT_FOUND, 113, 404, "no such segment of this file")           \
    X(SRV_E_USER_NOT_FOUND, 114, 404, "no such user")                              \
    X(SRV_E_STORAGE, 120, 500, "the server's storage failed")                      \
    X(SRV_E_FORBIDDEN, 130, 403, "the user may not do this with the package")      \
    X(SRV_E_SESSION, 163, 401, "the token is missing or not valid")

namespace devserver {

enum ServerErrno {
#define DEVSERVER_ERRNO_ENUM(name, code, status, text) name = code,
    DEVSERVER_ERRNO_TABLE(DEVSERVER_ERRNO_ENUM)
#undef DEVSERVER_ERRNO_ENUM
};

// The HTTP status for an errno of the table; 500 for any other value.
int ServerErrnoHttpStatus(int code);
// A short text for an errno of the table; "unknown error" for any other value.
const char* ServerErrnoText(int code);

}  // namespace devserver
