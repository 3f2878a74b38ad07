#include "shell/DialogLook.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

const char kBlueButtonStyle[] =
    "left: 1257px;top: 373px;width: 68px;height: 32px;line-height: 17px;border-radius: "
    "2px;background-color: rgba(33, 150, 243, 1);color: rgba(255, 255, 255, 1);font-size: "
    "12px;text-align: center;border: 1px solid rgba(255, 255, 255, 0);";

namespace {

const char kCloseButtonStyle[] =
    "QPushButton{border:0px;image:url(:/resource/image/mac_close.png)}"
    "QPushButton:hover{image:url(:/resource/image/mac_close_hover.png)}"
    "QPushButton:pressed{image:url(:/resource/image/mac_close_press.png)}";

}  // namespace

void MakeDialogSurface(QDialog* dialog, const QString& objectName) {
    // A dialog still, so that one given a parent is a window of its own above it.
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    dialog->setObjectName(objectName);
    // Texts without a colour of their own are drawn in the dialogs' grey.
    dialog->setStyleSheet("QWidget#" + objectName +
                          "{background-color:#fff;border:1px solid #ccc}"
                          "QLabel, QCheckBox{color:rgba(51, 51, 51, 1)}");
    // A dialog made over another (the update check over the tip) was styled under its first
    // name already: styled again under the new one.
    dialog->style()->unpolish(dialog);
    dialog->style()->polish(dialog);
}

QLabel* AddLabel(QWidget* parent, const QRect& geometry, const QString& text, const char* style) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(geometry);
    label->setStyleSheet(style);
    return label;
}

void WidenToText(QLabel* label) {
    // The style sheet's font applies once the label is polished.
    label->ensurePolished();
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) +
                       label->contentsMargins().left() + label->contentsMargins().right();
    if (needed > label->width()) label->resize(needed, label->height());
}

QPushButton* AddButton(QWidget* parent, const QRect& geometry, const QString& text,
                       const char* style) {
    auto* button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    button->setStyleSheet(style);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton* AddCloseButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setGeometry(8, 8, 12, 12);
    button->setStyleSheet(kCloseButtonStyle);
    return button;
}

QPushButton* AddBlueButton(QWidget* parent, const QString& text, int top) {
    return AddButton(parent, QRect(parent->width() - 98, top, 68, 30), text, kBlueButtonStyle);
}

void ModalToItsWindow(QWidget* dialog) {
    dialog->setWindowModality(Qt::WindowModal);
}

void BelongTo(QWidget* dialog, QWidget* window) {
    if (dialog->parentWidget() != window) dialog->setParent(window, dialog->windowFlags());
}

void PlaceOver(QWidget* dialog, const QWidget* window) {
    const QRect area = window->geometry();
    dialog->move(area.left() + area.width() / 2 - dialog->width() / 2,
                 area.top() + area.height() / 2 - dialog->height() / 2 - 30);
}
