#include "gates/TGBaseFile.h"

#include "base/StoredFile.h"
#include "gates/GateFiles.h"

#include <QBuffer>
#include <QDataStream>
#include <QSaveFile>

namespace {

// The layout was fixed with this stream version; newer defaults encode these items alike,
// but the file must never follow a library upgrade.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_5_12;

template <typename T>
void ReadIfMore(QDataStream& in, T& field) {
    if (!in.atEnd()) {
        in >> field;
    }
}

// Each receiver takes at least its length item.
constexpr qint64 kMinReceiverBytes = 4;

struct ReadOutcome {
    bool opened = false;
    bool damaged = false;
};

// Reads the items of the gate's file into out as far as the file goes. Something other than
// a file in its place (a FIFO, a link) is read as nothing, without waiting, and is damaged.
ReadOutcome ReadItems(const QString& tgPath, TGBase& out) {
    QByteArray bytes;
    switch (ReadStoredFile(TGMetaFilePath(tgPath, "tgbase.dat"), &bytes, /*followLink=*/false)) {
        case StoredRead::Read:
            break;
        case StoredRead::NotAFile:
            return {false, true};
        case StoredRead::Missing:
        case StoredRead::Unreadable:
            return {};
    }
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    QDataStream in(&file);
    in.setVersion(kStreamVersion);
    ReadIfMore(in, out.tgPath);
    ReadIfMore(in, out.tgName);
    ReadIfMore(in, out.createTime);
    ReadIfMore(in, out.pkgSize);
    ReadIfMore(in, out.notes);
    ReadIfMore(in, out.projectID);
    ReadIfMore(in, out.ownerID);
    qint32 storedCount = 0;
    ReadIfMore(in, storedCount);
    const quint32 receiverCount = quint32(storedCount);
    const bool absurdCount = qint64(receiverCount) * kMinReceiverBytes > file.size() - file.pos();
    for (quint32 i = 0; i < receiverCount && !in.atEnd(); ++i) {
        QString receiver;
        in >> receiver;
        out.receiverIDs.append(receiver);
    }
    ReadIfMore(in, out.fileSortType);
    ReadIfMore(in, out.depth);
    ReadIfMore(in, out.isShowHiddenFile);
    ReadIfMore(in, out.uploadedOption);
    return {true, absurdCount || in.status() != QDataStream::Ok};
}

}  // namespace

QString TGMetaFilePath(const QString& tgPath, const QString& fileName) {
    return AddSuffix(tgPath) + ".tg" + "/" + fileName;
}

bool WriteTGBaseFile(const QString& tgPath, const TGBase& base) {
    QSaveFile file(TGMetaFilePath(tgPath, "tgbase.dat"));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QDataStream out(&file);
    out.setVersion(kStreamVersion);
    out << base.tgPath << base.tgName << base.createTime << base.pkgSize << base.notes
        << base.projectID << base.ownerID << qint32(base.receiverIDs.size());
    for (const QString& receiver : base.receiverIDs) {
        out << receiver;
    }
    out << base.fileSortType << base.depth << base.isShowHiddenFile << base.uploadedOption;
    return out.status() == QDataStream::Ok && file.commit();
}

bool ReadTGBaseFile(const QString& tgPath, const QString& ownerID, TGBase& out) {
    return ReadItems(tgPath, out).opened && out.tgPath == tgPath && out.ownerID == ownerID;
}

bool TGBaseFileIsDamaged(const QString& tgPath) {
    TGBase ignored;
    return ReadItems(tgPath, ignored).damaged;
}
