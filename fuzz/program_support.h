// The desktop program's code inside a fuzz target: one QCoreApplication for the process and
// a made-up home for everything the program stores, so a run touches none of the user's
// files and starts no other program.
#pragma once

#include <QByteArray>
#include <QString>

// Makes the application (named as the program) with HOME and the XDG folders below the
// scratch folder and PATH on an empty folder, and silences Qt's messages. Call once, from
// LLVMFuzzerInitialize.
void StartProgramApplication();

// The made-up home (it exists).
QString ProgramHome();

// Replaces the file at `path` with `bytes`, creating its folder; aborts on failure.
void PutProgramFile(const QString& path, const QByteArray& bytes);
