// tgbase.dat, a gate's definition as the gates read it from the gate's ".tg" folder: whatever
// the file holds, reading it ends, a file not found damaged holds no more receivers than its
// bytes can, and its definition written anew reads back the same.
#include <QDir>

#include "fuzz_support.h"
#include "gates/TGBaseFile.h"
#include "program_support.h"

namespace {

QString g_gate;
QString g_copy;

bool Same(const TGBase& a, const TGBase& b) {
    return a.tgPath == b.tgPath && a.tgName == b.tgName && a.createTime == b.createTime &&
           a.pkgSize == b.pkgSize && a.notes == b.notes && a.projectID == b.projectID &&
           a.ownerID == b.ownerID && a.receiverIDs == b.receiverIDs &&
           a.fileSortType == b.fileSortType && a.depth == b.depth &&
           a.isShowHiddenFile == b.isShowHiddenFile && a.uploadedOption == b.uploadedOption;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartProgramApplication();
    g_gate = ProgramHome() + "/gate";
    g_copy = ProgramHome() + "/copy";
    QDir().mkpath(g_copy + "/.tg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PutProgramFile(TGMetaFilePath(g_gate, "tgbase.dat"),
                   QByteArray(reinterpret_cast<const char*>(data), int(size)));
    TGBase read;
    const bool ours = ReadTGBaseFile(g_gate, "u42", read);
    FUZZ_CHECK(!ours || (read.tgPath == g_gate && read.ownerID == "u42"));
    if (TGBaseFileIsDamaged(g_gate)) return 0;

    FUZZ_CHECK(size_t(read.receiverIDs.size()) * 4 <= size);
    FUZZ_CHECK(WriteTGBaseFile(g_copy, read));
    TGBase again;
    ReadTGBaseFile(g_copy, read.ownerID, again);
    FUZZ_CHECK(Same(read, again));
    FUZZ_CHECK(!TGBaseFileIsDamaged(g_copy));
    return 0;
}
