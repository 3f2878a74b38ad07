// Makes the user's own browsers trust the install's local authority, so the server's page
// opened in them (browser mode) can reach the local API. Linux browsers read the user's NSS
// certificate database; with `certutil` present the authority is added there once.
#pragma once

#include <QString>

// $HOME/.pki/nssdb.
QString UserNssDatabase();

// Adds the PEM certificate `authorityCertFile` to the NSS database `database` as a trusted
// authority for web servers, unless it is there already. False when there is no database,
// no certutil, or certutil failed; the program then works in its own browser window only.
bool TrustAuthorityInNssDatabase(const QString& authorityCertFile, const QString& database);
