// The transfer server's answers as the desktop core's own REST client reads them. Input byte 0
// picks the reader, the rest is the answer. Every text of a record stays within its field and
// ends in a zero; a list only grows; a package the answer calls deleted leaves its record
// as it was.
#include <cstring>
#include <string>

#include "core/RestJson.h"
#include "fuzz_support.h"

namespace {

enum Reader : uint8_t { kError, kPackage, kFileInfo, kFilePage, kFileArray, kReaderCount };

template <size_t N>
bool Ends(const char (&text)[N]) {
    return text[N - 1] == '\0';
}

void CheckFile(const FileStat_t& file) {
    FUZZ_CHECK(Ends(file.fileId) && Ends(file.name) && Ends(file.path) && Ends(file.absolutePath) &&
               Ends(file.remotePath) && Ends(file.digest) && Ends(file.packageId) &&
               Ends(file.projectId));
}

void CheckPackage(const PackageStat_t& package) {
    FUZZ_CHECK(Ends(package.packageId) && Ends(package.projectId) && Ends(package.projectName) &&
               Ends(package.title) && Ends(package.notes) && Ends(package.senderName));
    for (const auto& receiver : package.receivers) FUZZ_CHECK(Ends(receiver));
}

void CheckList(const QList<FileStat_t>& files, int before) {
    FUZZ_CHECK(files.size() >= before);
    for (const FileStat_t& file : files) CheckFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % kReaderCount) {
        case kError:
            ParseJson2Error(answer);
            break;
        case kPackage: {
            PackageStat_t package{};
            int32_t deleted = 0;
            const bool read = ParseJson2PkgInfo(answer, &deleted, &package);
            if (!read && deleted == -1) {
                const PackageStat_t untouched{};
                FUZZ_CHECK(std::memcmp(&package, &untouched, sizeof package) == 0);
            }
            CheckPackage(package);
            break;
        }
        case kFileInfo: {
            FileStat_t file{};
            ParseJson2FileInfo(answer, &file);
            CheckFile(file);
            break;
        }
        case kFilePage: {
            QList<FileStat_t> files{FileStat_t{}};
            int32_t total = 0;
            ParseJson2FileList_with_totalNum(answer, &total, files);
            CheckList(files, 1);
            break;
        }
        case kFileArray: {
            QList<FileStat_t> files;
            ParseJson2FileList(answer, files);
            CheckList(files, 0);
            break;
        }
    }
    return 0;
}
