// Paths and names with a zero character, and bodies of another shape than a route takes, sent
// by the page through real HTTPS to a core on the fake kit with the gate portal: each route
// refuses them with its own code, and nothing on the disk or in the session changes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <thread>

#include "ActiveCoreFixture.h"

namespace {

using nrx::fakekit::FakeKit;

// A QChar, because a QString keeps its own length and so carries the zero in its middle; in a
// plain C string the text would end there.
const QChar kZero(0);

std::string Json(const QJsonValue& value) {
    const QJsonDocument document =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

// Percent-encoding carries the zero and the slashes through the URL: "1", zero, "/../x" becomes
// "1%00%2F..%2Fx".
std::string Query(const char* name, const QString& value) {
    return std::string(name) + "=" + QUrl::toPercentEncoding(value).toStdString();
}

class PagePathsTest : public ActiveCoreFixture {
protected:
    PagePathsTest() : ActiveCoreFixture(/*withPortal=*/true) {}

    void SetUp() override {
        // The base fixture comes first, since the wait below already needs the running server and
        // its key.
        ActiveCoreFixture::SetUp();
        home_ = QDir::homePath();
        notes_ = home_ + "/notes.txt";
        QFile file(notes_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's notes\n");
        // Closed here so that the 17 bytes are in the file before a test records its size and
        // time.
        file.close();
        // The gate controller builds the user's gate engine on its own thread.
        for (int i = 0; i < 2000 && Served("GET", "/norix/local/v1/tg-list").find("\"error\":0") ==
                                        std::string::npos;
             ++i) {
            // The wait is bounded: at most 2000 tries with 5 ms between them, about 10 s plus the
            // calls themselves.
            QThread::msleep(5);
        }
    }

    // One call through HTTPS on a thread of its own while this thread serves the events that
    // the core and the gate controller post to it.
    std::string Served(const std::string& method, const std::string& pathAndQuery,
                       const std::string& body = std::string()) {
        // Read before the thread starts, so the calling thread needs only the number and not the
        // server object.
        const int port = RunningHttpd().Port();
        std::atomic<bool> done{false};
        nrx::test::HttpsAnswer answer;
        std::thread caller([&] {
            answer = nrx::test::CallHttps(nrx::test::LocalApiRequest(port, activeKey_.toStdString(),
                                                                     method, pathAndQuery, body));
            // Set last, once the answer is complete. Set earlier, it would end the event loop
            // below while the call may still wait for an event served there, and the join would
            // then hang.
            done = true;
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Joined before `answer` is read, so the two threads never use it at once; a std::thread
        // still joinable at its destruction would also end the program.
        caller.join();
        // An EXPECT, as gtest's ASSERT macros return without a value and don't compile in a
        // function that returns a string.
        EXPECT_EQ(answer.curlCode, 0);
        return answer.body;
    }

    // Everything in the home folder, hidden entries too, with its size.
    QStringList HomeEntries() const {
        QStringList entries;
        QDirIterator it(home_,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            // One text for each entry, such as ".../notes.txt 17". Comparing two lists shows
            // entries added, removed, renamed or resized, but not a rewrite of the same length;
            // the tests check the notes' content and time for that.
            entries.append(it.filePath() + " " + QString::number(it.fileInfo().size()));
        }
        // QDirIterator promises no order, so unsorted lists could differ with nothing changed.
        entries.sort();
        return entries;
    }

    QString home_;
    QString notes_;
};

TEST_F(PagePathsTest, EveryRouteRefusesAZeroInAPathOrNameAndTouchesNothing) {
    // Cut at the zero, as a C string would be, this is the path of the existing notes file. A
    // route that let it through could therefore reach a real file.
    const QString hidden = notes_ + kZero + "/x";
    // Cut at the zero, this names the home folder itself.
    const QString folder = home_ + kZero + "/x";
    const QJsonObject gate{{"tgPath", hidden}, {"ownerID", "u42"}};
    struct Case {
        const char* route;
        std::string method;
        std::string pathAndQuery;
        std::string body;
        std::string reply;
    };
    const std::string api = "/norix/local/v1/";
    // The replies are compared as whole texts, members in the sorted order QJsonObject writes. The
    // file count lists the good home folder before the bad one and still expects the number 0: one
    // bad path refuses the whole request. The bit-rate task would read as "1" if cut at the zero.
    const Case cases[] = {
        {"new gate", "POST", api + "tg", Json(gate), R"({"error":150})"},
        {"new gate's name", "POST", api + "tg",
         Json(QJsonObject{
             {"tgPath", home_ + "/g"}, {"tgName", "a" + QString(kZero) + "b"}, {"ownerID", "u42"}}),
         R"({"error":150})"},
        {"gate update", "PUT", api + "tg", Json(gate), R"({"error":150})"},
        {"gate read", "GET", api + "tg?" + Query("tgPath", hidden), "", R"({"error":150})"},
        {"gate deletion", "POST", api + "delete-tg", Json(gate), R"({"error":150})"},
        {"gate move", "POST", api + "move-tg",
         Json(QJsonObject{{"tgPath", hidden}, {"operation", "0"}}), R"({"error":150})"},
        {"gate index", "POST", api + "set-tg-index",
         Json(QJsonObject{{"tgPath", hidden}, {"index", 0}}), R"({"error":150})"},
        {"gate start", "POST", api + "start-tg", Json(gate), R"({"error":150})"},
        {"gate stop", "POST", api + "stop-tg", Json(gate), R"({"error":150})"},
        {"file count", "POST", api + "file-number",
         Json(QJsonObject{{"folders", QJsonArray{home_, folder}}}), R"({"error":2,"number":0})"},
        {"dropped name", "PUT", api + "drag-files",
         Json(QJsonArray{QJsonObject{{"fileName", "notes.txt" + QString(kZero) + "x"},
                                     {"lastModifiedTime", 0}}}),
         R"({"draggedFiles":[],"draggedFolders":[],"error":2})"},
        {"package file", "POST", api + "package",
         Json(QJsonObject{{"fileNames", QJsonArray{hidden}}}), R"({"error":11,"pkgId":""})"},
        {"package folder", "POST", api + "package",
         Json(QJsonObject{{"folderNames", QJsonArray{folder}}}), R"({"error":11,"pkgId":""})"},
        {"download folder", "POST", api + "options", Json(QJsonObject{{"downloadDir", folder}}),
         R"({"error":2})"},
        {"bit-rate task", "GET",
         api + "taskbitrate-list?" + Query("taskId", "1" + QString(kZero) + "/../x"), "",
         R"({"error":3})"},
    };
    // The state to compare with is taken after the fixture's start-up and before the first case,
    // so only the cases can make a difference.
    const QString downloadDir = core_->GetDownloadDir();
    const QDateTime modified = QFileInfo(notes_).lastModified();
    const QStringList homeEntries = HomeEntries();
    // Cleared here so that the look-up of package calls at the end covers these cases alone.
    FakeKit::reset();
    for (const Case& c : cases) {
        // A failed case doesn't stop the loop; `route` tells which one it was.
        EXPECT_EQ(Served(c.method, c.pathAndQuery, c.body), c.reply) << c.route;
    }

    QFile notes(notes_);
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), "the user's notes\n");
    // The time shows a rewrite with the same text, which the content and size checks would miss.
    // Reading the file above doesn't alter it.
    EXPECT_EQ(QFileInfo(notes_).lastModified(), modified);
    EXPECT_EQ(HomeEntries(), homeEntries);
    // The case with the bad name gives a proper path, `home_` + "/g", so this also shows that no
    // gate was made from the half that was valid.
    EXPECT_EQ(Served("GET", api + "tg-list"), R"({"error":0,"tglist":[]})");
    EXPECT_EQ(core_->GetDownloadDir(), downloadDir);
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());
}

// A route that takes a JSON object (the dropped files: an array) refuses every other body with
// 2 before it calls the core or the gate portal; a body in which an object repeats a name is
// no JSON it reads.
TEST_F(PagePathsTest, EveryRouteTakingABodyRefusesAnotherShapeWithTwo) {
    const std::string api = "/norix/local/v1/";
    // Empty text, arrays, single values, broken text, an object with a character after it, and a
    // repeated name at the top and deeper down. QJsonDocument by itself accepts repeated names, so
    // the last two need a check beyond parsing.
    const std::vector<std::string> notAnObject = {"",
                                                  "[]",
                                                  "[1,2]",
                                                  "\"text\"",
                                                  "7",
                                                  "null",
                                                  "true",
                                                  "not json",
                                                  "{\"a\":",
                                                  "{}x",
                                                  R"({"title":"t","title":"t"})",
                                                  R"({"folders":[],"a":{"b":{},"b":{}}})"};
    // "[]" is not here because an empty array has the right shape. The last body repeats a name
    // with the same value: the repetition alone is refused.
    const std::vector<std::string> notAnArray = {"",
                                                 "{}",
                                                 "{\"fileName\":\"a\"}",
                                                 "\"text\"",
                                                 "null",
                                                 "not json",
                                                 R"([{"fileName":"/tmp/a","fileName":"/tmp/a"}])"};
    const struct {
        std::string method;
        std::string path;
        // A reference to one of the two lists above, which outlive the table. 17 routes with 12
        // bodies and one with 7 make 211 requests.
        const std::vector<std::string>& bodies;
    } routes[] = {
        {"POST", "package", notAnObject},      {"POST", "task", notAnObject},
        {"POST", "delete-files", notAnObject}, {"POST", "delete-tasks", notAnObject},
        {"POST", "move-task", notAnObject},    {"POST", "set-task-index", notAnObject},
        {"POST", "start-task", notAnObject},   {"POST", "stop-task", notAnObject},
        {"POST", "options", notAnObject},      {"POST", "file-number", notAnObject},
        {"POST", "tg", notAnObject},           {"PUT", "tg", notAnObject},
        {"POST", "delete-tg", notAnObject},    {"POST", "move-tg", notAnObject},
        {"POST", "set-tg-index", notAnObject}, {"POST", "start-tg", notAnObject},
        {"POST", "stop-tg", notAnObject},      {"PUT", "drag-files", notAnArray},
    };
    // Asked before the reset, so whatever this request calls in the kit can't count against the
    // refused ones.
    const std::string options = Served("GET", api + "options");
    // Everything but the trace log, which notes the requests.
    const auto stored = [this] { return HomeEntries().filter(QRegularExpression("^(?!.*/msg/)")); };
    // The filter keeps an entry only if "/msg/" is nowhere in it; the msg folder's own entry
    // stays, as no slash follows it.
    const QStringList homeEntries = stored();
    FakeKit::reset();
    for (const auto& route : routes) {
        for (const std::string& body : route.bodies) {
            const QJsonObject reply =
                QJsonDocument::fromJson(
                    QByteArray::fromStdString(Served(route.method, api + route.path, body)))
                    .object();
            // A reply that is no object, or has no numeric error, reads as -1 and fails. Only this
            // member is compared, since some routes add others to a refusal.
            EXPECT_EQ(reply.value("error").toInt(-1), 2)
                << route.method << " " << route.path << " " << body;
        }
    }

    // Checked before the two requests below, which may call the kit themselves.
    EXPECT_TRUE(FakeKit::calls().empty());
    EXPECT_EQ(stored(), homeEntries);
    EXPECT_EQ(Served("GET", api + "options"), options);
    EXPECT_EQ(Served("GET", api + "tg-list"), R"({"error":0,"tglist":[]})");
    EXPECT_EQ(core_->Authentication(activeKey_), 0) << "the session stays";
}

}  // namespace
