// A warning the program shows without waiting for an answer: the user reads and closes it
// while everything goes on.
#pragma once

#include <QString>

class QWidget;

// Shows `text` over parent (null: a window of its own), centred on parent's window wherever
// that window is put, named `name` for those who look for it; the notice, which deletes itself
// when closed.
QWidget* ShowNotice(QWidget* parent, const QString& title, const QString& text,
                    const QString& name);
