// The program started with the test's LD_PRELOAD library nrx_stall_open: while `fifo` exists
// as a FIFO, an open of a path that contains `mark` waits in the system for a writer of it,
// as a thread stuck on a disk that does not answer; or with its LD_AUDIT library, whose
// loads wait so.
#pragma once

#include <memory>
#include <string>

#include "ProgramRun.h"

namespace nrx::test {

std::unique_ptr<ProgramRun> StartWithStallingOpens(const std::string& mark, const std::string& fifo,
                                                   const ProgramStart& start = ProgramStart());
// The program alone, so started on the test's display; nothing is waited for.
std::unique_ptr<ChildProcess> StartProgramWithStallingOpens(const std::string& mark,
                                                            const std::string& fifo);
// The program alone, started with the test's LD_AUDIT library nrx_stall_load: while `fifo`
// exists as a FIFO, the loader's load of a library whose path contains `mark` waits for a
// writer of it, as on a machine too busy to let the start go on.
std::unique_ptr<ChildProcess> StartProgramWithStallingLoads(const std::string& mark,
                                                            const std::string& fifo);
// Lets an open stuck on the FIFO go on, if the program still waits in it.
void ReleaseStalledOpen(const std::string& fifo);

class LocalApi;
// SIGTERM ends the program with 0 within the exit's limit, its task database whole; once the
// opens held on `fifo` go on, it starts again, signs in and ends again.
void ExpectEndsAndStartsAgain(ProgramRun& run, LocalApi& api, const std::string& fifo);

}  // namespace nrx::test
