#include "shell/CFileChooser.h"

#include <QFileDialog>

namespace {

const char kStartFolder[] = "/home";

}  // namespace

QStringList CFileChooser::ChooseFiles() {
    return QFileDialog::getOpenFileNames(nullptr, QString(), kStartFolder, QString());
}

QString CFileChooser::ChooseFolder() {
    return QFileDialog::getExistingDirectory(nullptr, QString(), kStartFolder,
                                             QFileDialog::ShowDirsOnly);
}
