#include "shell/ProgramFont.h"

#include <QApplication>
#include <QFont>

void SetProgramFont() {
    QFont font;
    font.setFamilies({"WenQuanYi Micro Hei", "DejaVu Sans"});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(14);
    QApplication::setFont(font);
}
