// The dialogs behind the web page's choose-files and choose-folder: what the user picks comes
// back as absolute paths, a cancel as nothing; in the Chinese program the dialog's own texts
// and columns are Chinese.
#include <QAbstractItemModel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "ShellWindows.h"
#include "shell/CFileChooser.h"
#include "shell/CLoginUI.h"

namespace nrx::test {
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

class FileChooserLanguageTest : public ShellWindows {};

TEST_F(FileChooserLanguageTest, TheChineseProgramsChooserSpeaksChinese) {
    Start({}, 1);
    CFileChooser chooser([this] { return static_cast<QWidget*>(login_); });
    AnswerDialog([](QFileDialog* dialog) {
        // Not the desktop's own chooser, which would speak the system's language.
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        const auto label = [dialog](const char* name) {
            auto* found = dialog->findChild<QLabel*>(name);
            return found ? found->text() : QString();
        };
        EXPECT_EQ(label("lookInLabel"), QString::fromUtf8("查找范围："));
        EXPECT_EQ(label("fileNameLabel"), QString::fromUtf8("文件名称(&N)："));
        EXPECT_EQ(label("fileTypeLabel"), QString::fromUtf8("文件类型："));
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), QString::fromUtf8("打开(&O)"));
        EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取消"));
        const QAbstractItemModel* model =
            dialog->findChild<QAbstractItemModel*>("qt_filesystem_model");
        ASSERT_NE(model, nullptr);
        QStringList columns;
        for (int column = 0; column < model->columnCount(); ++column) {
            columns << model->headerData(column, Qt::Horizontal).toString();
        }
        EXPECT_EQ(columns.join("|"), QString::fromUtf8("名称|体积|类型|修改日期"));
        dialog->reject();
    });
    EXPECT_TRUE(chooser.ChooseFiles().isEmpty());
}

}  // namespace
}  // namespace nrx::test
