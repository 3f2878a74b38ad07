// The settings routes against an active core on the fake kit: every setting written through
// POST options reaches preferences.ini and comes back from GET options; refused and absent
// values change nothing.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

#include "ActiveCoreFixture.h"
#include "SettingsRoundTrip.h"
#include "core/SettingOptions.h"
#include "httpd/JsonBody.h"
#include "httpd/SettingsRoutes.h"

namespace {

// Text that is not a JSON object gives an empty object, so a broken reply shows up as a failed
// comparison.
QJsonObject Parse(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
}

class SettingsRoutesTest : public ActiveCoreFixture {
protected:
    // Calls the handler directly, without a request over the network. The result keeps the "error"
    // member, so comparing two of these also compares the reply's error code.
    QJsonObject Options() {
        return Parse(HandleGetOptions(context(), connection_info_struct()).body);
    }
    // Raw bytes, so that even a rewritten or reordered entry counts as a change. A file that
    // cannot be opened also gives an empty array, so a test relying on equality should first know
    // that the file has content.
    static QByteArray PreferencesText() {
        QFile file(preferencesFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(SettingsRoutesTest, EverySettingRoundTripsThroughHttpsAndPreferences) {
    const QString downloads = appData() + "/downloads";
    ExpectEverySettingRoundTrips(
        [this](const std::string& method, const std::string& path, const std::string& body) {
            // Unlike the other tests here, this one sends real requests; a transport failure is
            // reported separately from a wrong body.
            const auto answer = Call(method, path, body);
            EXPECT_EQ(answer.curlCode, 0);
            return answer.body;
        },
        downloads);
}

TEST_F(SettingsRoutesTest, RefusedOrAbsentValuesChangeNothingAndTheLastSetterAnswers) {
    struct Case {
        const char* body;
        int error;
        // Empty means that neither the settings, the preferences file nor the kit may be touched,
        // even where the error is 0, as for a rate of -1 or an empty download folder.
        QJsonObject changed;  // members whose value differs from before afterwards
    };
    // A time given with mode 0 still ends in mode 2, because the time decides the mode.
    // 9007199254740992 is 2^53, the largest rate taken here; 9007199254740994, the next whole
    // number a double can hold, is refused.
    const Case cases[] = {
        {"{}", 0, {}},
        // A body that is no JSON object, or is cut short, asks for nothing that could be taken.
        {"", 2, {}},
        {"not json", 2, {}},
        {"[1,2]", 2, {}},
        {R"([{"logLevel":1}])", 2, {}},
        {R"("logLevel")", 2, {}},
        {"null", 2, {}},
        {"1", 2, {}},
        {R"({"logLevel":1,"language":1)", 2, {}},
        {R"({"logLevel":1,"lang)", 2, {}},
        {R"({"logLevel":7})", 2, {}},
        {R"({"logLevel":7,"language":1})", 2, {}},
        {R"({"logLevel":2.5})", 2, {}},
        {R"({"logLevel":2.0,"language":1})", 0, {{"logLevel", 2}, {"language", 1}}},
        {R"({"maxUploadConcurrentNum":9})", 2, {}},
        {R"({"maxDownloadConcurrentNum":0})", 2, {}},
        {R"({"language":3})", 2, {}},
        {R"({"maxUploadBitrate":-1})", 0, {}},
        {R"({"maxUploadBitrate":0,"smallFileUnit":3})",
         0,
         {{"maxUploadBitrate", 0}, {"smallFileUnit", 3}}},
        {R"({"subDirAccount":1,"subDirSender":"false"})", 2, {}},
        {R"({"downloadDir":""})", 0, {}},
        {R"({"uploadPlanTime":"10:00:00"})",
         0,
         {{"uploadPlanMode", 2}, {"uploadPlanTime", "10:00:00"}}},
        {R"({"uploadPlanMode":0,"uploadPlanTime":"11:30:00"})",
         0,
         {{"uploadPlanMode", 2}, {"uploadPlanTime", "11:30:00"}}},
        {R"({"uploadPlanMode":1})", 0, {{"uploadPlanMode", 1}}},
        // Values no transfer gets through with.
        {R"({"encryptionType":999})", 2, {}},
        {R"({"encryptionType":-2})", 2, {}},
        {R"({"zeltBackendType":77})", 2, {}},
        {R"({"mtuSize":0})", 2, {}},
        {R"({"digestMethod":3})", 2, {}},
        {R"({"uploadPlanTime":"25:00:00"})", 2, {}},
        {R"({"uploadPlanMode":1,"uploadPlanTime":"noon"})", 2, {}},
        {R"({"downloadDir":"Downloads"})", 2, {}},
        {R"({"downloadDir":"/tmp/dl\u0000/x"})", 2, {}},
        // Values that would stop every transfer: negative numbers for sizes and rates,
        // modes outside their tables, units no merge fits, folders no file can be made in.
        {R"({"maxUploadBitrate":-2})", 2, {}},
        {R"({"maxDownloadBitrate":-2})", 2, {}},
        {R"({"maxUploadBitrate":9007199254740994})", 2, {}},
        {R"({"smallFileUnit":0})", 2, {}},
        {R"({"smallFileUnit":-2})", 2, {}},
        {R"({"smallFileUnit":1})", 2, {}},
        {R"({"mergeFileUnit":0})", 2, {}},
        {R"({"mergeFileUnit":-2})", 2, {}},
        {R"({"mergeFileUnit":1})", 2, {}},
        {R"({"treatSmallFileType":5})", 2, {}},
        {R"({"treatSmallFileType":-2})", 2, {}},
        {R"({"uploadPlanMode":3})", 2, {}},
        {R"({"uploadPlanMode":-2})", 2, {}},
        {R"({"uploadPlanMode":99})", 2, {}},
        {R"({"downloadPlanMode":2})", 2, {}},
        {R"({"downloadPlanMode":-2})", 2, {}},
        {R"({"downloadDir":"/proc/self"})", 2, {}},
        {R"({"downloadDir":"/dev/null"})", 2, {}},
        {R"({"downloadDir":"/tmp/dl\n"})", 2, {}},
        {R"({"downloadDir":"/tmp/d\u001bl"})", 2, {}},
        {R"({"maxUploadBitrate":9007199254740992,"mergeFileUnit":2,"treatSmallFileType":0})",
         0,
         {{"maxUploadBitrate", 9007199254740992.0},
          {"mergeFileUnit", 2},
          {"treatSmallFileType", 0}}},
        {R"({"encryptionType":2,"zeltBackendType":1,"mtuSize":1400,"digestMethod":1})",
         0,
         {{"encryptionType", 2}, {"zeltBackendType", 1}, {"mtuSize", 1400}, {"digestMethod", 1}}},
    };
    for (const Case& c : cases) {
        // Puts the settings that the cases change most back to known values, so that a case shows
        // a real change and not a leftover. Settings not reset here may carry over from an earlier
        // case, which is harmless because the expectation is read afterwards.
        ASSERT_EQ(core_->SetUploadPlan(0, "12:00:00"), 0);
        ASSERT_EQ(core_->SetLanguage(0), 0);
        ASSERT_EQ(core_->SetLogLevel(3), 0);
        ASSERT_EQ(core_->SetSmallFileUnit(2), 0);
        ASSERT_EQ(core_->SetMaxUploadBitrate(8000), 0);
        ASSERT_EQ(core_->SetEncryptionType(5), 0);
        ASSERT_EQ(core_->SetZeltBackendType(0), 0);
        ASSERT_EQ(core_->SetMtuSize(1024), 0);
        ASSERT_EQ(core_->SetDigestMethod(0), 0);
        QJsonObject expected = Options();
        for (auto it = c.changed.begin(); it != c.changed.end(); ++it) expected[it.key()] = *it;
        // Mode 1 sent without a time also resets the time from 12:00:00 to 00:00:00. The table
        // names just the mode, so the second change is added here.
        if (QByteArray(c.body) == R"({"uploadPlanMode":1})")
            expected["uploadPlanTime"] = "00:00:00";

        // Both are taken after the setters above, whose own writes and kit calls must not count
        // against the case.
        const QByteArray storedBefore = PreferencesText();
        const size_t kitCallsBefore = nrx::fakekit::FakeKit::callsTo("NRXC_SetOpt").size();

        const ApiReply reply = HandleSetOptions(context(), Request(c.body));
        EXPECT_EQ(reply.body, make_error_json(c.error)) << c.body;
        EXPECT_EQ(Options(), expected) << c.body;
        if (c.changed.isEmpty()) {
            EXPECT_EQ(PreferencesText(), storedBefore) << c.body;
            // Equal counts show that a refused value did not reach the kit either, which the
            // preferences text alone could not tell.
            EXPECT_EQ(nrx::fakekit::FakeKit::callsTo("NRXC_SetOpt").size(), kitCallsBefore)
                << c.body;
        }
    }
}

// A value its setter cannot take as given (another JSON type, not a whole number, outside the
// setter's type or range) is refused with 2, alone or beside valid values, and nothing of the
// body is stored.
TEST_F(SettingsRoutesTest, AValueTheSetterCannotTakeRefusesTheWholeBody) {
    const std::vector<QByteArray> notNumbers = {"\"1\"", "true", "false", "null", "[1]", "{}"};
    const std::vector<QByteArray> notWhole = {"2.5", "1.5", "-0.5", "1e-9", "1e300"};
    // 2^63, 2^64-1 and -(2^63+2048). The last is the first double below the signed 64-bit range; a
    // number closer to the limit would round back onto it and be in range.
    const std::vector<QByteArray> past64Bits = {"9223372036854775808", "18446744073709551615",
                                                "-9223372036854777856"};
    // Just past each end of a 32-bit int, plus 2^32, which would turn into a plausible 0 if cut to
    // 32 bits. The size list leaves these positive numbers out, since a rate may exceed 32 bits.
    std::vector<QByteArray> forIntegers = {"2147483648", "4294967296", "-2147483649", "-2"};
    std::vector<QByteArray> forSizes = {"-2", "-2147483648"};
    // Adds the shared refusals to both lists, giving 18 values for integers and 16 for sizes. This
    // has to happen before the table below is walked, as its rows refer to these lists and do not
    // copy them.
    for (auto* list : {&forIntegers, &forSizes}) {
        for (const auto* more : {&notNumbers, &notWhole, &past64Bits}) {
            list->insert(list->end(), more->begin(), more->end());
        }
    }
    // No conversion between types is accepted: 1 and "true" are refused for a switch just as null
    // is.
    const std::vector<QByteArray> forSwitches = {"1", "0", "\"true\"", "null", "[]", "{}"};
    const std::vector<QByteArray> forTexts = {"1", "0.5", "true", "null", "[\"/tmp\"]", "{}"};
    const struct {
        std::vector<const char*> members;
        const std::vector<QByteArray>& values;
    } table[] = {
        {{"logLevel", "maxUploadConcurrentNum", "maxDownloadConcurrentNum", "encryptionType",
          "mtuSize", "treatSmallFileType", "digestMethod", "zeltBackendType", "language",
          "uploadPlanMode", "downloadPlanMode"},
         forIntegers},
        {{"maxUploadBitrate", "maxDownloadBitrate", "smallFileUnit", "mergeFileUnit"}, forSizes},
        {{"subDirAccount", "subDirSender", "subDirWorkspace"}, forSwitches},
        {{"downloadDir", "uploadPlanTime"}, forTexts},
    };
    // Makes sure something has been stored. Without content, a missing file would equal itself in
    // each comparison below and prove nothing.
    ASSERT_EQ(core_->SetLogLevel(3), 0);
    const QJsonObject before = Options();
    const QByteArray storedBefore = PreferencesText();
    ASSERT_FALSE(storedBefore.isEmpty());
    const size_t kitCallsBefore = nrx::fakekit::FakeKit::callsTo("NRXC_SetOpt").size();
    for (const auto& row : table) {
        for (const char* member : row.members) {
            for (const QByteArray& value : row.values) {
                // The value is pasted in as raw JSON text, so one list can hold strings, literals,
                // arrays and numbers beyond 64 bits.
                const QByteArray given = "\"" + QByteArray(member) + "\":" + value;
                const QByteArray alone = "{" + given + "}";
                // Valid values whose setters run before and after its own.
                QByteArray mixed = "{" + given;
                // Skips the member under test, since a second entry of the same name could hide
                // the bad value. For mtuSize and null the body becomes
                // {"mtuSize":null,"logLevel":1,"downloadPlanMode":1}.
                for (const char* valid : {"logLevel", "mtuSize", "downloadPlanMode"}) {
                    if (qstrcmp(valid, member) != 0) mixed += ",\"" + QByteArray(valid) + "\":1";
                }
                mixed += "}";
                for (const QByteArray& body : {alone, mixed}) {
                    EXPECT_EQ(HandleSetOptions(context(), Request(body)).body, make_error_json(2))
                        << body.constData();
                    // Checked after each body so that the failure names the one that wrote. The
                    // options and the kit calls are compared once, after all bodies.
                    EXPECT_EQ(PreferencesText(), storedBefore) << body.constData();
                }
            }
        }
    }
    EXPECT_EQ(Options(), before);
    EXPECT_EQ(nrx::fakekit::FakeKit::callsTo("NRXC_SetOpt").size(), kitCallsBefore);
}

TEST_F(SettingsRoutesTest, PlansNeedTheSessionWhileOtherSettingsDoNot) {
    // Must run while the app is still active, because plans are refused once it is closed. It
    // fixes the mode at 0, so a wrongly accepted 1 would be seen.
    ASSERT_EQ(core_->SetDownloadPlan(0), 0);
    ASSERT_EQ(core_->CloseActiveApp(0), 0);
    EXPECT_EQ(HandleSetOptions(context(), Request(R"({"downloadPlanMode":1})")).body,
              make_error_json(1));
    EXPECT_EQ(HandleSetOptions(context(), Request(R"({"downloadPlanMode":1,"mtuSize":1300})")).body,
              make_error_json(1));
    // A setter that fails for want of a session does not undo the others: the reply is 1, yet
    // mtuSize stays at 1300. This differs from a value of the wrong type or range, which stops the
    // whole body before anything is stored.
    EXPECT_EQ(Options().value("mtuSize"), 1300);
    EXPECT_EQ(Options().value("downloadPlanMode"), 0);
    EXPECT_EQ(HandleSetOptions(context(), Request(R"({"language":1})")).body, make_error_json(0));
}

}  // namespace
