// The desktop client's update document, "/enterprise/release/3.0/version.json": the newest
// client release as the client's update check reads it. Tests choose its answer through the
// hook POST /_devserver/release {"answer": "newer" | "same" | "broken"}; it starts as "same".
//   newer   a release 3.0.1 with an https download address
//   same    the client's own release, 3.0.0
//   broken  a cut-off document that is not JSON
#pragma once

#include <mutex>
#include <string>

#include "HttpServer.h"

namespace devserver {

class ReleaseInfo {
public:
    static bool Owns(const std::string& path);
    // GET (or HEAD) of the document; 405 for other methods.
    HttpResponse Handle(const HttpRequest& request) const;
    // False, changing nothing, for an answer other than the three.
    bool SetAnswer(const std::string& answer);

private:
    mutable std::mutex mutex_;
    std::string answer_ = "same";
};

}  // namespace devserver
