// The local API's TLS identity, made per install: a small certificate authority and, signed
// by it, a server certificate for 127.0.0.1 and localhost. Nothing is shipped with the
// program. The private keys are written 0600 in the application data folder. A key and
// certificate that an operator places there under the server's file names are used as they
// are (for example a certificate for a public name that resolves to 127.0.0.1).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

struct TlsIdentity {
    QByteArray keyPem;   // the server's private key
    QByteArray certPem;  // the server's certificate (and any chain after it)
    QStringList dnsNames;  // the DNS names the certificate is issued for
    QString authorityCertFile;  // the made authority's certificate; empty for an operator's
};

// File names inside the folder.
extern const char kServerKeyFile[];         // "localapi.key"
extern const char kServerCertFile[];        // "localapi.crt"
extern const char kAuthorityKeyFile[];      // "localapi-ca.key"
extern const char kAuthorityCertFile[];     // "localapi-ca.crt"

// Loads the server key and certificate from `folder`, making the authority and a fresh
// server certificate first when they are missing, or when a certificate this install made
// has expired. False with `error` set when nothing usable could be read or made.
bool LoadOrMakeTlsIdentity(const QString& folder, TlsIdentity* identity, QString* error);

// The DNS names in a PEM certificate's subject alternative names.
QStringList CertificateDnsNames(const QByteArray& certPem);
