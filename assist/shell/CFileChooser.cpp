#include "shell/CFileChooser.h"
#include "shell/DialogLook.h"

#include <QFileDialog>

namespace {

const char kStartFolder[] = "/home";

}  // namespace

CFileChooser::CFileChooser(std::function<QWidget*()> owner) : m_owner(std::move(owner)) {}

QStringList CFileChooser::ChooseFiles() {
    QFileDialog dialog(m_owner ? m_owner() : nullptr, QString(), kStartFolder);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    return run(dialog) ? dialog.selectedFiles() : QStringList();
}

QString CFileChooser::ChooseFolder() {
    QFileDialog dialog(m_owner ? m_owner() : nullptr, QString(), kStartFolder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    return run(dialog) ? dialog.selectedFiles().value(0) : QString();
}

bool CFileChooser::run(QFileDialog& dialog) {
    // Qt's own dialog, whose texts and columns follow the program's language; a desktop's
    // native chooser (GTK's, which Debian's Qt uses on most desktops) speaks the system's.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    ModalToItsWindow(&dialog);
    return dialog.exec() == QDialog::Accepted;
}
