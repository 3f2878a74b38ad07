// ServerConfig.xml as the program loads it: a file that is not well-formed is moved aside and
// replaced by a fresh one that reads; a file that reads keeps its servers when the program
// writes them back.
#include <QFile>

#include "fuzz_support.h"
#include "program_support.h"
#include "shell/ServerConfigFile.h"

namespace {

QString g_file;
QString g_copy;

// The XML reader drops a text of blanks alone: such a name or address reads back empty.
QVector<ServerEntry> AsReadBack(QVector<ServerEntry> servers) {
    for (ServerEntry& server : servers) {
        if (server.name.trimmed().isEmpty()) server.name.clear();
        if (server.url.trimmed().isEmpty()) server.url.clear();
    }
    return servers;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartProgramApplication();
    g_file = ProgramHome() + "/servers/ServerConfig.xml";
    g_copy = ProgramHome() + "/servers/written.xml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PutProgramFile(g_file, QByteArray(reinterpret_cast<const char*>(data), int(size)));
    QVector<ServerEntry> servers;
    QList<SetAsideFile> setAside;
    const int read = ReadServerConfigOrSetAside(g_file, &servers, &setAside);
    FUZZ_CHECK(read == 0 || read == -2);
    if (read == -2) {
        FUZZ_CHECK(servers.isEmpty() && setAside.size() == 1 && QFile::exists(setAside[0].movedTo));
        QVector<ServerEntry> fresh;
        FUZZ_CHECK(ReadServerConfig(g_file, &fresh) == 0 && fresh.isEmpty());
        QFile::remove(setAside[0].movedTo);
        return 0;
    }
    FUZZ_CHECK(setAside.isEmpty());
    WriteServerConfig(g_copy, servers);
    QVector<ServerEntry> again;
    FUZZ_CHECK(ReadServerConfig(g_copy, &again) == 0);
    FUZZ_CHECK(again == AsReadBack(servers));
    return 0;
}
