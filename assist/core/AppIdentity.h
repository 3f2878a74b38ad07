// The application's identifier and key, which prove the client to the transfer server.
// Both come from the build configuration (NRX_APP_ID, NRX_APP_KEY); never log them.
#pragma once

#include <QString>

// A braced GUID of 38 characters.
QString applicationId();
// 32 upper-case hexadecimal digits; the shell hands it to the core.
QString applicationKey();
