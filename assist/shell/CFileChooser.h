// The file and folder dialogs the web page asks for through the core, shown on the GUI thread
// over the window they speak for.
#pragma once

#include <functional>

#include "core/FileChooser.h"

class QFileDialog;
class QWidget;

class CFileChooser : public FileChooser {
public:
    // `owner` names, as each dialog opens, the window it belongs to (none: its own window).
    explicit CFileChooser(std::function<QWidget*()> owner = nullptr);

    QStringList ChooseFiles() override;
    QString ChooseFolder() override;

private:
    // True when the user chose.
    bool run(QFileDialog& dialog);

    std::function<QWidget*()> m_owner;
};
