// The dialogs behind the web page's choose-files and choose-folder: what the user picks comes
// back as absolute paths, a cancel as nothing.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "shell/CFileChooser.h"

namespace {

// Answers the next file dialog with `answer` once it shows.
void AnswerDialog(const std::function<void(QFileDialog*)>& answer) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        answer(dialog);
    });
    poll->start(10);
}

TEST(FileChooserTest, ChosenFilesAndFolderComeBackAsAbsolutePaths) {
    QTemporaryDir root;
    const QString a = root.path() + "/it's a.txt";
    const QString b = root.path() + "/b.bin";
    for (const QString& path : {a, b}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    CFileChooser chooser;
    AnswerDialog([&](QFileDialog* dialog) {
        dialog->setDirectory(root.path());
        dialog->selectFile("\"it's a.txt\" \"b.bin\"");
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QStringList files = chooser.ChooseFiles();
    files.sort();
    EXPECT_EQ(files, (QStringList{b, a})) << files.join("|").toStdString();

    AnswerDialog([&](QFileDialog* dialog) {
        EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
        // Typed rather than selected: a selection waits for the folder's listing, which a
        // loaded machine may not have read by the time the dialog is accepted.
        auto* typed = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(typed, nullptr);
        typed->setText(root.path());
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const QString chosen = chooser.ChooseFolder();
    EXPECT_EQ(QDir(chosen).canonicalPath(), QDir(root.path()).canonicalPath())
        << chosen.toStdString() << " vs " << root.path().toStdString();

    AnswerDialog([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_TRUE(chooser.ChooseFiles().isEmpty());
}

}  // namespace
