// A running server with three accounts (demo, bob, carol), segments of 10 bytes and a
// bit-rate cap of 5000, and a client per account.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiClient.h"
#include "DevServerProcess.h"

namespace devserver::test {

nrx::test::DevServerConfig FixtureConfig();

// A package body from demo to the given receivers: a 25-byte file "a.bin" (three
// segments), an empty folder "d", and `extraFiles` more file objects.
std::string PackageBody(const std::string& receivers = "[\"bob\"]",
                        const std::string& extraFiles = std::string());

class ServerFixture : public ::testing::Test {
protected:
    ServerFixture();
    explicit ServerFixture(nrx::test::DevServerConfig config);
    // Every test ends with a clean stop of the server: exit status 0.
    ~ServerFixture() override;

    // Creates a package as demo; fails the test unless it is created.
    std::string CreatePackage(const std::string& body = PackageBody());
    // The ids of a package's files in order, as `client` sees them.
    std::vector<std::string> FileIds(const std::string& packageId, const ApiClient& client);
    // The ids of a file's segments in order.
    std::vector<std::string> SegmentIds(const std::string& fileId);
    // Sets a segment's upload state through the test hook.
    void SetUploadState(const std::string& segmentId, int state);
    // The keep-alive items for `client`, as "type/operation/package_id" texts.
    std::vector<std::string> Events(const ApiClient& client);

    nrx::test::DevServerProcess server_;
    ApiClient demo_;
    ApiClient bob_;
    ApiClient carol_;
    ApiClient hooks_;
};

}  // namespace devserver::test
