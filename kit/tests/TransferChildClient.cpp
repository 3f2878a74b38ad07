/*
 * Drives a client process through its standard streams: one function starts it, the others read
 * the lines it prints, each split into a word and a number. Next hands out one line per call and
 * itself answers the two refusals that are worth another try. RunToEnd goes through Next until
 * "done", while KillClient reads the raw lines, so nothing is written to a process that has been
 * killed.
 */
#include "TransferChildClient.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zelt/zelt_error.h"

namespace kittest {

Said Parse(const std::string& line) {
    Said said;
    const size_t space = line.find(' ');
    // Without a space, substr(0, npos) takes the whole line and value stays 0; "progress 40" gives
    // {"progress", 40}.
    said.word = line.substr(0, space);
    if (space != std::string::npos) said.value = std::atoll(line.c_str() + space + 1);
    return said;
}

std::unique_ptr<nrx::test::ChildProcess> StartClient(int restPort, const std::string& store,
                                                     int backend,
                                                     const std::vector<std::string>& command,
                                                     const std::vector<std::string>& options) {
    std::vector<std::string> args = {
        KIT_TRANSFER_CHILD,     "--port", std::to_string(restPort), "--store", store, "--backend",
        std::to_string(backend)};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<nrx::test::ChildProcess>(args, true);
}

std::string MakePackage(int restPort, const std::string& store, int backend,
                        const std::string& source, const std::vector<std::string>& options) {
    auto child = StartClient(restPort, store, backend, {"package", source}, options);
    std::string line;
    EXPECT_TRUE(child->ReadLine(&line));
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(Parse(line).word, "file") << line;
    // The expectations above do not return, so a line without a space gets here too: npos + 1
    // wraps to 0 and the whole line comes back.
    return line.substr(line.find(' ') + 1);
}

Said Next(nrx::test::ChildProcess& child) {
    std::string line;
    if (!child.ReadLine(&line)) {
        ADD_FAILURE() << "the client ended early";
        return {"ended", 0};
    }
    const Said said = Parse(line);
    if (said.word == "stopped" &&
        (said.value == ZELT_E_PEER_BUSY || said.value == ZELT_E_PEER_ACCESS)) {
        if (!child.WriteLine("again")) {
            ADD_FAILURE() << "the client ended early";
            return {"ended", 0};
        }
        return Next(child);
    }
    return said;
}

void RunToEnd(std::unique_ptr<nrx::test::ChildProcess> child) {
    // An early end comes back as "ended", which fails the assertion and leaves the function, so
    // the loop cannot spin on a dead child.
    for (Said said = Next(*child); said.word != "done"; said = Next(*child)) {
        ASSERT_TRUE(said.word == "resume" || said.word == "progress")
            << said.word << " " << said.value;
    }
    EXPECT_EQ(child->Wait(), 0);
}

void KillClient(nrx::test::ChildProcess& child) {
    child.Signal(SIGKILL);
    std::string line;
    bool finished = false;
    while (child.ReadLine(&line)) finished = Parse(line).word == "done";
    // The output is read to its end first, so finished tells about the very last line. SIGKILL is
    // 9, which makes the expected status 137; status 0 passes only after a final "done".
    const int status = child.Wait();
    EXPECT_TRUE(status == 128 + SIGKILL || (status == 0 && finished)) << status;
}

}  // namespace kittest
