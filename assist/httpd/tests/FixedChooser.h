// File dialogs that answer with what the test put in them.
#pragma once

#include <QString>
#include <QStringList>

#include "core/FileChooser.h"

class FixedChooser final : public FileChooser {
public:
    QStringList ChooseFiles() override { return files; }
    QString ChooseFolder() override { return folder; }
    QStringList files;
    QString folder;
};
