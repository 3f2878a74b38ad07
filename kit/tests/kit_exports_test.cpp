// libNorixKit exports the NRXC_ interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Runs nm over the built library and compares the defined dynamic symbols with kInterface. The
// list holds the names as the linker sees them, so the C++ functions appear mangled and a changed
// parameter type shows up as one extra name and one missing name.
std::set<std::string> DefinedDynamicSymbols() {
    std::string command = std::string("nm -D --defined-only --format=posix ") + NRX_KIT_LIBRARY;
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string entry(line);
        // In the posix format the name comes first, so the text before the first space is the
        // symbol.
        names.insert(entry.substr(0, entry.find(' ')));
    }
    pclose(pipe);
    return names;
}

// The 31 functions: 27 under C names, four under their C++ names.
const std::set<std::string> kInterface = {
    "NRXC_Open",
    "NRXC_Close",
    "NRXC_SetServerInfo",
    "NRXC_SetOpt",
    "NRXC_GetOpt",
    "NRXC_RegistNotifier",
    "NRXC_SetIOCallbacks",
    "NRXC_ActiveApp",
    "NRXC_CloseActiveApp",
    "NRXC_CloseActiveAppWithin",
    "NRXC_RegistUsrDB",
    "NRXC_CreatePackage",
    "NRXC_CreatePackageV3",
    "NRXC_CreatePackage2",
    "NRXC_GetPackageInfo",
    "NRXC_GetPackageFileInfos",
    "NRXC_GetFileInfos",
    "NRXC_GetFileInfo",
    "NRXC_GetDownloadableFileInfos",
    "NRXC_SendFile",
    "NRXC_ReceiveFile",
    "NRXC_SendFile2",
    "NRXC_StopSendFile",
    "NRXC_StopReceiveFile",
    "NRXC_GetFilesTransferDetail",
    "NRXC_GetFileTransferDetail",
    "NRXC_ResetFilesTransferDetail",
    "NRXC_ResetFileTransferDetail",
    "_Z17NRXC_GetLastErrorP11NRXHandle_t",
    "_Z21NRXC_UnRegistNotifierP11NRXHandle_tPFiPviS1_S1_ES1_",
    "_Z10NRXC_LoginP11NRXHandle_tPKcS2_iS2_S2_S2_S2_S2_ii",
    "_Z11NRXC_LogoutP11NRXHandle_t",
};

}  // namespace

TEST(KitExports, OnlyTheInterfaceIsExported) {
    std::set<std::string> exported = DefinedDynamicSymbols();
    // A failed popen also gives an empty set; stopping here avoids reporting every function as
    // missing.
    ASSERT_FALSE(exported.empty()) << "nm found nothing in " << NRX_KIT_LIBRARY;
    for (const auto& name : exported) EXPECT_TRUE(kInterface.count(name)) << "extra: " << name;
    for (const auto& name : kInterface) EXPECT_TRUE(exported.count(name)) << "missing: " << name;
    // The set drops duplicates, so a name entered twice does not raise this count.
    EXPECT_EQ(kInterface.size(), 32u);
}
