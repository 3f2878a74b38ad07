// File and folder choosing for the web page, dropped items and file counting. A local-API
// thread asks for a dialog and waits; the dialog runs on the GUI thread through the shell's
// FileChooser; its answer comes back through the select lock and condition. The wait ends
// with the answer, after a time-out, or when the choice is released as the program closes.
//
// Lock: m_mutex_select guards every field; nothing is taken under it, and it is not held
// while a dialog is open or while the host is called.
#pragma once

#include "core/FileChooser.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

class FileChoiceHost;

class FileChoice {
public:
    explicit FileChoice(FileChoiceHost& host);
    // Releases waiting choices and waits until they have left.
    ~FileChoice();
    FileChoice(const FileChoice&) = delete;
    FileChoice& operator=(const FileChoice&) = delete;

    // The shell's dialogs (called on the GUI thread); without them every dialog answers as
    // cancelled.
    void RegisterFileChooser(FileChooser* chooser);
    // Block the calling thread until the dialog closes (a cancelled one answers 0 with
    // nothing chosen); the session guard's code; 16 while another dialog is open.
    int ChooseLocalFiles(QStringList& fileNames);
    int ChooseLocalFolder(QString& folderName);
    // On the GUI thread, for a request: asks the chooser for files or a folder and answers
    // the waiting thread.
    void AnswerSelection(bool folder);
    // A new session may open a dialog even while a choice of the last one still waits.
    void ClearSelecting();
    // Ends every waiting choice and waits until the waiters have left; later choices answer
    // as cancelled.
    void ReleaseChooseWaits();
    // Dropped items found by name and time in the front folder, its parent or the Desktop.
    int DragLocalFiles(const QList<FileAttr>& items, QStringList& fileNames,
                       QStringList& folderNames);
    // Adds the number of files below the folders to count.
    int GetFileNumber(const QStringList& folders, int& count);

private:
    int ChooseLocal(bool folder, QStringList& fileNames, QString& folderName);
    void handle_getFileNumber(const QString& folder, int& count);

    FileChoiceHost& m_Host;
    QMutex m_mutex_select;
    QWaitCondition m_cond_selectfinish;
    FileChooser* m_FileChooser = nullptr;
    bool m_IsSelecting = false;
    quint64 m_SelectRequested = 0;  // choices asked for so far
    quint64 m_SelectAnswered = 0;   // the latest choice a dialog answered
    int m_SelectWaiters = 0;
    bool m_SelectClosing = false;
    QStringList m_SelectedFileNames;
    QString m_SelectedFolderName;
};
