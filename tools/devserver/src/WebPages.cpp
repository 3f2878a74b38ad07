/*
 * Answers requests for the pages from text compiled into the program, matching each path exactly
 * against a fixed table. One script is built per instance instead, because it carries a port known
 * only at run time.
 */
#include "WebPages.h"

namespace devserver {

extern const char kPage_login_html[];
extern const char kPage_main_html[];
extern const char kPage_app_js[];
extern const char kPage_app_css[];

namespace {

const std::string kPagesRoot = "/app/";
const char kHtml[] = "text/html; charset=utf-8";
const char kScript[] = "text/javascript; charset=utf-8";

struct PageFile {
    const char* path;
    const char* contentType;
    const char* content;
};

const PageFile kPageFiles[] = {
    {"/app/login", kHtml, kPage_login_html},
    {"/app/main", kHtml, kPage_main_html},
    {"/app/app.js", kScript, kPage_app_js},
    {"/app/app.css", "text/css; charset=utf-8", kPage_app_css},
};

HttpResponse TextAnswer(int status, const std::string& body, const char* contentType) {
    HttpResponse answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = contentType;
    return answer;
}

}  // namespace

WebPages::WebPages(int localApiPort)
    : localApiScript_("var NORIX_LOCAL_API = \"https://127.0.0.1:" + std::to_string(localApiPort) +
                      "/norix/local/v1/\";\n") {}

// The prefix includes the final slash: "/app/x" matches, "/app" and "/apple" do not.
bool WebPages::Owns(const std::string& path) {
    return path.compare(0, kPagesRoot.size(), kPagesRoot) == 0;
}

HttpResponse WebPages::Handle(const HttpRequest& request) const {
    // HEAD gets the same answer object as GET, body included.
    if (request.method != "GET" && request.method != "HEAD") {
        return TextAnswer(405, "method not allowed\n", "text/plain");
    }
    if (request.path == "/app/local-api.js") return TextAnswer(200, localApiScript_, kScript);
    for (const PageFile& file : kPageFiles) {
        if (request.path == file.path) return TextAnswer(200, file.content, file.contentType);
    }
    return TextAnswer(404, "not found\n", "text/plain");
}

}  // namespace devserver
