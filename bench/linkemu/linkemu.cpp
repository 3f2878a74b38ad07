// nrx-linkemu: an emulated wide-area link between two network interfaces, for the
// benchmarks. Every frame that arrives on one interface is read with an AF_PACKET raw
// socket, passed through that direction's LinkModel (loss, drop-tail queue, rate, delay)
// and written to the other interface when its time comes. Two threads per direction.
// Runs until SIGINT or SIGTERM, then prints one line of counts per direction; SIGUSR1
// prints the counts so far (a benchmark tells one tool's drops from the next one's); SIGUSR2
// swaps both directions' rate and queue with their "then" ones (a link that falls or rises
// while a transfer runs, and back).
//
//   nrx-linkemu --if-a IF --if-b IF [--a2b SPEC] [--b2a SPEC] [--realtime]
//   SPEC: comma-separated delay_us=N, jitter_us=N, loss_ppm=N, rate_kbit=N, queue_bytes=N,
//         seed=N, and then_ms=N, then_rate_kbit=N, then_queue_bytes=N: the rate and queue
//         N ms after the start
//   --realtime: forward at a real-time scheduling priority
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_model.h"

namespace {

constexpr int kSlotBytes = 2048;      // room for one frame of a 1500-byte MTU
constexpr size_t kRingSlots = 32768;  // frames in flight per direction
constexpr int kBatch = 64;            // frames per recvmmsg / sendmmsg
constexpr int kSocketBuffer = 32 << 20;
constexpr int64_t kIdleWaitNs = 100000000;
// Frames due within this much are sent together: one wake-up per frame would cost more
// CPU than the forwarding itself at gigabit rates.
constexpr int64_t kReleaseSlackNs = 50000;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_report{false};
std::atomic<int> g_toggles{0};  // SIGUSR2s so far: each swaps the link's rate and queue

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Slot {
    int64_t departure;
    int32_t length;
    uint8_t data[kSlotBytes];
};

// Each written by one thread, read by the main thread while they run.
using Count = std::atomic<uint64_t>;
struct Counts {
    Count lost{0}, queueFull{0}, ringFull{0}, oversize{0};
};

void Add(Count* count, uint64_t n = 1) {
    count->fetch_add(n, std::memory_order_relaxed);
}

unsigned long long Read(const Count& count) {
    return count.load(std::memory_order_relaxed);
}

// A raw socket on one interface: frames the host sends out of it are not seen again.
int OpenRaw(const char* ifname) {
    const unsigned index = if_nametoindex(ifname);
    if (index == 0) {
        std::fprintf(stderr, "linkemu: no interface %s\n", ifname);
        return -1;
    }
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) {
        std::perror("linkemu: socket");
        return -1;
    }
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        std::perror("linkemu: bind");
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // Frames go straight to the device: no qdisc adds a queue of its own.
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    return fd;
}

// One direction of the link: a receiving thread reads frames, decides their fate and
// queues them; a sending thread writes each one out when it is due. The two share a ring
// of slots (one producer, one consumer), so a slow send never delays the reading.
class Direction {
public:
    Direction(std::string name, int in, int out, const LinkDirection& params)
        : name_(std::move(name)), in_(in), out_(out), model_(params), ring_(new Slot[kRingSlots]) {}

    void start(bool realtime) {
        model_.start(NowNs());
        receiver_ = std::thread([this, realtime] {
            Prepare(realtime);
            receiveLoop();
        });
        sender_ = std::thread([this, realtime] {
            Prepare(realtime);
            sendLoop();
        });
    }

    void join() {
        receiver_.join();
        sender_.join();
    }

    // The counts so far, with the frames the kernel dropped before this thread could read
    // them (the kernel's count starts again at every reading). Main thread only.
    void print() {
        tpacket_stats stats{};
        socklen_t length = sizeof stats;
        if (getsockopt(in_, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
            socketDrops_ += stats.tp_drops;
        std::printf(
            "%s forwarded=%llu lost=%llu queue_full=%llu ring_full=%llu oversize=%llu "
            "send_errors=%llu socket_drops=%llu\n",
            name_.c_str(), Read(forwarded_), Read(counts_.lost), Read(counts_.queueFull),
            Read(counts_.ringFull), Read(counts_.oversize), Read(sendErrors_), socketDrops_);
    }

private:
    Slot& at(size_t i) { return ring_[i % kRingSlots]; }

    void Prepare(bool realtime) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        // The link must not lose frames because a busy machine did not schedule it.
        if (realtime) {
            sched_param param{};
            param.sched_priority = 10;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
                std::fprintf(stderr, "linkemu: no real-time priority for %s\n", name_.c_str());
            }
        }
    }

    void receiveLoop() {
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        while (!g_stop.load(std::memory_order_relaxed)) {
            pollfd fd{in_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            for (;;) {
                for (int i = 0; i < kBatch; ++i) {
                    iov[i] = {scratch_[i], sizeof scratch_[i]};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                for (const int toggles = g_toggles.load(); toggled_ != toggles; ++toggled_)
                    model_.toggle();
                const int n = recvmmsg(in_, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
                if (n <= 0) break;
                admit(msgs, n, NowNs());
            }
        }
    }

    void admit(const mmsghdr* msgs, int n, int64_t now) {
        size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t head = head_.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            const int32_t length = static_cast<int32_t>(msgs[i].msg_len);
            if (length > kSlotBytes) {
                Add(&counts_.oversize);
                continue;
            }
            int64_t departure = 0;
            switch (model_.admit(now, length, &departure)) {
                case LinkVerdict::Lost:
                    Add(&counts_.lost);
                    continue;
                case LinkVerdict::QueueFull:
                    Add(&counts_.queueFull);
                    continue;
                case LinkVerdict::Forward:
                    break;
            }
            if (tail - head == kRingSlots) {
                Add(&counts_.ringFull);
                continue;
            }
            Slot& slot = at(tail++);
            slot.departure = departure;
            slot.length = length;
            std::memcpy(slot.data, scratch_[i], static_cast<size_t>(length));
        }
        tail_.store(tail, std::memory_order_release);
        { std::lock_guard<std::mutex> guard(wakeLock_); }
        wake_.notify_one();
    }

    // Departures only grow, so the sender sleeps until its oldest frame is due; a frame
    // that arrives meanwhile is never due earlier.
    void sendLoop() {
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        while (!g_stop.load(std::memory_order_relaxed)) {
            size_t head = head_.load(std::memory_order_relaxed);
            const size_t tail = tail_.load(std::memory_order_acquire);
            const int64_t now = NowNs();
            if (head == tail) {
                std::unique_lock<std::mutex> guard(wakeLock_);
                wake_.wait_for(guard, std::chrono::milliseconds(100), [this, head] {
                    return tail_.load(std::memory_order_acquire) != head || g_stop.load();
                });
                continue;
            }
            if (at(head).departure > now + kReleaseSlackNs) {
                SleepNs(std::min<int64_t>(at(head).departure - now, kIdleWaitNs));
                continue;
            }
            int n = 0;
            while (n < kBatch && head + n != tail &&
                   at(head + n).departure <= now + kReleaseSlackNs) {
                Slot& slot = at(head + n);
                iov[n] = {slot.data, static_cast<size_t>(slot.length)};
                msgs[n] = {};
                msgs[n].msg_hdr.msg_iov = &iov[n];
                msgs[n].msg_hdr.msg_iovlen = 1;
                ++n;
            }
            int sent = sendmmsg(out_, msgs, static_cast<unsigned>(n), 0);
            if (sent <= 0) {
                // A frame the device refused is lost, as on a real link.
                Add(&sendErrors_);
                sent = 1;
            }
            Add(&forwarded_, static_cast<uint64_t>(sent));
            head_.store(head + static_cast<size_t>(sent), std::memory_order_release);
        }
    }

    static void SleepNs(int64_t ns) {
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&ts, nullptr);
    }

    std::string name_;
    int in_;
    int out_;
    LinkModel model_;
    int toggled_ = 0;  // receiving thread: the toggles the model took
    std::unique_ptr<Slot[]> ring_;
    std::atomic<size_t> head_{0};  // next slot to send; the sending thread moves it
    std::atomic<size_t> tail_{0};  // next free slot; the receiving thread moves it
    uint8_t scratch_[kBatch][kSlotBytes];
    Counts counts_;                       // receiving thread
    Count forwarded_{0};                  // sending thread
    Count sendErrors_{0};                 // sending thread
    unsigned long long socketDrops_ = 0;  // main thread
    std::mutex wakeLock_;                 // with wake_: the sender waits for an empty ring to fill
    std::condition_variable wake_;
    std::thread receiver_;
    std::thread sender_;
};

bool ParseSpec(const char* text, LinkDirection* out) {
    std::string spec(text);
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(',', pos);
        if (end == std::string::npos) end = spec.size();
        const std::string item = spec.substr(pos, end - pos);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = item.substr(0, eq);
        char* rest = nullptr;
        const long long value = std::strtoll(item.c_str() + eq + 1, &rest, 10);
        if (*rest != 0 || value < 0) return false;
        if (key == "delay_us") {
            out->delayNs = value * 1000;
        } else if (key == "jitter_us") {
            out->jitterNs = value * 1000;
        } else if (key == "loss_ppm") {
            if (value > 1000000) return false;
            out->lossPpm = static_cast<uint32_t>(value);
        } else if (key == "rate_kbit") {
            out->rateKbit = value;
        } else if (key == "queue_bytes") {
            out->queueBytes = value;
        } else if (key == "seed") {
            out->seed = static_cast<uint64_t>(value);
        } else if (key == "then_ms") {
            out->thenAfterNs = value * 1000000;
        } else if (key == "then_rate_kbit") {
            out->thenRateKbit = value;
        } else if (key == "then_queue_bytes") {
            out->thenQueueBytes = value;
        } else {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

void OnSignal(int) {
    g_stop.store(true);
}

void OnReport(int) {
    g_report.store(true);
}

void OnToggle(int) {
    g_toggles.fetch_add(1);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nrx-linkemu --if-a IF --if-b IF [--a2b SPEC] [--b2a SPEC] [--realtime]\n"
                 "  SPEC: delay_us=N,jitter_us=N,loss_ppm=N,rate_kbit=N,queue_bytes=N,seed=N,\n"
                 "        then_ms=N,then_rate_kbit=N,then_queue_bytes=N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* ifA = nullptr;
    const char* ifB = nullptr;
    LinkDirection a2b, b2a;
    b2a.seed = 2;
    bool realtime = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--realtime") {
            realtime = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        if (option == "--if-a") {
            ifA = argv[i + 1];
        } else if (option == "--if-b") {
            ifB = argv[i + 1];
        } else if (option == "--a2b") {
            if (!ParseSpec(argv[i + 1], &a2b)) return Usage();
        } else if (option == "--b2a") {
            if (!ParseSpec(argv[i + 1], &b2a)) return Usage();
        } else {
            return Usage();
        }
    }
    if (!ifA || !ifB) return Usage();
    const int a = OpenRaw(ifA);
    const int b = OpenRaw(ifB);
    if (a < 0 || b < 0) return 1;

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction report {};
    report.sa_handler = OnReport;
    report.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &report, nullptr);
    struct sigaction toggle {};
    toggle.sa_handler = OnToggle;
    toggle.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &toggle, nullptr);
    // Only the main thread takes the report signal: the forwarding threads inherit it
    // blocked, so no send or wait of theirs is cut short by it.
    sigset_t reportOnly;
    sigemptyset(&reportOnly);
    sigaddset(&reportOnly, SIGUSR1);
    sigaddset(&reportOnly, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &reportOnly, nullptr);

    auto forward = std::make_unique<Direction>("a2b", a, b, a2b);
    auto backward = std::make_unique<Direction>("b2a", b, a, b2a);
    forward->start(realtime);
    backward->start(realtime);
    pthread_sigmask(SIG_UNBLOCK, &reportOnly, nullptr);
    std::fprintf(stderr, "linkemu: forwarding between %s and %s\n", ifA, ifB);
    int toggles = 0;
    while (!g_stop.load()) {
        if (g_toggles.load() != toggles) {
            toggles = g_toggles.load();
            std::fprintf(stderr, "linkemu: the link changes (%d)\n", toggles);
        }
        if (g_report.exchange(false)) {
            forward->print();
            backward->print();
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    forward->join();
    backward->join();
    forward->print();
    backward->print();
    std::fflush(stdout);
    close(a);
    close(b);
    return 0;
}
