// The test certificate authority and the server certificate it signed for 127.0.0.1 and
// localhost, made at build time in the build tree.
#pragma once

#include <string>

namespace nrx::test {

std::string TestCaFile();          // PEM certificate of the test authority
std::string TestServerCertFile();  // PEM server certificate
std::string TestServerKeyFile();   // PEM private key of the server certificate

}  // namespace nrx::test
