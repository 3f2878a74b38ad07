/*
 * Rewrites names character by character into single path components; the check and the account
 * folder both rest on that one rewrite.
 */
#include "dispatch/SafePathComponent.h"

QString SafePathComponent(const QString& name) {
    QString safe;
    safe.reserve(name.size());
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control) continue;
        safe.append(c == '/' || c == '\\' ? QChar('_') : c);
    }
    // Runs after control characters are dropped, so dots that stood behind one are leading dots
    // here too.
    for (int i = 0; i < safe.size() && safe[i] == '.'; ++i) safe[i] = '_';
    return safe;
}

bool IsSafePathComponent(const QString& name) {
    return !name.isEmpty() && SafePathComponent(name) == name;
}

QString AccountDownloadFolder(const QString& downloadDir, const QString& userName) {
    return userName.isEmpty() ? downloadDir : downloadDir + "/" + SafePathComponent(userName);
}
