// Processes that end while the kit's threads are busy (kit_exit_child): a thread working
// as the kit's threads do and a transfer receiving, their session never ended. Every exit
// is clean (status 0, and no sanitizer's report in a sanitized build) and leaves in the
// client's folder only what the kit writes there: its log, its store, the partial download
// and its resume files. NRX_EXIT_ROUNDS sets the number of exits (100 unless told; 1,000 for a
// longer search).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DevServerProcess.h"
#include "FileBytes.h"
#include "TempDir.h"
#include "TransferChildClient.h"

namespace kittest {
namespace {

int Rounds() {
    const char* text = std::getenv("NRX_EXIT_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 100;
}

bool Ends(const std::string& name, const std::string& end) {
    return name.size() >= end.size() &&
           name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// What the kit may leave in the folder of a download (the store with its journal or its
// write-ahead log).
bool KitsOwn(const std::string& name) {
    return name == "kit.log" || name == "store.db" || name == "store.db-journal" ||
           name == "store.db-wal" || name == "store.db-shm" || Ends(name, ".norix") ||
           (name[0] == '.' && Ends(name, ".rbm"));
}

std::vector<std::string> Stray(const std::string& folder) {
    std::vector<std::string> stray;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {"(folder gone)"};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !KitsOwn(name)) stray.push_back(name);
    }
    closedir(dir);
    return stray;
}

TEST(ExitStressTest, ExitsWithTheLogAndAReceiveBusyAreClean) {
    // Small segments: segments start all the time, each setting up its digest and cipher.
    nrx::test::DevServerConfig config;
    config.extraArgs = {"--segment-size", "262144"};
    nrx::test::DevServerProcess server(config);
    nrx::test::TempDir work;
    const std::string source = work.path() + "/source.bin";
    std::string data(32 << 20, '\0');
    unsigned state = 7;
    for (char& c : data) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    ASSERT_TRUE(nrx::test::WriteFileBytes(source, data));
    const std::string uploader = work.path() + "/uploader.db";
    const std::string fileId =
        MakePackage(server.RestPort(), uploader, 0, source, {"--encryption", "1"});
    RunToEnd(StartClient(server.RestPort(), uploader, 0, {"upload", fileId}));

    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("exit " + std::to_string(round));
        nrx::test::TempDir folder;
        int status = -1;
        {
            // Exits from the first data up to 20 ms after it, spread over the rounds.
            nrx::test::ChildProcess child(
                {"/bin/sh", "-c",
                 "cd \"$1\" && exec \"$2\" --port \"$3\" --file \"$4\" --after-us \"$5\" 2>&1",
                 "sh", folder.path(), KIT_EXIT_CHILD, std::to_string(server.RestPort()), fileId,
                 std::to_string(round * 7919 % 20000)});
            std::string line, said;
            bool receiving = false;
            while (child.ReadLine(&line)) {
                // The kit's own console lines may run into it.
                receiving = receiving || Ends(line, "receiving");
                said += line + "\n";
            }
            status = child.Wait();
            EXPECT_TRUE(receiving) << said;
            // A report may come from a thread while the process's own exit wins the race.
            EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
            EXPECT_EQ(said.find("runtime error"), std::string::npos) << said;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Stray(folder.path()), std::vector<std::string>{});
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace kittest
