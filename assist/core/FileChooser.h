// The file and folder dialogs the web page asks for. The core holds no window code: the
// shell registers an implementation (Qt's dialogs), which the core calls on the GUI thread
// only, one dialog at a time.
#pragma once

#include <QString>
#include <QStringList>

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // The absolute paths chosen in a multi-file dialog; empty when cancelled.
    virtual QStringList ChooseFiles() = 0;
    // The absolute path of the chosen folder; empty when cancelled.
    virtual QString ChooseFolder() = 0;
};

// One item dropped on the web page: its name and modification time (ms since the epoch).
struct FileAttr {
    QString fileName;
    qint64 lastModifiedTime = 0;
};
