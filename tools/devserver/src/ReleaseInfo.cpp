/*
 * Serves one fixed path with one of three canned documents, picked by the name held in answer_.
 * SetAnswer changes that name and Handle reads it, both under the mutex, so a switch can arrive
 * while a request is being answered.
 */
#include "ReleaseInfo.h"

namespace devserver {

namespace {

const char kDocumentPath[] = "/enterprise/release/3.0/version.json";

struct Answer {
    const char* name;
    const char* document;
};

const Answer kAnswers[] = {
    {"newer",
     R"({"mac":{"version":"3.0.1 Build 20",)"
     R"("downloadUrl":"https://127.0.0.1/enterprise/release/3.0/NorixAssist-3.0.1.dmg"}})"},
    {"same", R"({"mac":{"version":"3.0.0 Build 14","downloadUrl":""}})"},
    {"broken", R"({"mac":{"version":"3.0.1 Bu)"},
};

}  // namespace

bool ReleaseInfo::Owns(const std::string& path) {
    return path == kDocumentPath;
}

HttpResponse ReleaseInfo::Handle(const HttpRequest& request) const {
    HttpResponse answer;
    if (request.method != "GET" && request.method != "HEAD") {
        answer.status = 405;
        answer.body = "method not allowed\n";
        answer.contentType = "text/plain";
        return answer;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // One entry matches, because answer_ starts as "same" and SetAnswer stores only names from
    // this table.
    for (const Answer& known : kAnswers) {
        if (answer_ == known.name) answer.body = known.document;
    }
    return answer;
}

bool ReleaseInfo::SetAnswer(const std::string& answer) {
    for (const Answer& known : kAnswers) {
        // The table is constant, so names are compared before the lock is taken.
        if (answer != known.name) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = answer;
        return true;
    }
    return false;
}

}  // namespace devserver
