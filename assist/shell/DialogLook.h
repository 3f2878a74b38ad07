// What the shell's small frameless dialogs share: the white surface with its thin grey border,
// labels and buttons at fixed places, the close button at the top left, and the placement
// over the window the dialog belongs to.
#pragma once

#include <QRect>
#include <QString>

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

// The style of the blue action button of the device-code and settings dialogs.
extern const char kBlueButtonStyle[];

// Frameless, and drawn white with a 1-pixel #ccc border by a style bound to `objectName`; its
// texts are dark whatever the desktop's theme, so that they read on the white.
void MakeDialogSurface(QDialog* dialog, const QString& objectName);
QLabel* AddLabel(QWidget* parent, const QRect& geometry, const QString& text, const char* style);
// Widens `label` to its text's width in its own font, never narrower than it was: texts in
// a wider font than the layout was drawn for are not cut off.
void WidenToText(QLabel* label);
// A push button with the pointing-hand cursor.
QPushButton* AddButton(QWidget* parent, const QRect& geometry, const QString& text,
                       const char* style);
// The 12 by 12 close button at 8, 8; the caller connects it.
QPushButton* AddCloseButton(QWidget* parent);
// The blue 68 by 30 action button, 98 pixels left of the parent's right edge, at `top`.
QPushButton* AddBlueButton(QWidget* parent, const QString& text, int top);
// Modal to the window it belongs to alone, not to the whole program: the tray's menu, and with
// it Quit, stays usable while it waits for an answer.
void ModalToItsWindow(QWidget* dialog);
// Makes `dialog`, a window, belong to `window` (its parent): the window manager keeps it
// above that window.
void BelongTo(QWidget* dialog, QWidget* window);
// Moves `dialog` so that its centre lies on the centre of `window` (both without frames),
// then 30 pixels higher.
void PlaceOver(QWidget* dialog, const QWidget* window);
