// ServerConfig.xml: the servers the user has signed in to, in the application data folder.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <ServerList>
//       <Server>
//           <Default>true</Default>
//           <Name>office</Name>
//           <URL>https://files.example</URL>
//       </Server>
//   </ServerList>
#pragma once

#include "core/DamagedFile.h"

#include <QString>
#include <QVector>

struct ServerEntry {
    QString name;
    QString url;  // as entered: scheme, host, optional port and path
    bool isDefault = false;

    bool operator==(const ServerEntry& other) const {
        return name == other.name && url == other.url && isDefault == other.isDefault;
    }
};

// The file in the application data folder.
QString ServerConfigPath();

// Appends the entries of the file at `path` to `list`: 0 when read, -1 when the file cannot
// be opened, -2 when it is not well-formed XML (the list is then unchanged). An entry is made
// for each URL element, from the latest Name and Default read before it, so a Server without
// a Default of its own inherits the one before it.
int ReadServerConfig(const QString& path, QVector<ServerEntry>* list);

// ReadServerConfig, except that a file which is not well-formed is moved aside, appended to
// `setAside` and replaced by a fresh file holding `list` as it is.
int ReadServerConfigOrSetAside(const QString& path, QVector<ServerEntry>* list,
                               QList<SetAsideFile>* setAside);

// Replaces the file at `path` with `list`, creating its folder when missing. A file that
// cannot be written is left as it was.
void WriteServerConfig(const QString& path, const QVector<ServerEntry>& list);
