/*
 * Joins fixed file names to the NRX_TEST_TLS_DIR literal at compile time; whether the files exist
 * is not checked.
 */
#include "TestTls.h"

namespace nrx::test {

std::string TestCaFile() {
    return NRX_TEST_TLS_DIR "/ca.pem";
}
std::string TestServerCertFile() {
    return NRX_TEST_TLS_DIR "/server.pem";
}
std::string TestServerKeyFile() {
    return NRX_TEST_TLS_DIR "/server.key";
}

}  // namespace nrx::test
