/*
 * Checks how NorixCore loads, validates, stores and announces its settings, using the preferences
 * file and a fake transfer kit as witnesses. A typical test writes a file or calls setters on a
 * core, takes a SettingOptions snapshot with settingsOf, compares it through expectSame, and then
 * looks at the file's bytes or at a second core built on the same file. Tables of named lambdas
 * let one loop drive many setters. Order matters throughout: a core reads the file when it is
 * constructed, so the file must be in place before that, and default snapshots are taken before
 * any file is written.
 */
#include "CoreFixture.h"
#include "NorixCoreProbe.h"

#include <QSettings>

#include <functional>
#include <memory>
#include <random>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

// Adds nothing to CoreFixture; it only gives the tests below a suite name of their own.
class SettingsTest : public CoreFixture {};

using Setter = std::function<int(NorixCore&)>;

// Pairs a setter call with a label that appears only in failure messages. It serves both
// everySetter() and the table of refused values further down.
struct SetterCase {
    const char* name;
    // Takes the core as an argument instead of capturing one, so the same table entry can be run
    // against whichever core a test has built.
    Setter set;
};

// One call per setter, each with a value inside its range.
const std::vector<SetterCase>& everySetter() {
    // Built on the first call and shared afterwards. The lambdas capture nothing, so no entry can
    // refer to a core from an earlier test. A new setter has to be added here by hand, or the
    // network-out test passes without trying it.
    static const std::vector<SetterCase> setters{
        {"LogLevel", [](NorixCore& c) { return c.SetLogLevel(1); }},
        {"DownloadDir", [](NorixCore& c) { return c.SetDownloadDir("/tmp/x"); }},
        {"subDirAccount", [](NorixCore& c) { return c.SetIsSubDirAccount(false); }},
        {"subDirSender", [](NorixCore& c) { return c.SetIsSubDirSender(false); }},
        {"subDirWorkspace", [](NorixCore& c) { return c.SetIsSubDirWorkspace(false); }},
        {"MaxUploadBitrate", [](NorixCore& c) { return c.SetMaxUploadBitrate(5); }},
        {"MaxDownloadBitrate", [](NorixCore& c) { return c.SetMaxDownloadBitrate(5); }},
        {"SmallFileUnit", [](NorixCore& c) { return c.SetSmallFileUnit(5); }},
        {"MergeFileUnit", [](NorixCore& c) { return c.SetMergeFileUnit(5); }},
        {"MaxUploadConcurrentNum", [](NorixCore& c) { return c.SetMaxUploadConcurrentNum(2); }},
        {"MaxDownloadConcurrentNum", [](NorixCore& c) { return c.SetMaxDownloadConcurrentNum(2); }},
        {"EncryptionType", [](NorixCore& c) { return c.SetEncryptionType(1); }},
        {"MtuSize", [](NorixCore& c) { return c.SetMtuSize(512); }},
        {"TreatSmallFileType", [](NorixCore& c) { return c.SetTreatSmallFileType(0); }},
        {"DigestMethod", [](NorixCore& c) { return c.SetDigestMethod(1); }},
        {"ZeltBackendType", [](NorixCore& c) { return c.SetZeltBackendType(1); }},
        {"Language", [](NorixCore& c) { return c.SetLanguage(1); }},
        {"Plan/UploadPlanMode", [](NorixCore& c) { return c.SetUploadPlan(1, "10:00:00"); }},
        {"Plan/DownloadPlanMode", [](NorixCore& c) { return c.SetDownloadPlan(1); }},
    };
    return setters;
}

// Compares field by field with EXPECT, so one run reports all the fields that differ. A failure
// points at a line in here, not at the caller, which is why looping tests add a SCOPED_TRACE
// first. A field added to SettingOptions but not listed here would differ unnoticed in all the
// tests that rely on this.
void expectSame(const SettingOptions& a, const SettingOptions& b) {
    EXPECT_EQ(a.LogLevel, b.LogLevel);
    EXPECT_EQ(a.DownloadDir, b.DownloadDir);
    EXPECT_EQ(a.subDirAccount, b.subDirAccount);
    EXPECT_EQ(a.subDirSender, b.subDirSender);
    EXPECT_EQ(a.subDirWorkspace, b.subDirWorkspace);
    EXPECT_EQ(a.MaxUploadBitrate, b.MaxUploadBitrate);
    EXPECT_EQ(a.MaxDownloadBitrate, b.MaxDownloadBitrate);
    EXPECT_EQ(a.SmallFileUnit, b.SmallFileUnit);
    EXPECT_EQ(a.MergeFileUnit, b.MergeFileUnit);
    EXPECT_EQ(a.MaxUploadConcurrentNum, b.MaxUploadConcurrentNum);
    EXPECT_EQ(a.MaxDownloadConcurrentNum, b.MaxDownloadConcurrentNum);
    EXPECT_EQ(a.EncryptionType, b.EncryptionType);
    EXPECT_EQ(a.MtuSize, b.MtuSize);
    EXPECT_EQ(a.TreatSmallFileType, b.TreatSmallFileType);
    EXPECT_EQ(a.DigestMethod, b.DigestMethod);
    EXPECT_EQ(a.ZeltBackendType, b.ZeltBackendType);
    EXPECT_EQ(a.Language, b.Language);
    EXPECT_EQ(a.UploadPlanMode, b.UploadPlanMode);
    EXPECT_EQ(a.DownloadPlanMode, b.DownloadPlanMode);
    EXPECT_EQ(a.UploadPlanTime, b.UploadPlanTime);
}

// Returns a copy, so a snapshot taken before a setter call still holds the old values afterwards.
// A nonzero answer from GetAllSettings marks the test as failed but still returns the options,
// because ASSERT cannot be used in a function that returns a value.
SettingOptions settingsOf(NorixCore& core) {
    SettingOptions options;
    EXPECT_EQ(core.GetAllSettings(options), 0);
    return options;
}

TEST_F(SettingsTest, WithoutAFileEverySettingHasItsDefaultAndNoFileIsMade) {
    NorixCore core("KEY", 1);
    const SettingOptions loaded = settingsOf(core);
    // Only the fields assigned below are pinned to literal values. The others, such as the
    // bitrates, DigestMethod and the plan modes, are compared with whatever a freshly constructed
    // SettingOptions holds.
    SettingOptions expected;
    expected.LogLevel = 3;
    expected.DownloadDir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // 10485760 is 10 * 1024 * 1024, and the merge unit below, 1073741824, is 1024 * 1024 * 1024.
    expected.SmallFileUnit = 10485760;
    expected.MergeFileUnit = 1073741824;
    expected.MaxUploadConcurrentNum = 1;
    expected.MaxDownloadConcurrentNum = 1;
    expected.EncryptionType = 5;
    expected.MtuSize = 1024;
    expected.TreatSmallFileType = 4;
    expected.UploadPlanTime = "00:00:00";
    expectSame(loaded, expected);
    // Two empty paths would compare equal above, so this makes sure the platform really gave a
    // download folder.
    EXPECT_FALSE(expected.DownloadDir.isEmpty());
    // The three switches were compared with the struct's own initial values, which would match
    // whatever those were; this pins them to true.
    EXPECT_TRUE(loaded.subDirAccount && loaded.subDirSender && loaded.subDirWorkspace);
    EXPECT_EQ(core.GetLogFile(), "");
    // Loading must not write. The core is still alive here, so this covers construction and
    // reading, not destruction.
    EXPECT_FALSE(QFile::exists(preferencesFilePath()));
}

TEST_F(SettingsTest, EverySetterWritesItsKeyAndANewCoreLoadsIt) {
    NorixCore core("KEY", 1);
    ASSERT_EQ(core.SetLogLevel(0), 0);
    // The space and the non-ASCII letter test that the path survives being written and read back.
    // The folder is never created by the test, so the setter has to accept one that does not exist
    // yet.
    const QString downloads = appData() + QString::fromUtf8("/Down loads/é");
    ASSERT_EQ(core.SetDownloadDir(downloads), 0);
    ASSERT_EQ(core.SetIsSubDirAccount(false), 0);
    ASSERT_EQ(core.SetIsSubDirSender(false), 0);
    ASSERT_EQ(core.SetIsSubDirWorkspace(false), 0);
    // 2^53 is the highest rate accepted; one more is refused in
    // ValuesTheKitOrProtocolCannotUseAreRefused.
    ASSERT_EQ(core.SetMaxUploadBitrate(1ULL << 53), 0);
    ASSERT_EQ(core.SetMaxDownloadBitrate(100000000ULL), 0);
    ASSERT_EQ(core.SetSmallFileUnit(2), 0);
    // Larger than 2^32, so a value cut to 32 bits on the way would come back as 705032704 and fail
    // the check on the file's text.
    ASSERT_EQ(core.SetMergeFileUnit(5000000000ULL), 0);
    ASSERT_EQ(core.SetMaxUploadConcurrentNum(6), 0);
    ASSERT_EQ(core.SetMaxDownloadConcurrentNum(3), 0);
    ASSERT_EQ(core.SetEncryptionType(3), 0);
    ASSERT_EQ(core.SetMtuSize(1400), 0);
    ASSERT_EQ(core.SetTreatSmallFileType(0), 0);
    ASSERT_EQ(core.SetDigestMethod(2), 0);
    ASSERT_EQ(core.SetZeltBackendType(1), 0);
    ASSERT_EQ(core.SetLanguage(2), 0);
    // This snapshot comes from the first core's memory. The two literal checks below tie it to the
    // values passed in, since the comparison at the end only sets one core against another.
    const SettingOptions stored = settingsOf(core);
    EXPECT_EQ(stored.MaxUploadBitrate, 1ULL << 53);
    EXPECT_EQ(stored.DownloadDir, downloads);

    // Reads the file independently of the core and compares text, which pins the stored form:
    // plain decimal digits for big numbers and the word false for a switch.
    QSettings file(preferencesFilePath(), QSettings::IniFormat);
    EXPECT_EQ(file.value("MergeFileUnit").toString(), "5000000000");
    EXPECT_EQ(file.value("subDirSender").toString(), "false");
    // One key for each of the 17 setters called above. No plan setter was called, so no key of the
    // Plan group may appear.
    EXPECT_EQ(file.allKeys().size(), 17);

    // Built while the first core still exists, so the values must have reached the file through
    // the setters and not through a destructor.
    NorixCore reloaded("KEY", 1);
    expectSame(settingsOf(reloaded), stored);
}

TEST_F(SettingsTest, PlanKeysLoadFromThePlanGroup) {
    // The plan values are put in by file because the plan setters answer an error without a
    // session, as PlansNeedASessionAndStoreNothingWithout shows.
    writePreferences("[Plan]\nUploadPlanMode=2\nDownloadPlanMode=1\nUploadPlanTime=23:59:59\n");
    NorixCore core("KEY", 1);
    EXPECT_EQ(core.GetUploadPlanMode(), 2);
    EXPECT_EQ(core.GetDownloadPlanMode(), 1);
    EXPECT_EQ(core.GetUploadPlanTime(), "23:59:59");
    EXPECT_TRUE(NorixCoreProbe(core).planUploadPending()) << "mode 2 waits for its time";
}

// Every value the setting's setter would refuse (a plan time that is no time, kit values out
// of range, rates the server refuses, units no merge fits, modes outside their tables, a
// download folder no file can be made in, concurrency limits outside 1 to 6, a log level or
// language outside its table) takes its default; the rest is taken as it stands. The user is
// told once: the file is set aside and a copy without the mended keys takes its place, which
// the next start loads untold.
TEST_F(SettingsTest, LoadMendsValuesNoTransferGetsThroughAndTellsTheUserOnce) {
    // The temporary core is gone by the end of this statement, before any file is written, so the
    // snapshot holds pure defaults.
    const SettingOptions defaults = settingsOf(*std::make_unique<NorixCore>("KEY", 1));
    const struct {
        const char* time;
        const char* folder;
        // Used for both SmallFileUnit and MergeFileUnit. 18446744073709551614 is 2^64 - 2, the bit
        // pattern of -2 read as unsigned.
        const char* unit;
        // Used for TreatSmallFileType and both plan modes, so each value must lie outside all
        // three tables. That is why the smallest positive one is 5: the treatment setter still
        // accepts 4.
        const char* mode;
        // The two limits are numbers, not text, so that the last row can hold the lowest and
        // highest 32-bit values.
        qint32 uploads;
        qint32 downloads;
    } cases[] = {
        {"25:00:00", "relative/folder", "0", "5", 9, 0},
        {"8:30", "/proc/self", "1", "-2", 0, -1},
        {"noon", "/dev/null", "18446744073709551614", "99", 7, 99999},
        {"", "/proc/self/made/below", "1", "7", -2147483648, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The inner QByteArray makes the + signs join text, which two plain char pointers cannot
        // do. Keys after a section header belong to that section, so [Plan] must come last. The
        // bitrates are 2^64 - 2 and 2^53 + 1, and subDirAccount=false is the one sound value,
        // there to show that mending one key does not cost the others.
        const QByteArray text =
            QByteArray(
                "LogLevel=9\nLanguage=3\nMtuSize=0\n"
                "EncryptionType=999\nZeltBackendType=77\nDigestMethod=3\n"
                "MaxUploadBitrate=18446744073709551614\nMaxDownloadBitrate=9007199254740993\n"
                "TreatSmallFileType=") +
            c.mode + "\nSmallFileUnit=" + c.unit + "\nMergeFileUnit=" + c.unit +
            "\nDownloadDir=" + c.folder +
            "\nMaxUploadConcurrentNum=" + QByteArray::number(c.uploads) +
            "\nMaxDownloadConcurrentNum=" + QByteArray::number(c.downloads) +
            "\nsubDirAccount=false\n[Plan]\nUploadPlanMode=" + c.mode +
            "\nDownloadPlanMode=" + c.mode + "\nUploadPlanTime=" + c.time + "\n";
        writePreferences(text);
        NorixCore core("KEY", 1);
        EXPECT_EQ(core.GetUploadPlanTime(), "00:00:00");
        // The core should hold the defaults except for the one sound value from the file.
        // DownloadDir is the default here too, although the file goes on holding the refused
        // folder.
        SettingOptions expected = defaults;
        expected.subDirAccount = false;
        expectSame(settingsOf(core), expected);
        EXPECT_FALSE(NorixCoreProbe(core).planUploadPending());

        const QList<SetAsideFile> told = core.TakeSetAsideFiles();
        // ASSERT rather than EXPECT, because the lines below index the list.
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0].path, preferencesFilePath());
        QFile aside(told[0].movedTo);
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        // The file set aside must be the user's original, byte for byte, so nothing that was
        // mended is lost.
        EXPECT_EQ(aside.readAll(), text);
        QSettings fresh(preferencesFilePath(), QSettings::IniFormat);
        // The download folder stays for the next start (see below).
        EXPECT_EQ(fresh.allKeys(), (QStringList{"DownloadDir", "subDirAccount"}));
        EXPECT_EQ(fresh.value("subDirAccount").toString(), "false");
        EXPECT_FALSE(fresh.contains("Plan/UploadPlanMode"));

        // The refused folder is still in the file at this second start, so this also shows that a
        // bad folder alone is mended again without a message.
        NorixCore again("KEY", 1);
        expectSame(settingsOf(again), expected);
        EXPECT_TRUE(again.TakeSetAsideFiles().isEmpty());
    }
}

// A file that needs no mending, or holds only the defaults, loads as it is and untold.
TEST_F(SettingsTest, ASoundFileIsLeftAlone) {
    // The values sit on the edges of their ranges or equal a default: 6 is the highest concurrency
    // limit and 1 its default, 4 and 0 are the ends of the log level, and 2 is the last language.
    // None of them may count as needing repair.
    for (const QByteArray& text : {QByteArray("MaxUploadConcurrentNum=6\nMtuSize=1400\n"),
                                   QByteArray("MaxDownloadConcurrentNum=1\nLogLevel=4\n"),
                                   QByteArray("LogLevel=0\nLanguage=2\n")}) {
        writePreferences(text);
        NorixCore core("KEY", 1);
        EXPECT_TRUE(core.TakeSetAsideFiles().isEmpty()) << text.constData();
        // The texts have no [General] header, while a file the core starts itself begins with one,
        // so even a rewrite with the same values would show up here.
        EXPECT_EQ(preferencesBytes(), text);
    }
}

// A download folder that cannot be written at start (a drive not mounted yet) gives way to
// the default for this run only: the file keeps it for the next start, and nobody is told.
TEST_F(SettingsTest, AnUnwritableDownloadFolderIsMendedForThisRunOnly) {
    const QByteArray text = "DownloadDir=/proc/self/not-mounted\nMtuSize=1400\n";
    // Taken before writePreferences; a core built afterwards would load the file under test.
    const SettingOptions defaults = settingsOf(*std::make_unique<NorixCore>("KEY", 1));
    writePreferences(text);
    NorixCore core("KEY", 1);
    EXPECT_EQ(settingsOf(core).DownloadDir, defaults.DownloadDir);
    // The sound value beside the unusable folder must still be taken from the file.
    EXPECT_EQ(settingsOf(core).MtuSize, 1400);
    EXPECT_TRUE(core.TakeSetAsideFiles().isEmpty());
    EXPECT_EQ(preferencesBytes(), text);
}

// A file with text a key's type cannot hold, or that is no INI text at all, is moved aside
// whole; every setting then has its default, the user hears of it once, and the next setter
// starts a fresh file.
TEST_F(SettingsTest, ADamagedFileIsSetAsideAndEverySettingTakesItsDefault) {
    QByteArray garbage(600, '\0');
    // The fixed seed gives the same 600 bytes on each run, so a failure can be repeated. The cast
    // below keeps the low byte of each number.
    std::mt19937 random(35);
    for (char& byte : garbage) byte = static_cast<char>(random());
    // The first case puts sound values, LogLevel=1 and EncryptionType=2, around the broken one.
    // Text that does not fit its type discards the whole file, so these must fall back to defaults
    // too, unlike with a number that is merely out of range, where only that key is mended.
    const struct {
        const char* name;
        QByteArray text;
    } cases[] = {
        {"a number that is text", "LogLevel=1\nMtuSize=abc\nEncryptionType=2\n"},
        {"a big number that is text", "MaxUploadBitrate=fast\n"},
        {"a switch that is no switch", "subDirSender=perhaps\n"},
        {"a plan mode that is text", "[Plan]\nUploadPlanMode=x1\n"},
        {"random bytes", garbage},
    };
    const SettingOptions defaults = settingsOf(*std::make_unique<NorixCore>("KEY", 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the fresh file and the set-aside copy left by the previous round.
        QDir(appData()).removeRecursively();
        writePreferences(c.text);
        NorixCore core("KEY", 1);
        expectSame(settingsOf(core), defaults);
        const QList<SetAsideFile> told = core.TakeSetAsideFiles();
        ASSERT_EQ(told.size(), 1);
        // Taking the list empties it, so the user is not told twice.
        EXPECT_TRUE(core.TakeSetAsideFiles().isEmpty());
        EXPECT_EQ(told[0].path, preferencesFilePath());
        EXPECT_TRUE(told[0].movedTo.startsWith(preferencesFilePath() + ".damaged-"));
        QFile aside(told[0].movedTo);
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), c.text);
        // Unlike after mending, no cleaned copy takes the file's place.
        EXPECT_FALSE(QFile::exists(preferencesFilePath()));

        ASSERT_EQ(core.SetMtuSize(1400), 0);
        // Only the changed key is written; settings that merely hold their defaults stay out of
        // the new file.
        EXPECT_EQ(preferencesBytes(), "[General]\nMtuSize=1400\n");
    }
}

TEST_F(SettingsTest, OutOfRangeValuesAreRefusedAndLeaveEverythingAlone) {
    // Adds the expected answer to a setter call, so refused values and accepted edges can share
    // one table and one loop.
    struct RangeCase {
        const char* name;
        Setter set;
        int expected;
    };
    const RangeCase cases[] = {
        {"LogLevel -1", [](NorixCore& c) { return c.SetLogLevel(-1); }, CORE_OUT_OF_RANGE},
        {"LogLevel 5", [](NorixCore& c) { return c.SetLogLevel(5); }, CORE_OUT_OF_RANGE},
        {"upload 0", [](NorixCore& c) { return c.SetMaxUploadConcurrentNum(0); },
         CORE_OUT_OF_RANGE},
        {"upload 7", [](NorixCore& c) { return c.SetMaxUploadConcurrentNum(7); },
         CORE_OUT_OF_RANGE},
        {"download 0", [](NorixCore& c) { return c.SetMaxDownloadConcurrentNum(0); },
         CORE_OUT_OF_RANGE},
        {"download 7", [](NorixCore& c) { return c.SetMaxDownloadConcurrentNum(7); },
         CORE_OUT_OF_RANGE},
        {"Language -1", [](NorixCore& c) { return c.SetLanguage(-1); }, CORE_OUT_OF_RANGE},
        {"Language 3", [](NorixCore& c) { return c.SetLanguage(3); }, CORE_OUT_OF_RANGE},
        // The edges are accepted.
        {"LogLevel 0", [](NorixCore& c) { return c.SetLogLevel(0); }, CORE_OK},
        {"LogLevel 4", [](NorixCore& c) { return c.SetLogLevel(4); }, CORE_OK},
        {"upload 1", [](NorixCore& c) { return c.SetMaxUploadConcurrentNum(1); }, CORE_OK},
        {"download 6", [](NorixCore& c) { return c.SetMaxDownloadConcurrentNum(6); }, CORE_OK},
        {"Language 0", [](NorixCore& c) { return c.SetLanguage(0); }, CORE_OK},
        {"Language 2", [](NorixCore& c) { return c.SetLanguage(2); }, CORE_OK},
    };
    // One core runs through all the cases, so accepted values pile up, and the snapshot for
    // comparison has to be taken again in each round.
    NorixCore core("KEY", 1);
    int languageSignals = 0;
    // A connection to a lambda without a context object runs it directly inside the emit, so the
    // count is up to date as soon as the setter returns.
    QObject::connect(&core, &NorixCore::sig_languageChanged, [&] { ++languageSignals; });
    for (const RangeCase& c : cases) {
        // With the file removed first, its presence after the call shows whether this very call
        // wrote it.
        QFile::remove(preferencesFilePath());
        const SettingOptions before = settingsOf(core);
        EXPECT_EQ(c.set(core), c.expected) << c.name;
        if (c.expected == CORE_OUT_OF_RANGE) {
            expectSame(settingsOf(core), before);
            EXPECT_FALSE(QFile::exists(preferencesFilePath())) << c.name;
        } else {
            // Holds even when the value does not change: "upload 1" sets the default again, after
            // 0 and 7 were refused, and must still write the file.
            EXPECT_TRUE(QFile::exists(preferencesFilePath())) << c.name;
        }
    }
    // Of the four language calls, -1 and 3 are refused, while 0 and 2 each emit once.
    EXPECT_EQ(languageSignals, 2) << "only accepted languages are announced";
}

TEST_F(SettingsTest, LanguageChangeIsAnnouncedWithTheNewValue) {
    NorixCore core("KEY", 1);
    // Collects the values instead of counting, so the check below catches a second signal as well
    // as a wrong value.
    std::vector<int> announced;
    QObject::connect(&core, &NorixCore::sig_languageChanged,
                     [&](int language) { announced.push_back(language); });
    EXPECT_EQ(core.SetLanguage(1), 0);
    EXPECT_EQ(announced, std::vector<int>{1});
    EXPECT_EQ(QSettings(preferencesFilePath(), QSettings::IniFormat).value("Language").toInt(), 1);
}

TEST_F(SettingsTest, NetworkOutRefusesEverySetterAndLeavesTheFileAlone) {
    writePreferences("LogLevel=2\n");
    NorixCore core("KEY", 1);
    const SettingOptions before = settingsOf(core);
    // A static switch, not tied to this core. It is set after the snapshot, so loading and reading
    // happen under normal conditions.
    NorixCore::SetOutNetwork(true);
    for (const SetterCase& setter : everySetter()) {
        // The table includes the plan setters, which would answer CORE_NOT_ACTIVE on this core
        // without a session. Getting CORE_NETWORK_OUT from them shows that the network check comes
        // first.
        EXPECT_EQ(setter.set(core), CORE_NETWORK_OUT) << setter.name;
    }
    expectSame(settingsOf(core), before);
    EXPECT_EQ(preferencesBytes(), "LogLevel=2\n");
    EXPECT_TRUE(FakeKit::callsTo("NRXC_SetOpt").empty());
}

// Walks through the answers in order of precedence: no session gives CORE_NOT_ACTIVE, a kicked one
// CORE_KICKED even though it is not active either, and an active one without its other parts
// CORE_PART_MISSING. The arguments are valid, so none of these refusals can come from a range
// check.
TEST_F(SettingsTest, PlansNeedASessionAndStoreNothingWithout) {
    NorixCore core("KEY", 1);
    NorixCoreProbe probe(core);
    EXPECT_EQ(core.SetUploadPlan(1, "10:00:00"), CORE_NOT_ACTIVE);
    EXPECT_EQ(core.SetDownloadPlan(1), CORE_NOT_ACTIVE);
    probe.setKicked(true);
    EXPECT_EQ(core.SetUploadPlan(1, "10:00:00"), CORE_KICKED);
    EXPECT_EQ(core.SetDownloadPlan(1), CORE_KICKED);
    probe.setActive(true);
    EXPECT_EQ(core.SetUploadPlan(1, "10:00:00"), CORE_PART_MISSING);
    EXPECT_EQ(core.SetDownloadPlan(1), CORE_PART_MISSING);
    // After six refusals the plans must be untouched in memory, and the check at the end covers
    // the file.
    EXPECT_EQ(core.GetUploadPlanMode(), 0);
    EXPECT_EQ(core.GetUploadPlanTime(), "00:00:00");
    EXPECT_EQ(core.GetDownloadPlanMode(), 0);
    EXPECT_FALSE(QFile::exists(preferencesFilePath()));
}

// Describes a setter together with the NRXC_SetOpt call it must cause.
struct KitOptionCase {
    const char* name;
    Setter set;
    unsigned option;
    // Value and length are text because the fake kit records its arguments as strings. The length
    // is the size in bytes of the number passed: 8 for the two bitrates, 4 for the others.
    std::string value;
    std::string length;
};

const std::vector<KitOptionCase>& kitOptionSetters() {
    // 2^40, written out as 1099511627776, does not fit in 32 bits, so it would expose a bitrate
    // passed through a narrower type. MtuSize is the entry whose kit option has a different name,
    // NRXOPT_ENCRYPTION_BLOCK.
    static const std::vector<KitOptionCase> cases{
        {"MaxUploadBitrate", [](NorixCore& c) { return c.SetMaxUploadBitrate(1ULL << 40); },
         NRXOPT_UPLOAD_BITRATE, "1099511627776", "8"},
        {"MaxDownloadBitrate", [](NorixCore& c) { return c.SetMaxDownloadBitrate(7); },
         NRXOPT_DOWNLOAD_BITRATE, "7", "8"},
        {"EncryptionType", [](NorixCore& c) { return c.SetEncryptionType(4); },
         NRXOPT_ENCRYPTION_TYPE, "4", "4"},
        {"MtuSize", [](NorixCore& c) { return c.SetMtuSize(1400); }, NRXOPT_ENCRYPTION_BLOCK,
         "1400", "4"},
        {"DigestMethod", [](NorixCore& c) { return c.SetDigestMethod(2); }, NRXOPT_DIGEST_METHOD,
         "2", "4"},
        {"ZeltBackendType", [](NorixCore& c) { return c.SetZeltBackendType(1); },
         NRXOPT_PROTOCOL_BACKEND, "1", "4"},
    };
    return cases;
}

TEST_F(SettingsTest, KitBackedSettersReachTheKitOnceItHasAHandle) {
    NorixCore core("KEY", 1);
    // Without a handle the setters still succeed; they just have no kit to pass the value to.
    for (const KitOptionCase& c : kitOptionSetters()) {
        EXPECT_EQ(c.set(core), 0) << c.name;
    }
    EXPECT_TRUE(FakeKit::callsTo("NRXC_SetOpt").empty()) << "no handle before activation";

    NorixCoreProbe(core).setKitHandle(NRXC_Open(0, "127.0.0.1", 80));
    for (const KitOptionCase& c : kitOptionSetters()) {
        // Forgets earlier calls, so the single call counted below belongs to this setter. The
        // values are the same as in the first pass, which shows that a setter goes to the kit even
        // when nothing changes.
        FakeKit::reset();
        EXPECT_EQ(c.set(core), 0) << c.name;
        const std::vector<KitCall> calls = FakeKit::callsTo("NRXC_SetOpt");
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].args,
                  (std::vector<std::string>{std::to_string(c.option), c.value, c.length}))
            << c.name;
    }
    FakeKit::reset();
    EXPECT_EQ(core.SetLogLevel(4), 0);
    // Looks at calls of any kind, not just NRXC_SetOpt, so the log level may not reach the kit by
    // another function either.
    EXPECT_TRUE(FakeKit::calls().empty()) << "the log level waits for the next activation";
}

TEST_F(SettingsTest, AValueTheKitRefusesIsNotStored) {
    NorixCore core("KEY", 1);
    NorixCoreProbe(core).setKitHandle(NRXC_Open(0, "127.0.0.1", 80));
    // Makes the kit refuse from here on. The setters must hand back the kit's own code unchanged
    // and, having asked the kit before storing, leave both memory and file as they were.
    FakeKit::setResult("NRXC_SetOpt", NRX_E_BAD_ARG);
    const SettingOptions before = settingsOf(core);
    for (const KitOptionCase& c : kitOptionSetters()) {
        EXPECT_EQ(c.set(core), NRX_E_BAD_ARG) << c.name;
    }
    expectSame(settingsOf(core), before);
    EXPECT_FALSE(QFile::exists(preferencesFilePath()));
}

// Values no transfer gets through with: refused before the kit sees them, nothing stored.
TEST_F(SettingsTest, ValuesTheKitOrProtocolCannotUseAreRefused) {
    NorixCore core("KEY", 1);
    // The handle is essential: without one the setters never call the kit, and the empty call list
    // below would prove nothing.
    NorixCoreProbe(core).setKitHandle(NRXC_Open(0, "127.0.0.1", 80));
    const SettingOptions before = settingsOf(core);
    // 18446744073709551614 is 2^64 - 2, what -2 becomes as an unsigned argument. The plan entries
    // run without a session yet must answer CORE_OUT_OF_RANGE, so arguments are checked before the
    // session. "noon" is refused even with mode 0, so the time is checked whatever the mode. The
    // zero character is appended as a QChar because a plain literal would end there.
    const SetterCase refused[] = {
        {"encryption -1", [](NorixCore& c) { return c.SetEncryptionType(-1); }},
        {"encryption 6", [](NorixCore& c) { return c.SetEncryptionType(6); }},
        {"encryption 999", [](NorixCore& c) { return c.SetEncryptionType(999); }},
        {"backend -1", [](NorixCore& c) { return c.SetZeltBackendType(-1); }},
        {"backend 2", [](NorixCore& c) { return c.SetZeltBackendType(2); }},
        {"backend 77", [](NorixCore& c) { return c.SetZeltBackendType(77); }},
        {"digest -1", [](NorixCore& c) { return c.SetDigestMethod(-1); }},
        {"digest 3", [](NorixCore& c) { return c.SetDigestMethod(3); }},
        {"MTU 0", [](NorixCore& c) { return c.SetMtuSize(0); }},
        {"MTU -1400", [](NorixCore& c) { return c.SetMtuSize(-1400); }},
        {"plan time 25:00:00", [](NorixCore& c) { return c.SetUploadPlan(2, "25:00:00"); }},
        {"plan time noon", [](NorixCore& c) { return c.SetUploadPlan(0, "noon"); }},
        {"relative folder", [](NorixCore& c) { return c.SetDownloadDir("Downloads"); }},
        {"dotted folder", [](NorixCore& c) { return c.SetDownloadDir("./dl"); }},
        {"empty folder", [](NorixCore& c) { return c.SetDownloadDir(""); }},
        {"folder with a zero",
         [](NorixCore& c) { return c.SetDownloadDir(QString("/tmp/dl") + QChar(0) + "/x"); }},
        {"folder with a newline at its end",
         [](NorixCore& c) { return c.SetDownloadDir("/tmp/dl\n"); }},
        {"folder with a tab", [](NorixCore& c) { return c.SetDownloadDir("/tmp/d\tl"); }},
        {"folder /proc/self", [](NorixCore& c) { return c.SetDownloadDir("/proc/self"); }},
        {"folder below /proc/self",
         [](NorixCore& c) { return c.SetDownloadDir("/proc/self/downloads"); }},
        {"folder /dev/null", [](NorixCore& c) { return c.SetDownloadDir("/dev/null"); }},
        {"folder below a file", [](NorixCore& c) { return c.SetDownloadDir("/dev/null/dl"); }},
        {"upload rate -2",
         [](NorixCore& c) { return c.SetMaxUploadBitrate(18446744073709551614ULL); }},
        {"download rate 2^53 + 1",
         [](NorixCore& c) { return c.SetMaxDownloadBitrate((1ULL << 53) + 1); }},
        {"small-file unit 0", [](NorixCore& c) { return c.SetSmallFileUnit(0); }},
        {"small-file unit 1", [](NorixCore& c) { return c.SetSmallFileUnit(1); }},
        {"small-file unit -2",
         [](NorixCore& c) { return c.SetSmallFileUnit(18446744073709551614ULL); }},
        {"merge unit 0", [](NorixCore& c) { return c.SetMergeFileUnit(0); }},
        {"merge unit 1", [](NorixCore& c) { return c.SetMergeFileUnit(1); }},
        {"merge unit -2", [](NorixCore& c) { return c.SetMergeFileUnit(18446744073709551614ULL); }},
        {"treatment 5", [](NorixCore& c) { return c.SetTreatSmallFileType(5); }},
        {"treatment -2", [](NorixCore& c) { return c.SetTreatSmallFileType(-2); }},
        {"upload plan 3", [](NorixCore& c) { return c.SetUploadPlan(3, ""); }},
        {"upload plan -2", [](NorixCore& c) { return c.SetUploadPlan(-2, "10:00:00"); }},
        {"upload plan 99", [](NorixCore& c) { return c.SetUploadPlan(99, ""); }},
        {"download plan 2", [](NorixCore& c) { return c.SetDownloadPlan(2); }},
        {"download plan -2", [](NorixCore& c) { return c.SetDownloadPlan(-2); }},
    };
    for (const SetterCase& c : refused) {
        FakeKit::reset();
        EXPECT_EQ(c.set(core), CORE_OUT_OF_RANGE) << c.name;
        EXPECT_TRUE(FakeKit::callsTo("NRXC_SetOpt").empty()) << c.name;
    }
    // One comparison after the loop is enough, since no call in it may change anything.
    expectSame(settingsOf(core), before);
    EXPECT_FALSE(QFile::exists(preferencesFilePath()));

    // The edges of each range are taken.
    EXPECT_EQ(core.SetEncryptionType(0), 0);
    EXPECT_EQ(core.SetEncryptionType(5), 0);
    EXPECT_EQ(core.SetZeltBackendType(0), 0);
    EXPECT_EQ(core.SetDigestMethod(2), 0);
    EXPECT_EQ(core.SetMtuSize(1), 0);
    EXPECT_EQ(core.SetDownloadDir("/tmp/dl"), 0);
    // A missing folder is fine as long as it can be made, in contrast to the refused ones below
    // /proc/self and /dev/null.
    EXPECT_EQ(core.SetDownloadDir(appData() + "/not/made/yet"), 0);
    EXPECT_EQ(core.SetMaxUploadBitrate(1ULL << 53), 0);
    EXPECT_EQ(core.SetSmallFileUnit(2), 0);
    // 2^63 - 1, the largest signed 64-bit number, is still accepted as a merge unit, while 2^64 -
    // 2 above is not.
    EXPECT_EQ(core.SetMergeFileUnit(9223372036854775807ULL), 0);
    EXPECT_EQ(core.SetTreatSmallFileType(0), 0);
    EXPECT_EQ(core.SetTreatSmallFileType(4), 0);
}

// Needs no fixture: the function gets the current time as an argument, so neither a core nor a
// clock is involved.
TEST(UploadPlanTime, PassesOnlyOnceTheTimeOfDayIsLater) {
    struct Case {
        const char* plan;
        QTime now;
        bool passed;
    };
    // The comparison is strict and to the millisecond: a plan for 10:00:00 has not passed at
    // exactly 10:00 but has one millisecond later. Text that is no time behaves like 00:00:00:
    // "noon" has passed at 10:00 but not at midnight itself.
    const Case cases[] = {
        {"00:00:00", QTime(10, 0), true},  {"23:59:59", QTime(10, 0), false},
        {"10:00:00", QTime(10, 0), false}, {"10:00:00", QTime(10, 0, 0, 1), true},
        {"09:59:59", QTime(10, 0), true},  {"noon", QTime(10, 0), true},
        {"noon", QTime(0, 0), false},
    };
    for (const Case& c : cases) {
        // The message prints milliseconds, since two of the cases differ only in those.
        EXPECT_EQ(uploadPlanTimePassed(c.plan, c.now), c.passed)
            << c.plan << " at " << c.now.toString("hh:mm:ss.zzz").toStdString();
    }
}

}  // namespace
