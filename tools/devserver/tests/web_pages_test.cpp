// The pages under "/app/" that the desktop shell loads: served as files, with the local API's
// port given on the command line; the REST API and the test hooks are unchanged beside them.
// The update document the shell's update check reads, with the answer a test hook chooses.
#include <gtest/gtest.h>

#include "ApiClient.h"
#include "DevServerProcess.h"

namespace devserver::test {
namespace {

// GoogleTest builds a new fixture for each test, so each gets its own server, and an answer chosen
// through a hook in one test does not reach another.
class WebPagesTest : public ::testing::Test {
protected:
    // Static because it is called while server_ is being initialized, before the fixture is
    // complete.
    static nrx::test::DevServerConfig Config() {
        nrx::test::DevServerConfig config;
        config.extraArgs = {"--local-api-port", "19887"};
        return config;
    }
    // Has to stay declared ahead of client_, which is initialized from its BaseUrl(). Members are
    // destroyed in reverse order, so the client also goes first.
    nrx::test::DevServerProcess server_{Config()};
    ApiClient client_{server_.BaseUrl(), std::string()};
};

TEST_F(WebPagesTest, LoginPageCarriesTheAcceptedTitleWhateverTheQuery) {
    for (const char* target : {"/app/login?uuid=0a1b2c", "/app/login"}) {
        ApiResult page = client_.Call("GET", target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_EQ(page.contentType, "text/html; charset=utf-8") << target;
        // The closing tag is left out on purpose of the match: the title has to begin this way but
        // may continue, whereas the main page's title is matched whole.
        EXPECT_NE(page.body.find("<title>quib-enterprise"), std::string::npos) << target;
    }
}

TEST_F(WebPagesTest, PagesAndTheirScript) {
    // One expected piece of text per row, which is why app.js appears three times. The port in the
    // local-api.js row has to agree with the one in Config(), so change both together.
    const struct {
        const char* path;
        const char* contentType;
        const char* holds;
    } files[] = {
        {"/app/main", "text/html; charset=utf-8", "<title>quib-enterprise</title>"},
        {"/app/app.js", "text/javascript; charset=utf-8", "function NorixDrage(kind, path)"},
        {"/app/app.js", "text/javascript; charset=utf-8", "function changeLang(code)"},
        {"/app/app.js", "text/javascript; charset=utf-8", "function navPage()"},
        {"/app/app.css", "text/css; charset=utf-8", "body"},
        {"/app/local-api.js", "text/javascript; charset=utf-8",
         "var NORIX_LOCAL_API = \"https://127.0.0.1:19887/norix/local/v1/\";"},
    };
    for (const auto& file : files) {
        ApiResult answer = client_.Call("GET", file.path);
        EXPECT_EQ(answer.status, 200) << file.path;
        EXPECT_EQ(answer.contentType, file.contentType) << file.path;
        // A substring is enough, so the pages can be edited freely as long as these pieces stay.
        EXPECT_NE(answer.body.find(file.holds), std::string::npos) << file.path;
    }
}

TEST_F(WebPagesTest, UnknownPathsAndOtherMethodsAreRefused) {
    // The bare folder gives neither a listing nor a default page, and a trailing slash is not
    // dropped to find the login page.
    EXPECT_EQ(client_.Call("GET", "/app/").status, 404);
    EXPECT_EQ(client_.Call("GET", "/app/login/").status, 404);
    // The expected 401 is the user route's own refusal, the same as the direct call at the end
    // gets, so the "/app/" prefix does not get round the token check.
    EXPECT_EQ(client_.Call("GET", "/app/../norix/api/v1/user").status, 401);
    // 405 and not 404, since the page exists and only the method is wrong.
    EXPECT_EQ(client_.Call("POST", "/app/login", "{}").status, 405);
    // Paths outside "/app/" keep their answers.
    EXPECT_EQ(client_.Call("GET", "/application").Errno(), client_.Call("GET", "/nothing").Errno());
    EXPECT_EQ(client_.Api("GET", "user").status, 401);
}

TEST_F(WebPagesTest, UpdateDocumentGivesTheChosenAnswer) {
    const std::string path = "/enterprise/release/3.0/version.json";
    ApiResult first = client_.Call("GET", path);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.contentType, "application/json");
    // Before any hook call the server gives the same document as the "same" answer in the table
    // below.
    EXPECT_EQ(first.body, R"({"mac":{"version":"3.0.0 Build 14","downloadUrl":""}})");
    // The order matters: "same" comes last, so it is the answer in force when the refused requests
    // are tried. The "broken" document is cut off inside a string, which is why documents are
    // compared as text and not as JSON.
    const struct {
        const char* answer;
        const char* document;
    } answers[] = {
        {"newer", R"({"mac":{"version":"3.0.1 Build 20","downloadUrl":)"
                  R"("https://127.0.0.1/enterprise/release/3.0/NorixAssist-3.0.1.dmg"}})"},
        {"broken", R"({"mac":{"version":"3.0.1 Bu)"},
        {"same", R"({"mac":{"version":"3.0.0 Build 14","downloadUrl":""}})"},
    };
    for (const auto& c : answers) {
        // For the first row this builds {"answer":"newer"}.
        const std::string body = std::string(R"({"answer":")") + c.answer + "\"}";
        // Fatal on refusal, because the document read next would still be that of the previous
        // row.
        ASSERT_EQ(client_.Call("POST", "/_devserver/release", body).Errno(), 0) << c.answer;
        EXPECT_EQ(client_.Call("GET", path).body, c.document) << c.answer;
    }
    // An unknown answer or a malformed request changes nothing.
    for (const char* body : {R"({"answer":"older"})", R"({"answer":1})", "[]"}) {
        EXPECT_NE(client_.Call("POST", "/_devserver/release", body).Errno(), 0) << body;
    }
    // Index 2 is the last answer accepted above, so a row added after it needs this index changed
    // too.
    EXPECT_EQ(client_.Call("GET", path).body, answers[2].document);
    EXPECT_EQ(client_.Call("POST", path, "{}").status, 405);
}

}  // namespace
}  // namespace devserver::test
