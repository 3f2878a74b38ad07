#include "SampleFolder.h"

#include <QDir>
#include <QDirIterator>
#include <random>

#include "FileBytes.h"

namespace nrx::test {
namespace {

std::string SeededBytes(std::mt19937& random, int size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

}  // namespace

QString MakeSampleFolder(const QString& parent, const QString& name, int largeBytes) {
    const QString root = parent + "/" + name;
    QDir().mkpath(root + "/notes");
    QDir().mkpath(root + "/images/small");
    std::mt19937 random(26);
    for (int i = 0; i < 12; ++i) {
        WriteFileBytes((root + QString("/images/small/part-%1.bin").arg(i)).toStdString(),
                       SeededBytes(random, 100 + i * 37));
    }
    WriteFileBytes((root + "/notes/readme.txt").toStdString(), "moved end to end\n");
    WriteFileBytes((root + "/notes/empty.txt").toStdString(), "");
    WriteFileBytes((root + "/large.bin").toStdString(), SeededBytes(random, largeBytes));
    return root;
}

QStringList RelativeFilePaths(const QString& root) {
    QStringList paths;
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) paths.append(QDir(root).relativeFilePath(files.next()));
    paths.sort();
    return paths;
}

::testing::AssertionResult SameFolderFiles(const QString& original, const QString& copy) {
    const QStringList wanted = RelativeFilePaths(original);
    const QStringList got = RelativeFilePaths(copy);
    if (got != wanted) {
        return ::testing::AssertionFailure()
               << "files differ: got [" << got.join(", ").toStdString() << "] want ["
               << wanted.join(", ").toStdString() << "]";
    }
    for (const QString& path : wanted) {
        const ::testing::AssertionResult same =
            SameBytes(ReadFileBytes((copy + "/" + path).toStdString()),
                      ReadFileBytes((original + "/" + path).toStdString()));
        if (!same)
            return ::testing::AssertionFailure() << path.toStdString() << ": " << same.message();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace nrx::test
