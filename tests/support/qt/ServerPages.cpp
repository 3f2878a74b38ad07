/*
 * Drives the server's pages through a PageDriver, so the same steps work in either kind of
 * browser. Actions are short scripts that fill fields and click buttons, and the page's status
 * line tells how they ended. Uploads and downloads chain two steps: CreateTaskByButton yields a
 * task id, and WaitForFinishedTask polls the local API for it. The main page must be open with its
 * active key, so SignInThroughPage comes first.
 */
#include "ServerPages.h"

#include <QJsonArray>

namespace nrx::test {
namespace {

const char kSignIn[] = R"(
document.getElementById('account').value = arguments[0];
document.getElementById('password').value = arguments[1];
document.getElementById('sign-in').click();)";
const char kOnMainPage[] =
    "return location.pathname === '/app/main' && !!sessionStorage.getItem('norixActiveKey');";
// JSON arguments cannot carry undefined, so an empty object stands for "no body" or "no query".
// Failed calls also go to `done`, so the caller gets a reply instead of a time-out.
const char kLocalCall[] = R"(
const done = arguments[arguments.length - 1];
const body = Object.keys(arguments[2]).length ? arguments[2] : undefined;
const query = Object.keys(arguments[3]).length ? arguments[3] : undefined;
norixLocal(arguments[0], arguments[1], body, query)
  .then(done, (e) => done({error: -1, message: String(e)}));)";

}  // namespace

std::string SignInThroughPage(PageDriver& browser, const std::string& baseUrl,
                              const QString& account, const QString& password) {
    browser.Open(baseUrl + "/app/login");
    browser.Run(kSignIn, {account, password});
    if (browser.WaitUntil(kOnMainPage)) return {};
    const QString status =
        browser.Run("return document.getElementById('status').textContent;").toString();
    return "not signed in: " + status.toStdString();
}

QJsonValue PageLocalCall(PageDriver& browser, const QString& method, const QString& route,
                         const QJsonObject& body, const QJsonObject& query) {
    return browser.RunAsync(kLocalCall, {method, route, body, query});
}

QJsonObject WaitForFinishedTask(PageDriver& browser, const QString& member, const QString& value) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
        const QJsonValue reply =
            PageLocalCall(browser, "GET", "task-list", {}, QJsonObject{{"taskFinish", 1}});
        // An error reply has no "tasks" and reads as an empty list, so the poll simply goes on.
        // Members are compared as strings; a numeric one reads as empty text.
        for (const QJsonValue& task : reply["tasks"].toArray()) {
            if (task[member].toString() == value) return task.toObject();
        }
        browser.RunAsync("setTimeout(arguments[arguments.length - 1], 100);");
    }
    return {};
}

QString CreateTaskByButton(PageDriver& browser, const QString& button) {
    // The old status is cleared first, or the wait below would take it for this click's answer.
    browser.Run(
        "document.getElementById('status').textContent = '';"
        "document.getElementById(arguments[0]).click();",
        {button});
    browser.WaitUntil("return document.getElementById('status').textContent.length > 0;");
    const QString status =
        browser.Run("return document.getElementById('status').textContent;").toString();
    const QString prefix = "Created task ";
    // "Created task 17" gives "17"; other text, or none after the wait, gives an empty id.
    return status.startsWith(prefix) ? status.mid(prefix.size()) : QString();
}

QJsonObject UploadFolderThroughPage(PageDriver& browser, const QString& folder,
                                    const QString& title) {
    browser.Run(
        "NorixDrage('folder', arguments[0]);"
        "document.getElementById('title').value = arguments[1];",
        {folder, title});
    const QString taskId = CreateTaskByButton(browser, "create-package");
    // Without an id there is nothing to wait for, and polling would last the full ten minutes.
    return taskId.isEmpty() ? QJsonObject() : WaitForFinishedTask(browser, "taskId", taskId);
}

QJsonObject DownloadPackageThroughPage(PageDriver& browser, const QString& packageId) {
    browser.Run("document.getElementById('download-package').value = arguments[0];", {packageId});
    const QString taskId = CreateTaskByButton(browser, "create-download");
    return taskId.isEmpty() ? QJsonObject() : WaitForFinishedTask(browser, "taskId", taskId);
}

}  // namespace nrx::test
