// The local API's TLS identity, made per install: a small certificate authority, constrained
// to the names 127.0.0.1 and localhost, and, signed by it, a server certificate for those
// names. Nothing is shipped with the program. The authority's key lives only until the
// server certificate is signed; the server's key is written 0600 in the application data
// folder. A key and certificate that an operator places there under the server's file names
// are used as they are (for example a certificate for a public name that resolves to
// 127.0.0.1).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

struct TlsIdentity {
    QByteArray keyPem;          // the server's private key
    QByteArray certPem;         // the server's certificate (and any chain after it)
    QStringList dnsNames;       // the DNS names the certificate is issued for
    QString authorityCertFile;  // the made authority's certificate; empty for an operator's
};

// File names inside the folder.
extern const char kServerKeyFile[];      // "localapi.key"
extern const char kServerCertFile[];     // "localapi.crt"
extern const char kAuthorityKeyFile[];   // "localapi-ca.key", kept by earlier versions
extern const char kAuthorityCertFile[];  // "localapi-ca.crt"

// Loads the server key and certificate from `folder`, making a new authority and server
// certificate first when they are missing, or when a certificate this install made has
// expired or its authority's key was kept. A kept authority key is removed. False with
// `error` set when nothing usable could be read or made.
bool LoadOrMakeTlsIdentity(const QString& folder, TlsIdentity* identity, QString* error);

// The DNS names in a PEM certificate's subject alternative names.
QStringList CertificateDnsNames(const QByteArray& certPem);
