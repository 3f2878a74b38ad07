// The identity of this machine and system as the server is told them.
//
// The device identity is derived from the system's machine id (/etc/machine-id, else
// /var/lib/dbus/machine-id) as a name-based UUID under the application id, so the raw
// machine id never leaves the machine. It is stable across runs, upper-case, without braces,
// and empty when no machine id can be read.
#pragma once

#include <QString>
#include <QStringList>

// Writes the device identity into buffer (at most size bytes with the terminator; empty
// when there is none); returns 0.
int getdeviceuuid(char* buffer, int size);
// The files the machine id is read from, first readable wins. Tests point them elsewhere.
void setMachineIdPaths(const QStringList& paths);

// The kit's operating-system type of this system (Linux).
int osType();
// "Linux" directly followed by the kernel release.
QString osDetail();
