// The core's file choice: its public operations forward to FileChoice, and the core is the
// choice's host, opening the dialogs through its own queued signals on the GUI thread.
#include "core/NorixCore.h"

#include "core/FileChoice.h"

void NorixCore::RegisterFileChooser(FileChooser* chooser) {
    m_FileChoice->RegisterFileChooser(chooser);
}

int NorixCore::ChooseLocalFiles(QStringList& fileNames) {
    return m_FileChoice->ChooseLocalFiles(fileNames);
}

int NorixCore::ChooseLocalFolder(QString& folderName) {
    return m_FileChoice->ChooseLocalFolder(folderName);
}

void NorixCore::ReleaseChooseWaits() {
    m_FileChoice->ReleaseChooseWaits();
}

int NorixCore::DragLocalFiles(const QList<FileAttr>& items, QStringList& fileNames,
                              QStringList& folderNames) {
    return m_FileChoice->DragLocalFiles(items, fileNames, folderNames);
}

int NorixCore::GetFileNumber(const QStringList& folders, int& count) {
    return m_FileChoice->GetFileNumber(folders, count);
}

void NorixCore::RequestSelection(bool folder) {
    if (folder) {
        emit request_selectFolder();
    } else {
        emit request_selectFiles();
    }
}

void NorixCore::onSelectedFiles() {
    m_FileChoice->AnswerSelection(false);
}

void NorixCore::onSelectedFolder() {
    m_FileChoice->AnswerSelection(true);
}
