#include "DevServerFixture.h"

#include <algorithm>
#include <cctype>

#include "rest/PackageCreate.h"

namespace kittest {

using namespace Norix;

std::vector<std::string> Received::KitHeaders() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.rfind("x-us-", 0) == 0 || lower == "accept-language" || lower == "time-zone" ||
            lower == "content-type")
            out.push_back(lower + ":" + value);
    }
    return out;
}

DevServerTest::DevServerTest(nrx::test::DevServerConfig config) : server(std::move(config)) {
    hooks_ = NewSession();
}

std::unique_ptr<CHttpSession> DevServerTest::NewSession(const std::string& host) {
    std::unique_ptr<CHttpSession> session;
    if (server.BaseUrl().rfind("https", 0) == 0) {
        session = std::make_unique<CHttpsSessionConnect>(host, "127.0.0.1", server.RestPort());
        session->SetTlsCaFile(nrx::test::TestCaFile());
    } else {
        session = std::make_unique<CHttpSessionConnect>(host, "127.0.0.1", server.RestPort());
    }
    return session;
}

void DevServerTest::Activate(CHttpSession& session, const std::string& token) {
    NRXAppSession_t app;
    app.token = token;
    app.osType = 2;
    app.osDetail = "test";
    app.appVersion = "2.1.10";
    app.appId = "kit-test";
    app.appKey = "key";
    app.deviceUuid = "uuid";
    app.compatibility = 3;
    ASSERT_EQ(session.ActiveApp(app), 0);
    ASSERT_FALSE(session.GetCurrentUserSession().userId.empty());
}

void DevServerTest::AddFault(const std::string& method, const std::string& route, int count,
                             cJSON* fault) {
    JsonPtr owned(fault);
    AddText(fault, "method", method);
    // "route?name": only the route's calls that carry the query parameter name.
    const size_t mark = route.find('?');
    AddText(fault, "route", route.substr(0, mark));
    if (mark != std::string::npos) AddText(fault, "query", route.substr(mark + 1));
    AddNumber(fault, "count", count);
    std::string text, answer;
    PrintJson(fault, &text);
    ASSERT_EQ(hooks_->Post(server.BaseUrl() + "/_devserver/faults", text, &answer), 0);
    ASSERT_EQ(hooks_->ParseJson2Error(answer), 0) << answer;
}

void DevServerTest::FaultErrno(const std::string& method, const std::string& route, int count,
                               int errnoValue) {
    cJSON* fault = cJSON_CreateObject();
    AddNumber(fault, "errno", errnoValue);
    AddFault(method, route, count, fault);
}

void DevServerTest::FaultBody(const std::string& method, const std::string& route, int count,
                              const std::string& body) {
    cJSON* fault = cJSON_CreateObject();
    AddText(fault, "body", body);
    AddFault(method, route, count, fault);
}

void DevServerTest::FaultDelay(const std::string& method, const std::string& route, int count,
                               int delayMs) {
    cJSON* fault = cJSON_CreateObject();
    AddNumber(fault, "delay_ms", delayMs);
    AddFault(method, route, count, fault);
}

void DevServerTest::SetUploadState(const std::string& segmentId, int state) {
    JsonPtr body(cJSON_CreateObject());
    AddNumber(body.get(), "upload_state", state);
    std::string text, answer;
    PrintJson(body.get(), &text);
    ASSERT_EQ(hooks_->Post(server.BaseUrl() + "/_devserver/segments/" + segmentId + "/upload_state",
                           text, &answer),
              0);
    ASSERT_EQ(hooks_->ParseJson2Error(answer), 0) << answer;
}

std::vector<Received> DevServerTest::Requests() {
    std::string answer;
    EXPECT_EQ(hooks_->Get(server.BaseUrl() + "/_devserver/requests", &answer), 0);
    JsonPtr root = ParseJson(answer);
    std::vector<Received> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root.get()) {
        Received r;
        TakeText(item, "method", &r.method);
        TakeText(item, "path", &r.path);
        TakeText(item, "body", &r.body);
        r.clientPort = IntOf(Member(item, "client_port"));
        const cJSON* header = nullptr;
        cJSON_ArrayForEach(header, Member(item, "headers")) {
            if (cJSON_IsString(header)) r.headers.emplace_back(header->string, header->valuestring);
        }
        out.push_back(std::move(r));
    }
    seen_ = out.size();
    return out;
}

std::vector<Received> DevServerTest::Since() {
    const size_t before = seen_;
    std::vector<Received> all = Requests();
    return std::vector<Received>(all.begin() + std::min(before, all.size()), all.end());
}

Entities::Entities(int count) : files(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
        NRXFileEntity_t& f = files[static_cast<size_t>(i)];
        f.name = "file" + std::to_string(i);
        f.type = 1;
        f.mode = 420;
        f.size = 1000 + static_cast<uint64_t>(i);
        f.originSize = f.size;
        f.path = "/";
        f.absPath = "/src/" + f.name;
        list.push_back(&f);
    }
}

std::string DevServerTest::CreatePackage(CHttpSession& session, int count,
                                         const std::string& firstRemotePath) {
    Entities entities(count);
    if (count > 0) entities.files[0].remotePath = firstRemotePath;
    NRXPKGEntity_t pkg;
    pkg.projectId = "project-1";
    pkg.title = "test package";
    pkg.files = entities.list;
    pkg.fileCount = count;
    for (const NRXFileEntity_t& f : entities.files) pkg.totalSize += f.size;
    NRXPackageStat_t stat;
    EXPECT_EQ(CreatePackageInGroups(session, pkg, &stat), 0);
    return stat.packageId;
}

std::vector<std::string> DevServerTest::FileIdsOf(CHttpSession& session, const std::string& pkgId) {
    NRXFileList files;
    int total = 0;
    EXPECT_EQ(session.GetFileInfos(0, pkgId, 0, 0, &total, &files), 0);
    std::vector<std::string> ids;
    for (const NRXFile_t* f : files) ids.push_back(f->File_ID);
    DestroyFileList(files);
    return ids;
}

}  // namespace kittest
