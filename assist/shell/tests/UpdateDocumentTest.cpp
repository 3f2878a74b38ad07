// Reading the update document against the program's version: which release is newer, and
// documents that are broken or hostile (wrong types, huge numbers, missing members, other
// download schemes) say nothing newer and offer nothing to open.
#include <gtest/gtest.h>

#include "shell/UpdateDocument.h"

namespace {

// Both tests call the update document functions directly, with no network, window or worker. In
// the first, a table row supplies a body and the program's own version, EvaluateUpdateDocument
// turns them into a verdict, and the loop compares its four fields with the row. The second checks
// the address from which the document is fetched, which depends on the process's environment.
const char kOwn[] = "3.0.0 Build 14";

// The last four members are the expected verdict. They are independent of each other: "two parts"
// is unreadable yet still reports version "3.1", and a newer release can come with an empty
// address.
struct Case {
    const char* name;
    QByteArray body;
    const char* own;
    bool readable;
    bool newer;
    const char* version;
    const char* downloadUrl;
};

// Both arguments go into the JSON as they are, so a string must bring its own quotes. That lets a
// row give a wrong type: Mac("3.1") makes the version a number, and a url of "7" makes the address
// one.
QByteArray Mac(const char* version, const char* url = "\"https://dl.test/c.dmg\"") {
    return QByteArray("{\"mac\":{\"version\":") + version + ",\"downloadUrl\":" + url + "}}";
}

TEST(UpdateDocumentTest, VersionsAndAddresses) {
    // Version parts compare as numbers: 3.0.10 is newer than 3.0.9, though as text "10" sorts
    // before "9". The zero byte row gives its length, 5, because a plain C string would end at the
    // zero. In "mac named twice", chopped(1) drops the last brace and mid(1) the first, so the
    // comma joins two members of one object.
    const Case cases[] = {
        {"newer build", Mac("\"3.0.1 Build 20\""), kOwn, true, true, "3.0.1",
         "https://dl.test/c.dmg"},
        {"same", Mac("\"3.0.0\""), kOwn, true, false, "3.0.0", "https://dl.test/c.dmg"},
        {"older", Mac("\"2.9.9\""), kOwn, true, false, "2.9.9", "https://dl.test/c.dmg"},
        {"numbers not text", Mac("\"3.0.10\""), "3.0.9", true, true, "3.0.10",
         "https://dl.test/c.dmg"},
        {"first unequal decides", Mac("\"3.1.0\""), "3.0.9", true, true, "3.1.0",
         "https://dl.test/c.dmg"},
        {"later part lower", Mac("\"3.0.0\""), "2.9.9 Build 1", true, true, "3.0.0",
         "https://dl.test/c.dmg"},
        {"fourth part ignored", Mac("\"3.0.0.9\""), kOwn, true, false, "3.0.0.9",
         "https://dl.test/c.dmg"},
        {"not a number counts 0", Mac("\"3.0.0-beta\""), kOwn, true, false, "3.0.0-beta",
         "https://dl.test/c.dmg"},
        {"two parts", Mac("\"3.1\""), kOwn, false, false, "3.1", ""},
        {"huge number counts 0", Mac("\"3.0.99999999999999999999\""), kOwn, true, false,
         "3.0.99999999999999999999", "https://dl.test/c.dmg"},
        {"cut at a zero byte", Mac("\"3.0.1\"") + QByteArray("\0junk", 5), kOwn, true, true,
         "3.0.1", "https://dl.test/c.dmg"},
        {"plain http address", Mac("\"3.0.1\"", "\"http://dl.test/c.dmg\""), kOwn, true, true,
         "3.0.1", ""},
        {"script address", Mac("\"3.0.1\"", "\"javascript:alert(1)\""), kOwn, true, true, "3.0.1",
         ""},
        {"address without host", Mac("\"3.0.1\"", "\"https://\""), kOwn, true, true, "3.0.1", ""},
        {"address not a string", Mac("\"3.0.1\"", "7"), kOwn, true, true, "3.0.1", ""},
        {"address missing", "{\"mac\":{\"version\":\"3.0.1\"}}", kOwn, true, true, "3.0.1", ""},
        {"version a number", Mac("3.1"), kOwn, false, false, "", ""},
        {"version an array", Mac("[3,0,1]"), kOwn, false, false, "", ""},
        {"mac not an object", "{\"mac\":\"3.0.1\"}", kOwn, false, false, "", ""},
        {"mac missing", "{\"win\":{\"version\":\"9.0.0\"}}", kOwn, false, false, "", ""},
        {"not an object", "[{\"mac\":{\"version\":\"3.0.1\"}}]", kOwn, false, false, "", ""},
        {"cut off", "{\"mac\":{\"version\":\"3.0.1 Bu", kOwn, false, false, "", ""},
        {"empty", "", kOwn, false, false, "", ""},
        {"leading blank", Mac("\" 3.0.1\""), kOwn, false, false, "", ""},
        {"mac named twice", Mac("\"3.0.1\"").chopped(1) + "," + Mac("\"3.0.1\"").mid(1), kOwn,
         false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateVerdict verdict = EvaluateUpdateDocument(c.body, c.own);
        EXPECT_EQ(verdict.readable, c.readable);
        EXPECT_EQ(verdict.newer, c.newer);
        EXPECT_EQ(verdict.version, c.version);
        // An address that is refused does not change the rest of the verdict: the plain http row
        // is still readable and newer, only with nothing to download.
        EXPECT_EQ(verdict.downloadUrl, c.downloadUrl);
    }
}

TEST(UpdateDocumentTest, AddressFollowsTheEnvironment) {
    // Cleared first, as a value inherited from outside would hide the default address.
    qunsetenv("NORIX_UPDATE_SERVER");
    EXPECT_EQ(UpdateDocumentUrl().scheme(), "https");
    EXPECT_EQ(UpdateDocumentUrl().path(), "/enterprise/release/3.0/version.json");
    qputenv("NORIX_UPDATE_SERVER", "https://127.0.0.1:8443");
    // The second value shows that the variable is read at each call: an address kept from the
    // calls above would fail here.
    EXPECT_EQ(UpdateDocumentUrl(),
              QUrl("https://127.0.0.1:8443/enterprise/release/3.0/version.json"));
    qunsetenv("NORIX_UPDATE_SERVER");
}

}  // namespace
