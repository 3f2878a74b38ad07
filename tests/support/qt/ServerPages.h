// The development server's pages driven in a browser as a user would: sign in and let the
// page activate the program, make tasks with its buttons, and the page's own calls of the
// local API.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <string>

#include "PageDriver.h"

namespace nrx::test {

// Opens the login page of `baseUrl`, signs in and waits for the main page holding an active
// key. An empty text when it got there; otherwise the page's status line.
std::string SignInThroughPage(PageDriver& browser, const std::string& baseUrl,
                              const QString& account = "demo", const QString& password = "demo");
// The main page's call of the local API with its active key; the parsed reply, or
// {"error": -1, "message"} when the call failed.
QJsonValue PageLocalCall(PageDriver& browser, const QString& method, const QString& route,
                         const QJsonObject& body = {}, const QJsonObject& query = {});

// The finished task whose `member` ("taskId", "tgPath", ...) is `value`, from the page's
// finished-task list once it is there; empty when none has finished within ten minutes.
QJsonObject WaitForFinishedTask(PageDriver& browser, const QString& member, const QString& value);
// Clicks a button of the main page that makes a task ("create-package", "create-download") and
// returns the task id the page reports; empty when it reports a failure.
QString CreateTaskByButton(PageDriver& browser, const QString& button);

// Hands `folder` to the main page as the program's drop does, titles the package and makes it
// with the page's button; the finished upload task, or empty when it failed or did not finish.
QJsonObject UploadFolderThroughPage(PageDriver& browser, const QString& folder,
                                    const QString& title);
// Downloads the package with the main page's button; the finished download task, or empty.
QJsonObject DownloadPackageThroughPage(PageDriver& browser, const QString& packageId);

}  // namespace nrx::test
