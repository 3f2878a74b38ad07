// Every setting written at once through POST options comes back from GET options and
// stands in preferences.ini; shared by the tests over the fake kit and over the real one.
#pragma once

#include <QString>

#include <functional>
#include <string>

// One request of the local API with the session's key: its reply body.
using ApiCall = std::function<std::string(const std::string& method, const std::string& path,
                                          const std::string& body)>;

// downloads: an existing folder the download folder is set to.
void ExpectEverySettingRoundTrips(const ApiCall& call, const QString& downloads);
