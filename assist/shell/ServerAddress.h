// Server addresses as the login window and the main window take them: only http and https
// are loaded, and plain http only with a visible warning.
#pragma once

#include <QString>

// The address typed on the new-server page, whose field shows a fixed "https://": the text
// with "https://" in front, unless the user typed a scheme of their own, which is kept (an
// unsupported one is then refused by the load).
QString TypedServerAddress(const QString& typed);
// Starts with "https://" or "http://", letter case ignored.
bool HasWebScheme(const QString& url);
// Starts with "http://", letter case ignored.
bool IsPlainHttp(const QString& url);
// An address the login window may load: http or https, well formed, with a host.
bool IsServerAddress(const QString& url);
