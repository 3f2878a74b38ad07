// The seeds of the desktop program's fuzz targets: requests of the local API, gate definitions
// written by the gates' own writer, the server's answers, update documents and the stored
// files, each valid or one field off.
#include "write_program_seeds.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <iterator>

#include "gates/TGBaseFile.h"
#include "local_api_input.h"
#include "repeated_names.h"

namespace {

using Bytes = std::string;

// Builds one serialized request whose announced length matches its body. Origin and key are stored
// as given, but the flags that send them are left to the caller; only the host and length flags
// are added here.
Bytes Request(uint8_t flags, const Bytes& method, const Bytes& target, const Bytes& body = {},
              const Bytes& origin = {}, const Bytes& key = {}) {
    LocalApiInput input;
    input.flags = flags | kSendHost | kSendContentLength;
    input.method = method;
    input.target = target;
    input.host = "127.0.0.1:" + std::to_string(kLocalApiPort);
    input.origin = origin;
    input.key = key;
    input.contentLength = std::to_string(body.size());
    input.body = body;
    return WriteLocalApiInput(input);
}

// Most requests carry the session key so that they get past the key check to their route. The
// activation, preflight and foreign page requests send an origin instead, and a few are wrong in a
// single respect.
void LocalApiSeeds(const SeedWriter& write) {
    const std::string t = "local_api";
    const Bytes api = "/norix/local/v1/";
    const uint8_t keyed = kSendKey | kSessionKey;
    write(t, "app", Request(0, "GET", api + "app"));
    write(t, "active-from-saved-server",
          Request(kSendOrigin, "POST", api + "active",
                  R"({"protocol":"https","domain":"files.example.com","port":443,"token":"T",)"
                  R"("isForce":1,"browserType":10})",
                  kLocalApiSavedServer));
    write(t, "preflight-of-saved-server",
          Request(kSendOrigin, "OPTIONS", api + "active", {}, kLocalApiSavedServer));
    write(t, "foreign-page",
          Request(kSendOrigin, "GET", api + "app", {}, "https://pages.example.net"));
    // kSendKey without kSessionKey, so the key sent is the text given here.
    write(t, "wrong-key", Request(kSendKey, "POST", api + "keepalive", {}, {}, "0123abcd"));
    write(t, "keepalive", Request(keyed, "POST", api + "keepalive"));
    write(t, "no-route", Request(keyed, "GET", api + "nothing-here"));
    write(t, "options", Request(keyed, "GET", api + "options"));
    write(t, "set-options",
          Request(keyed, "POST", api + "options",
                  R"({"logLevel":2,"maxUploadBitrate":1000000,"mtuSize":1400,)"
                  R"("uploadPlanMode":2,"uploadPlanTime":"23:30:00","language":1})"));
    write(t, "task-list",
          Request(keyed, "GET",
                  api + "task-list?taskType=upload&taskFinish=0&pageNum=1&pageSize=20"));
    // The id holds both a percent escape and a plus sign, two spellings that query decoders may
    // treat differently.
    write(t, "task-query-escaped",
          Request(keyed, "GET", api + "task?taskType=download&taskId=t%201+2"));
    write(t, "bitrate-list",
          Request(keyed, "GET", api + "taskbitrate-list?taskId=t1&start=3&taskType=upload"));
    // In a raw string the escape stays as six plain characters, so the zero appears only once the
    // JSON parser decodes the name, between a and b.
    write(
        t, "package-name-with-zero",
        Request(
            keyed, "POST", api + "package",
            R"({"projectId":"p1","title":"T","fileNames":["/nowhere/a\u0000b"],"folderNames":[]})"));
    write(t, "drop-files",
          Request(keyed, "PUT", api + "drag-files",
                  R"([{"fileName":"/nowhere/a.txt","lastModifiedTime":1700000000000}])"));
    write(t, "file-number",
          Request(keyed, "POST", api + "file-number", R"({"folders":["/nowhere"]})"));
    write(t, "download-task",
          Request(keyed, "POST", api + "task",
                  R"({"taskType":"download","start":1,"fileIds":["f1"]})"));
    write(t, "gate-query", Request(keyed, "GET", api + "tg?tgPath=%2Fnowhere%2Fgate"));
    write(t, "new-gate",
          Request(keyed, "POST", api + "tg",
                  R"({"tgPath":"/nowhere/gate","tgName":"g","receiverIDs":["r1"],"depth":2})"));
    // Filled by hand because Request would announce the true length. The body has 38 bytes but 12
    // are announced, which ends it right after the first colon.
    LocalApiInput cut;
    cut.flags = kSendHost | keyed | kSendContentLength;
    cut.method = "POST";
    cut.target = api + "delete-tasks";
    cut.host = "localhost:" + std::to_string(kLocalApiPort);
    cut.contentLength = "12";
    cut.body = R"({"taskType":"upload","taskIds":["t1"]})";
    write(t, "body-longer-than-announced", WriteLocalApiInput(cut));
    // The page's activation (no key asked), then routes of each body shape.
    const Bytes routes[][2] = {
        {"POST", "active"}, {"POST", "options"}, {"PUT", "drag-files"}, {"POST", "tg"}};
    // Routes and texts are paired by index, so a new text needs a route here. The third text is an
    // array at its top level and goes to drag-files, which takes an array.
    static_assert(std::size(routes) == std::size(kRepeatedNameSeeds));
    for (size_t i = 0; i < std::size(routes); ++i) {
        // Only the first route is sent with the saved server's origin and without a key; the
        // others are keyed and have an empty origin.
        const bool active = i == 0;
        write(t, kRepeatedNameSeeds[i].name,
              Request(active ? kSendOrigin : keyed, routes[i][0], api + routes[i][1],
                      kRepeatedNameSeeds[i].text, active ? kLocalApiSavedServer : Bytes()));
    }
}

// Produces the bytes of a definition by letting the gates' writer save it in a temporary folder
// and reading the file back, so the seeds follow the writer's format. The folder is deleted on
// return, after the file, declared later, has closed.
Bytes GateFile(const TGBase& base) {
    QTemporaryDir folder;
    // Each step runs only if the one before it succeeded. A failure ends the seed writer instead
    // of leaving a bad seed behind.
    if (!folder.isValid() || !QDir(folder.path()).mkdir(".tg") ||
        !WriteTGBaseFile(folder.path(), base)) {
        std::fprintf(stderr, "cannot write a gate definition\n");
        std::exit(1);
    }
    QFile file(TGMetaFilePath(folder.path(), "tgbase.dat"));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// One complete definition is the base; the other seeds are cut or patched copies of its bytes, or
// the same gate written with a field cleared. Changing the path or the receivers here also affects
// the byte patterns and lengths used below.
void GateSeeds(const SeedWriter& write) {
    const std::string t = "tgbase_file";
    TGBase base = GateCreationDefaults();
    base.tgPath = "/home/u/gate";
    base.tgName = "gate";
    base.createTime = 1700000000;
    base.projectID = "p1";
    base.ownerID = "u42";
    base.receiverIDs = QStringList{"r1", "r2", "r3"};
    const Bytes full = GateFile(base);
    write(t, "full-definition", full);
    // Dropping the last 20 bytes leaves the earlier fields whole and ends the file in the middle
    // of an item.
    write(t, "cut-inside-a-receiver", full.substr(0, full.size() - 20));
    TGBase none = base;
    none.receiverIDs.clear();
    write(t, "no-receivers", GateFile(none));
    // The count of three receivers made a hundred million.
    Bytes absurd = full;
    // The explicit length of 4 is needed because a plain literal would end at its first zero. The
    // search takes the first match of a big-endian 3, so the pattern must follow the number of
    // receivers set above.
    const size_t count = absurd.find(Bytes("\0\0\0\3", 4));
    // 0x05F5E100 is 100000000. Four bytes replace four, so all that follows keeps its place and
    // only the count disagrees with the data.
    if (count != Bytes::npos) absurd.replace(count, 4, Bytes("\x05\xF5\xE1\x00", 4));
    write(t, "receiver-count-absurd", absurd);
    // The path item alone: four bytes of length and twelve characters of UTF-16.
    write(t, "path-only", full.substr(0, 4 + 2 * 12));
}

// The leading byte picks the reader: 1 a package, 2 one file, 3 a file page, 4 a file array. This
// is not the numbering of rest_parsers.h, where 0 is a file page.
void CoreRestSeeds(const SeedWriter& write) {
    const std::string t = "core_rest_answer";
    const Bytes file =
        R"({"id":"f1","composition":0,"name":"a.bin","type":1,"mode":420,"size":3000,)"
        R"("path":"/p/","abs_path":"/abs/a.bin","digest_method":1,)"
        R"("digest":"900150983cd24fb0d6963f7d28e17f72","encryption_type":0,)"
        R"("encryption_block_size":992,"package_id":"pk1","project_id":"pr1"})";
    write(t, "error",
          "\x00"
          R"({"errno":1203,"message":"no"})");
    write(
        t, "package",
        Bytes("\x01") +
            R"({"id":"pk1","project_id":"pr1","project_name":"P","title":"T",)"
            R"("notes":"N","create_at":1700000000,"size":3000,"files_num":2,"files_num_file":1})");
    write(t, "package-deleted", Bytes("\x01") + R"({"id":"pk1","is_deleted":true})");
    write(t, "file-info", "\x02" + file);
    // The second file has just an id and a type, so the reader meets absent fields after a
    // complete record. The total agrees with the two entries.
    write(t, "file-page",
          "\x03" + Bytes(R"({"total_num":2,"files":[)") + file + R"(,{"id":"f2","type":0}]})");
    // The same record twice, so two files of one answer share the id f1.
    write(t, "file-array", "\x04[" + file + "," + file + "]");
    write(t, "file-name-too-long",
          "\x02" + Bytes(R"({"id":"f1","name":")") + Bytes(600, 'n') + "\"}");
    // Each to a reader of its shape: the error, a file page, a file array, a package.
    const char readers[] = {'\x00', '\x03', '\x04', '\x01'};
    static_assert(std::size(readers) == std::size(kRepeatedNameSeeds));
    for (size_t i = 0; i < std::size(readers); ++i) {
        // Joining a char to a string adds one byte even when it is zero, so the first text keeps
        // its selector.
        write(t, kRepeatedNameSeeds[i].name, readers[i] + Bytes(kRepeatedNameSeeds[i].text));
    }
}

// The versions are placed around the target's own version, 3.0.1 Build 20. The newer one has a
// lower build number, 2 against 20, so the leading parts have to decide before the build does.
void UpdateSeeds(const SeedWriter& write) {
    const std::string t = "update_document";
    write(t, "newer",
          R"({"mac":{"version":"3.1.0 Build 2","downloadUrl":"https://dl.example/a.dmg"}})");
    write(t, "same",
          R"({"mac":{"version":"3.0.1 Build 20","downloadUrl":"https://dl.example/a.dmg"}})");
    // Besides being older, it has an http address, which the target does not allow in a verdict.
    write(t, "older-plain-address",
          R"({"mac":{"version":"2.9.9","downloadUrl":"http://dl.example/a"}})");
    write(t, "two-parts", R"({"mac":{"version":"3.1","downloadUrl":"https://dl.example/a"}})");
    // The middle part, 99999999999, does not fit in 32 bits, and the address is a number where a
    // string is expected.
    write(t, "huge-part", R"({"mac":{"version":"3.99999999999.0","downloadUrl":1}})");
    // The zero byte is built by count, since in a literal it would end the text. A reader that
    // stops at the zero sees a whole document; one that uses the length sees trailing junk.
    write(t, "zero-inside", Bytes(R"({"mac":{"version":"4.0.0"}})") + Bytes(1, '\0') + "junk");
    for (const RepeatedNameSeed& seed : kRepeatedNameSeeds) write(t, seed.name, seed.text);
}

// Covers both paths of the target: files that read and are written back, and one that is not
// well-formed and is set aside.
void ServerConfigSeeds(const SeedWriter& write) {
    const std::string t = "server_config";
    write(t, "two-servers",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServerList>\n"
          " <Server><Default>true</Default><Name>office</Name><URL>https://files.example</URL></"
          "Server>\n"
          " <Server><Name>lab &amp; co</Name><URL>http://10.0.0.5:8080/x</URL></Server>\n"
          "</ServerList>\n");
    // The CDATA name reads as a<b, which must be escaped again when written back, and the numeric
    // entity puts a letter outside ASCII into the address.
    write(t, "entity-and-cdata",
          "<ServerList><Server><Name><![CDATA[a<b]]></Name><URL>https://h&#233;.example</URL>"
          "</Server></ServerList>");
    // Name is still open when Server closes, which XML forbids.
    write(t, "not-well-formed", "<ServerList><Server><Name>a</Server>");
    write(t, "other-root", "<Servers><URL>https://x.example</URL></Servers>");
}

void PreferencesSeeds(const SeedWriter& write) {
    const std::string t = "preferences";
    write(t, "full",
          "[General]\nLogLevel=2\nDownloadDir=/home/u/Downloads\nsubDirAccount=true\n"
          "subDirSender=false\nsubDirWorkspace=0\nMaxUploadBitrate=1000000\n"
          "MaxDownloadBitrate=0\nSmallFileUnit=1048576\nMergeFileUnit=104857600\n"
          "MaxUploadConcurrentNum=3\nMaxDownloadConcurrentNum=3\nEncryptionType=1\n"
          "MtuSize=1400\nTreatSmallFileType=1\nDigestMethod=2\nLanguage=1\n\n"
          "[Plan]\nUploadPlanMode=2\nDownloadPlanMode=0\nUploadPlanTime=23:30:00\n");
    write(t, "number-with-text", "[General]\nLogLevel=two\n");
    write(t, "boolean-other-word", "[General]\nsubDirSender=yes\n");
    // After C++ escaping the file holds two backslashes, which Qt's INI format reads as one. In
    // that format @Invalid() stands for an invalid variant, not for text.
    write(t, "quoted-and-escaped",
          "[General]\nDownloadDir=\"/home/u/a b\\\\c\"\nLanguage=@Invalid()\n");
    // An unquoted comma makes Qt's INI format read a list of strings where one time is expected.
    write(t, "list-value", "[Plan]\nUploadPlanTime=10:00:00, 11:00:00\n");
}

}  // namespace

// QCoreApplication keeps references to argc and argv, so they are static and outlive it, and the
// name is a writable array because argv is not const. Qt allows one application object at a time,
// so the caller must not hold another.
void WriteProgramSeeds(const SeedWriter& write) {
    static int argc = 1;
    static char name[] = "fuzz_seeds";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    LocalApiSeeds(write);
    GateSeeds(write);
    CoreRestSeeds(write);
    UpdateSeeds(write);
    ServerConfigSeeds(write);
    PreferencesSeeds(write);
}
