// nrx-linkemu: an emulated wide-area link between two network interfaces, for the
// benchmarks. Every frame that arrives on one interface is read with an AF_PACKET raw
// socket, passed through that direction's LinkModel (loss, drop-tail queue, rate, delay)
// and written to the other interface when its time comes. One thread per direction.
// Runs until SIGINT or SIGTERM, then prints one line of counts per direction.
//
//   nrx-linkemu --if-a IF --if-b IF [--a2b SPEC] [--b2a SPEC]
//   SPEC: comma-separated delay_us=N, loss_ppm=N, rate_kbit=N, queue_bytes=N, seed=N
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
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

std::atomic<bool> g_stop{false};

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

struct Counts {
    uint64_t forwarded = 0, lost = 0, queueFull = 0, ringFull = 0, oversize = 0, sendErrors = 0;
};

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

class Direction {
public:
    Direction(std::string name, int in, int out, const LinkDirection& params)
        : name_(std::move(name)), in_(in), out_(out), model_(params), ring_(new Slot[kRingSlots]) {}

    void run() {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        while (!g_stop.load(std::memory_order_relaxed)) {
            sendDue(NowNs());
            wait();
            receive();
        }
    }

    void print() const {
        std::printf(
            "%s forwarded=%llu lost=%llu queue_full=%llu ring_full=%llu oversize=%llu "
            "send_errors=%llu\n",
            name_.c_str(), ull(counts_.forwarded), ull(counts_.lost), ull(counts_.queueFull),
            ull(counts_.ringFull), ull(counts_.oversize), ull(counts_.sendErrors));
    }

private:
    static unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
    size_t held() const { return tail_ - head_; }
    Slot& at(size_t i) { return ring_[i % kRingSlots]; }

    void sendDue(int64_t now) {
        while (held() > 0 && at(head_).departure <= now) {
            mmsghdr msgs[kBatch];
            iovec iov[kBatch];
            int n = 0;
            while (n < kBatch && held() > static_cast<size_t>(n) &&
                   at(head_ + n).departure <= now) {
                Slot& slot = at(head_ + n);
                iov[n] = {slot.data, static_cast<size_t>(slot.length)};
                msgs[n] = {};
                msgs[n].msg_hdr.msg_iov = &iov[n];
                msgs[n].msg_hdr.msg_iovlen = 1;
                ++n;
            }
            int sent = sendmmsg(out_, msgs, static_cast<unsigned>(n), 0);
            if (sent <= 0) {
                // A frame the device refused is lost, as on a real link.
                ++counts_.sendErrors;
                sent = 1;
            }
            counts_.forwarded += static_cast<uint64_t>(sent);
            head_ += static_cast<size_t>(sent);
        }
    }

    void wait() {
        int64_t timeout = kIdleWaitNs;
        if (held() > 0) timeout = at(head_).departure - NowNs();
        if (timeout <= 0) timeout = 0;
        timespec ts{static_cast<time_t>(timeout / 1000000000),
                    static_cast<long>(timeout % 1000000000)};
        pollfd fd{in_, POLLIN, 0};
        ppoll(&fd, 1, &ts, nullptr);
    }

    void receive() {
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {scratch_[i], sizeof scratch_[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(in_, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n <= 0) return;
        const int64_t now = NowNs();
        for (int i = 0; i < n; ++i) {
            const int32_t length = static_cast<int32_t>(msgs[i].msg_len);
            if (length > kSlotBytes) {
                ++counts_.oversize;
                continue;
            }
            int64_t departure = 0;
            switch (model_.admit(now, length, &departure)) {
                case LinkVerdict::Lost:
                    ++counts_.lost;
                    continue;
                case LinkVerdict::QueueFull:
                    ++counts_.queueFull;
                    continue;
                case LinkVerdict::Forward:
                    break;
            }
            if (held() == kRingSlots) {
                ++counts_.ringFull;
                continue;
            }
            Slot& slot = at(tail_++);
            slot.departure = departure;
            slot.length = length;
            std::memcpy(slot.data, scratch_[i], static_cast<size_t>(length));
        }
    }

    std::string name_;
    int in_;
    int out_;
    LinkModel model_;
    std::unique_ptr<Slot[]> ring_;
    size_t head_ = 0;
    size_t tail_ = 0;
    uint8_t scratch_[kBatch][kSlotBytes];
    Counts counts_;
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
        } else if (key == "loss_ppm") {
            if (value > 1000000) return false;
            out->lossPpm = static_cast<uint32_t>(value);
        } else if (key == "rate_kbit") {
            out->rateKbit = value;
        } else if (key == "queue_bytes") {
            out->queueBytes = value;
        } else if (key == "seed") {
            out->seed = static_cast<uint64_t>(value);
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

int Usage() {
    std::fprintf(stderr,
                 "usage: nrx-linkemu --if-a IF --if-b IF [--a2b SPEC] [--b2a SPEC]\n"
                 "  SPEC: delay_us=N,loss_ppm=N,rate_kbit=N,queue_bytes=N,seed=N\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* ifA = nullptr;
    const char* ifB = nullptr;
    LinkDirection a2b, b2a;
    b2a.seed = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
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
    if (!ifA || !ifB || argc % 2 == 0) return Usage();
    const int a = OpenRaw(ifA);
    const int b = OpenRaw(ifB);
    if (a < 0 || b < 0) return 1;

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto forward = std::make_unique<Direction>("a2b", a, b, a2b);
    auto backward = std::make_unique<Direction>("b2a", b, a, b2a);
    std::thread t1([&] { forward->run(); });
    std::thread t2([&] { backward->run(); });
    std::fprintf(stderr, "linkemu: forwarding between %s and %s\n", ifA, ifB);
    t1.join();
    t2.join();
    forward->print();
    backward->print();
    std::fflush(stdout);
    close(a);
    close(b);
    return 0;
}
