// The file and folder dialogs the web page asks for through the core, shown on the GUI thread.
#pragma once

#include "core/FileChooser.h"

class CFileChooser : public FileChooser {
public:
    QStringList ChooseFiles() override;
    QString ChooseFolder() override;
};
