// Paths and names that arrive from the page. The file calls take a path up to its first zero
// character, while every check before them reads the whole text: such a text would pass the
// checks as one path and be used as another. A route refuses it before anything reads it.
#pragma once

#include <QString>
#include <QStringList>

bool HoldsZero(const QString& text);
bool AnyHoldsZero(const QStringList& texts);
