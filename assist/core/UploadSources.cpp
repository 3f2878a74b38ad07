#include "core/UploadSources.h"

int UploadSources::Open(const QByteArray& path) {
    varn::FileIdentity expected;
    {
        QMutexLocker lock(&m_mutex);
        const auto found = m_expected.constFind(path);
        if (found != m_expected.constEnd()) expected = *found;
    }
    if (expected.known) return varn::OpenSameFile(path.constData(), expected);
    expected = varn::IdentifyFile(path.constData());
    const int fd = varn::OpenSameFile(path.constData(), expected);
    if (fd >= 0) Expect(path, expected);
    return fd;
}

void UploadSources::Expect(const QByteArray& path, const varn::FileIdentity& identity) {
    QMutexLocker lock(&m_mutex);
    m_expected.insert(path, identity);
}
