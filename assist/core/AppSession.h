// AppSession: the REST client's view of the user's session, one plain record handed to
// every request of the client (RestClient.h). Texts are UTF-8. The token, language and time
// zone travel as headers, the rest as the registration body; the two TLS fields are the
// kit handle's own settings, so the client trusts exactly the servers the kit trusts.
#pragma once

#include <cstdint>
#include <string>

struct AppSession {
    std::string token;      // header "x-us-token"
    int32_t language = 0;   // 0 "en", 1 "zh-cn", 2 "zh-tw"; other values send no header
    int64_t time_zone = 0;  // whole hours west of UTC (UTC+8 is -8)
    int32_t os_type = 0;    // 0 linux, 1 windows, 2 macos, 3 ios, 4 android
    std::string os_detail;
    std::string app_version;
    std::string app_id;
    std::string app_key;
    std::string device_uuid;
    int32_t compatibility = 3;
    int32_t is_force = 0;
    int32_t tls_verify = 1;   // 0 accepts any server certificate
    std::string tls_ca_file;  // empty: the system's certificate authorities
};
