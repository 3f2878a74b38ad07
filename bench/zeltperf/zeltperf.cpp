// nrx-zeltperf: moves one synthetic file with zelt_putFile or zelt_getFile and prints
// what it cost. Each half prints one line of key=value fields.
//
//   nrx-zeltperf server [--bind ADDR] [--port N] [--transfers N] [common options]
//       serves N transfers (default 1), one line per transfer; "listening port=P" first
//   nrx-zeltperf client --host ADDR --port N --size MIB [--get] [common options]
//       puts (or with --get fetches) a file of MIB mebibytes
//   nrx-zeltperf local --size MIB [--get] [common options]
//       both halves in one process on 127.0.0.1 (a quick check of the harness)
//   common options: --backend udp|ws  --encryption 0..5  --mtu BYTES  --rate-cap MBIT
//   --init-rate MBIT (the rate a sender starts at; at most 2147)
//   --trace (client): the progress every 100 ms on standard error
//   --prompt (client): no start wait, completion acknowledged at once (as the kit sets it)
//   --time-limit S (client): stop after S seconds and measure what moved until then
//   --repeat N (client): N transfers one after another, each a new session; one more
//       line for all of them (count, goodput, milliseconds per transfer)
//   --log-level 0..4: the protocol's own log on standard error
//
// Client fields: goodput_mbit (file bits / wall time of the put or get), steady_mbit (the
// rate while the second half of the file moved), wire_ratio (payload bytes put on the
// wire / file bytes, when this side sends), cpu_s (this process's user + system time).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pattern_files.h"
#include "zelt/zelt.h"
#include "zelt/zelt_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kMostSessions = 64;  // a server's children at once

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    std::string bind = "0.0.0.0";
    int port = 0;
    int64_t sizeBytes = 0;
    bool get = false;
    int32_t backend = ZELT_BACKEND_UDP;
    int32_t encryption = 0;
    int32_t mtu = 1500;
    int32_t rateCapMbit = 0;
    int32_t initRateMbit = 0;
    int transfers = 1;
    bool trace = false;
    bool prompt = false;  // client: no start wait, completion acknowledged at once (the kit's way)
    int32_t logLevel = 0;
    double timeLimit = 0;  // client: stop the transfer after this many seconds (0: never)
    int repeat = 1;        // client: transfers one after another
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets the options both halves share; false when the protocol refuses one.
bool Configure(ZeltHandle* handle, const PatternFiles& files, const Options& options) {
    if (zelt_setCallbacks(handle, files.callbacks()) != 0) return false;
    if (zelt_setOpt(handle, ZELT_OPT_ENCRYPTION, &options.encryption, 4) != 0) return false;
    if (zelt_setOpt(handle, ZELT_OPT_MTU, &options.mtu, 4) != 0) return false;
    if (options.rateCapMbit > 0) {
        const int32_t bits = options.rateCapMbit * 1000000;
        if (zelt_setOpt(handle, ZELT_OPT_MAX_BITRATE, &bits, 4) != 0) return false;
    }
    if (options.initRateMbit > 0) {
        const int32_t bits = options.initRateMbit * 1000000;
        if (zelt_setOpt(handle, ZELT_OPT_INIT_BITRATE, &bits, 4) != 0) return false;
    }
    if (options.prompt) {
        const int32_t on = 1;
        if (zelt_setOpt(handle, ZELT_OPT_PROMPT, &on, 4) != 0) return false;
    }
    return true;
}

// Samples the transfer's progress so the rate after the start-up can be told apart.
class ProgressProbe {
public:
    ProgressProbe(ZeltHandle* handle, double timeLimit) : handle_(handle), timeLimit_(timeLimit) {
        thread_ = std::thread([this] { run(); });
    }
    ~ProgressProbe() { finish(); }

    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // One line per tenth of a second: time, done and wire megabytes, reported rate.
    void print(FILE* out) const {
        double next = 0;
        for (const Sample& s : samples_) {
            if (s.seconds < next) continue;
            next = s.seconds + 0.1;
            std::fprintf(out, "trace t=%.2f done_mb=%.1f wire_mb=%.1f rate_mbit=%.1f\n", s.seconds,
                         s.bytes / 1048576.0, s.wireBytes / 1048576.0, s.rate / 1e6);
        }
    }

    // Bits per second while the file went from half to nine tenths done (or to the last
    // progress seen before the end); 0 when that took less than a tenth of a second.
    double steadyBitsPerSecond(int64_t size) const {
        const Sample* half = firstAtLeast(size / 2);
        const Sample* most = firstAtLeast(size * 9 / 10);
        if (!most && !samples_.empty()) most = &samples_.back();
        if (!half || !most || most->seconds - half->seconds < 0.1) return 0;
        return (most->bytes - half->bytes) * 8.0 / (most->seconds - half->seconds);
    }

    // Bytes done when the time limit stopped the transfer; 0 when it did not.
    int64_t stoppedAt() const { return stoppedAt_; }

private:
    struct Sample {
        double seconds;
        int64_t bytes;
        int64_t wireBytes;
        int32_t rate;
    };

    void run() {
        const Clock::time_point start = Clock::now();
        while (!stop_.load()) {
            TransferStat stat{};
            if (zelt_getOpt(handle_, ZELT_OPT_STAT, &stat, sizeof stat) == 0) {
                samples_.push_back(
                    {SecondsSince(start), stat.bytesDone, stat.wireBytes, stat.rate});
            }
            if (timeLimit_ > 0 && stoppedAt_ == 0 && SecondsSince(start) >= timeLimit_) {
                stoppedAt_ = stat.bytesDone > 0 ? stat.bytesDone : 1;
                zelt_stopPutFile(handle_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const Sample* firstAtLeast(int64_t bytes) const {
        for (const Sample& s : samples_) {
            if (s.bytes >= bytes) return &s;
        }
        return nullptr;
    }

    ZeltHandle* handle_;
    double timeLimit_;
    int64_t stoppedAt_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Sample> samples_;
    std::thread thread_;
};

// What one client transfer moved, and in how long.
struct Outcome {
    int64_t moved = 0;
    double wall = 0;
    bool stopped = false;
};

int RunClient(const Options& options, Outcome* outcome = nullptr) {
    PatternFiles files;
    ZeltHandle* handle = zelt_open(ZELT_ROLE_CLIENT, options.backend);
    if (!handle || !Configure(handle, files, options)) {
        std::fprintf(stderr, "zeltperf: client set-up failed\n");
        return 1;
    }
    const std::string name = PatternFiles::NameFor(options.sizeBytes);
    const double cpu0 = CpuSeconds();
    const Clock::time_point start = Clock::now();
    int32_t rc;
    double steady;
    int64_t stoppedAt;
    {
        ProgressProbe probe(handle, options.timeLimit);
        rc = options.get
                 ? zelt_getFile(handle, options.host.c_str(), static_cast<uint16_t>(options.port),
                                name.c_str())
                 : zelt_putFile(handle, options.host.c_str(), static_cast<uint16_t>(options.port),
                                name.c_str(), nullptr, options.sizeBytes);
        probe.finish();
        steady = probe.steadyBitsPerSecond(options.sizeBytes);
        stoppedAt = probe.stoppedAt();
        if (options.trace) probe.print(stderr);
    }
    const double wall = SecondsSince(start);
    const double cpu = CpuSeconds() - cpu0;
    TransferStat stat{};
    zelt_getOpt(handle, ZELT_OPT_STAT, &stat, sizeof stat);
    zelt_close(handle);
    // A receiving client must have every byte, checked against the pattern; a transfer the
    // time limit stopped is measured by what it moved until then.
    const int64_t moved = stoppedAt > 0 ? stoppedAt : options.sizeBytes;
    const bool intact = stoppedAt > 0 || !options.get ||
                        (files.mismatches() == 0 && files.verifiedBytes() == options.sizeBytes);
    std::printf(
        "client dir=%s result=%d stopped=%d intact=%d size_bytes=%lld wall_s=%.3f "
        "goodput_mbit=%.1f steady_mbit=%.1f wire_ratio=%.4f cpu_s=%.3f\n",
        options.get ? "get" : "put", rc, stoppedAt > 0 ? 1 : 0, intact ? 1 : 0,
        static_cast<long long>(moved), wall, moved * 8 / wall / 1e6, steady / 1e6,
        options.get ? 0.0 : static_cast<double>(stat.wireBytes) / moved, cpu);
    std::fflush(stdout);
    if (outcome) *outcome = {moved, wall, stoppedAt > 0};
    return (rc == 0 || stoppedAt > 0) && intact ? 0 : 1;
}

// Transfers one after another, each on a fresh handle (a new session), until `repeat`
// are done or the time limit runs out; one line for all of them.
int RunRepeated(Options options) {
    const Clock::time_point start = Clock::now();
    const double limit = options.timeLimit;
    int64_t moved = 0;
    int done = 0;
    int rc = 0;
    for (; done < options.repeat && rc == 0; ++done) {
        if (limit > 0) {
            options.timeLimit = limit - SecondsSince(start);
            if (options.timeLimit <= 0) break;
        }
        Outcome outcome;
        rc = RunClient(options, &outcome);
        moved += outcome.moved;
        if (outcome.stopped) break;
    }
    const double wall = SecondsSince(start);
    std::printf(
        "repeat count=%d result=%d size_bytes=%lld wall_s=%.3f goodput_mbit=%.1f "
        "transfer_ms=%.1f\n",
        done, rc, static_cast<long long>(moved), wall, moved * 8 / wall / 1e6,
        done > 0 ? wall * 1000 / done : 0.0);
    return rc;
}

uint16_t BoundPort(ZeltHandle* listener) {
    const int32_t port = zelt_peer_port(listener);
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

// One served transfer: the child's end, its statistics and this process's costs.
void ServeOne(ZeltHandle* child, const PatternFiles& files, int64_t verifiedBefore) {
    const double cpu0 = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const int32_t end = zelt_wait(child);
    const double wall = SecondsSince(start);
    const double cpu = CpuSeconds() - cpu0;
    TransferStat stat{};
    zelt_getOpt(child, ZELT_OPT_STAT, &stat, sizeof stat);
    char name[256] = {};
    zelt_getName(child, name, sizeof name - 1);
    const int32_t error = zelt_getLastError(child);
    zelt_close(child);
    const int64_t size = PatternFiles::SizeOf(name);
    // A receiving child checked what it wrote; a sending one wrote nothing.
    const bool receiving = files.verifiedBytes() > verifiedBefore || files.mismatches() > 0;
    const bool intact =
        !receiving || (files.mismatches() == 0 && files.verifiedBytes() - verifiedBefore == size);
    std::printf(
        "server end=%d result=%d intact=%d verified=%lld mismatches=%lld size_bytes=%lld "
        "wall_s=%.3f wire_ratio=%.4f cpu_s=%.3f\n",
        end, error, intact ? 1 : 0, static_cast<long long>(files.verifiedBytes() - verifiedBefore),
        static_cast<long long>(files.mismatches()), static_cast<long long>(size), wall,
        receiving || size <= 0 ? 0.0 : static_cast<double>(stat.wireBytes) / size, cpu);
    std::fflush(stdout);
}

// Listens and serves `transfers` transfers (0: until killed), each on its own thread from
// its acceptance on: a child that lingers (its client's closing packet was lost) must not
// keep the next one waiting in the backlog, where its data would be dropped.
int RunServer(const Options& options, std::atomic<uint16_t>* boundPort = nullptr) {
    PatternFiles files;
    ZeltHandle* listener = zelt_open(ZELT_ROLE_SERVER, options.backend);
    if (!listener || !Configure(listener, files, options) ||
        zelt_bind(listener, options.bind.c_str(), static_cast<uint16_t>(options.port)) != 0 ||
        zelt_listen(listener, kMostSessions) != 0) {
        std::fprintf(stderr, "zeltperf: cannot listen on %s:%d\n", options.bind.c_str(),
                     options.port);
        if (boundPort) boundPort->store(1);
        return 1;
    }
    const uint16_t port = BoundPort(listener);
    std::printf("listening port=%u\n", port);
    std::fflush(stdout);
    if (boundPort) boundPort->store(port);
    std::vector<std::thread> served;
    while (options.transfers == 0 || static_cast<int>(served.size()) < options.transfers) {
        // The UDP zelt_accept never waits; the WebSocket one waits a little itself.
        ZeltHandle* child = zelt_accept(listener);
        if (!child) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int64_t before = files.verifiedBytes();
        served.emplace_back([&files, child, before] { ServeOne(child, files, before); });
    }
    for (std::thread& t : served) t.join();
    zelt_close(listener);
    return 0;
}

int RunLocal(Options options) {
    Options server = options;
    server.bind = "127.0.0.1";
    std::atomic<uint16_t> port{0};
    std::thread serverThread([&] { RunServer(server, &port); });
    while (port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (port.load() == 1) {
        serverThread.join();
        return 1;
    }
    options.port = port.load();
    options.host = "127.0.0.1";
    const int rc = RunClient(options);
    serverThread.join();
    return rc;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: nrx-zeltperf server [--bind ADDR] [--port N] [--transfers N] [opts]\n"
        "       nrx-zeltperf client --host ADDR --port N --size MIB [--get] [opts]\n"
        "       nrx-zeltperf local --size MIB [--get] [opts]\n"
        "  opts: --backend udp|ws --encryption 0..5 --mtu BYTES --rate-cap MBIT\n"
        "        --init-rate MBIT --time-limit S --repeat N --trace --prompt --log-level N\n");
    return 2;
}

bool ParseArgs(int argc, char** argv, Options* o) {
    if (argc < 2) return false;
    o->mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--get" || arg == "--trace" || arg == "--prompt") {
            (arg == "--get" ? o->get : arg == "--trace" ? o->trace : o->prompt) = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--host") {
            o->host = value;
        } else if (arg == "--bind") {
            o->bind = value;
        } else if (arg == "--port") {
            o->port = std::atoi(value);
        } else if (arg == "--size") {
            o->sizeBytes = static_cast<int64_t>(std::atof(value) * 1048576);
        } else if (arg == "--backend") {
            if (std::strcmp(value, "udp") == 0) {
                o->backend = ZELT_BACKEND_UDP;
            } else if (std::strcmp(value, "ws") == 0) {
                o->backend = ZELT_BACKEND_WS;
            } else {
                return false;
            }
        } else if (arg == "--encryption") {
            o->encryption = std::atoi(value);
        } else if (arg == "--mtu") {
            o->mtu = std::atoi(value);
        } else if (arg == "--init-rate") {
            o->initRateMbit = std::atoi(value);
        } else if (arg == "--rate-cap") {
            o->rateCapMbit = std::atoi(value);
        } else if (arg == "--repeat") {
            o->repeat = std::atoi(value);
        } else if (arg == "--time-limit") {
            o->timeLimit = std::atof(value);
        } else if (arg == "--log-level") {
            o->logLevel = std::atoi(value);
        } else if (arg == "--transfers") {
            o->transfers = std::atoi(value);
        } else {
            return false;
        }
    }
    const bool needsSize = o->mode == "client" || o->mode == "local";
    return !needsSize || o->sizeBytes > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArgs(argc, argv, &options)) return Usage();
    zelt_global_init();
    zelt_setLogLevel(options.logLevel);
    if (options.mode == "server") return RunServer(options);
    if (options.mode == "client") {
        return options.repeat > 1 ? RunRepeated(options) : RunClient(options);
    }
    if (options.mode == "local") return RunLocal(options);
    return Usage();
}
