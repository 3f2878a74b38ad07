// The pages the desktop shell loads under "/app/": the sign-in page at "/app/login?uuid=..."
// (its title holds "quib-enterprise") and the small web application behind it, which drives
// the desktop client's local HTTPS API from the browser. The page files are compiled in from
// tools/devserver/pages.
#pragma once

#include <string>

#include "HttpServer.h"

namespace devserver {

class WebPages {
public:
    // `localApiPort`: where the pages reach the desktop client's local API on 127.0.0.1.
    explicit WebPages(int localApiPort);

    // True for paths the pages own ("/app/" and below).
    static bool Owns(const std::string& path);
    // GET of a page file; 404 for any other path under "/app/", 405 for other methods.
    HttpResponse Handle(const HttpRequest& request) const;

private:
    std::string localApiScript_;
};

}  // namespace devserver
