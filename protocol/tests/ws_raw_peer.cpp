/*
 * Drives one libwebsockets connection on its own service loop and turns its callbacks into whole
 * messages for a script. raw_callback finds the peer through the context's user pointer and hands
 * the event to onEvent, which joins fragments, runs the script and queues the answers. Each
 * writeable callback then sends one queued message. Test threads share the outgoing queue, the
 * received list and the closed flag with the service thread under lock_, and changed_ wakes those
 * that wait.
 */
#include "ws_raw_peer.h"

#include <libwebsockets.h>

#include <cstring>

namespace wstest {

namespace {

int raw_callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    lws_context* context = lws_get_context(wsi);
    auto* peer = context ? static_cast<RawPeer*>(lws_context_user(context)) : nullptr;
    if (!peer) return 0;
    int rc = peer->onEvent(wsi, reason, in, len);
    // A return of 1 from onEvent means the event is not handled here. It must not reach
    // libwebsockets as it is, since a nonzero result can ask it to close the connection.
    if (rc == 1) return lws_callback_http_dummy(wsi, reason, nullptr, in, len);
    return rc;
}

const lws_protocols kRawProtocols[] = {
    {"raw-test", raw_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

std::unique_ptr<RawPeer> RawPeer::Listen(Script script) {
    std::unique_ptr<RawPeer> peer(new RawPeer(std::move(script)));
    return peer->start(true, 0) ? std::move(peer) : nullptr;
}

std::unique_ptr<RawPeer> RawPeer::Connect(uint16_t port, Script script) {
    std::unique_ptr<RawPeer> peer(new RawPeer(std::move(script)));
    return peer->start(false, port) ? std::move(peer) : nullptr;
}

bool RawPeer::start(bool listen, uint16_t port) {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    // Port 0 lets the system pick a free port, which is read back from the vhost below, so tests
    // running side by side do not collide.
    info.port = listen ? 0 : CONTEXT_PORT_NO_LISTEN;
    info.iface = listen ? "127.0.0.1" : nullptr;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.protocols = kRawProtocols;
    info.gid = -1;
    info.uid = -1;
    info.user = this;
    info.pt_serv_buf_size = 1048576;
    loop_.context = lws_create_context(&info);
    if (!loop_.context) return false;
    port_ = listen ? static_cast<uint16_t>(
                         lws_get_vhost_listen_port(lws_get_vhost_by_name(loop_.context, "default")))
                   : port;
    loop_.owner = this;
    // The hooks capture nothing and get the peer back from owner. They are set before
    // ws_loop_start, because connect and turn need the context and port_ in place.
    if (!listen) loop_.on_start = [](void* owner) { static_cast<RawPeer*>(owner)->connect(); };
    loop_.turn = [](void* owner) { static_cast<RawPeer*>(owner)->turn(); };
    return ws_loop_start(&loop_) == 0;
}

void RawPeer::connect() {
    lws_client_connect_info ci;
    std::memset(&ci, 0, sizeof ci);
    ci.context = loop_.context;
    ci.address = "127.0.0.1";
    ci.port = port_;
    ci.path = "/";
    ci.host = "127.0.0.1";
    ci.origin = "127.0.0.1";
    ci.ietf_version_or_minus_one = -1;
    if (lws_client_connect_via_info(&ci)) return;
    std::lock_guard<std::mutex> guard(lock_);
    // A connection that could not even begin counts as closed; otherwise waitClosed and
    // waitReceived would block for ever.
    closed_ = true;
    changed_.notify_all();
}

void RawPeer::turn() {
    bool pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending = !outgoing_.empty();
    }
    // Before the connection is up wsi_ is null, so messages stay queued until the established
    // event asks for a writeable callback.
    if (wsi_ && pending) lws_callback_on_writable(wsi_);
}

RawPeer::~RawPeer() {
    // The loop stops before the members are destroyed, since its callbacks use them.
    ws_loop_stop(&loop_);
}

void RawPeer::send(std::vector<Bytes> messages) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& m : messages) outgoing_.push_back(std::move(m));
    }
    ws_loop_wake(&loop_);
}

std::vector<RawPeer::Bytes> RawPeer::waitClosed() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return closed_; });
    return received_;
}

std::vector<RawPeer::Bytes> RawPeer::waitReceived(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    // Closing also ends the wait, so the answer may hold fewer than `count` messages.
    changed_.wait(lock, [&] { return closed_ || received_.size() >= count; });
    return received_;
}

int RawPeer::onEvent(lws* wsi, int reason, const void* in, size_t len) {
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            wsi_ = wsi;
            lws_callback_on_writable(wsi);
            return 0;
        case LWS_CALLBACK_RECEIVE:
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            const auto* p = static_cast<const uint8_t*>(in);
            partial_.insert(partial_.end(), p, p + len);
            // A message may arrive in several pieces. They gather in partial_ until the last
            // fragment has no payload left to read.
            if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) return 0;
            Bytes message;
            message.swap(partial_);
            // The script runs before lock_ is taken, so it may call send on this peer without
            // deadlocking on the mutex.
            std::vector<Bytes> answers = script_ ? script_(message) : std::vector<Bytes>{};
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(std::move(message));
            changed_.notify_all();
            for (auto& a : answers) outgoing_.push_back(std::move(a));
            if (!outgoing_.empty()) lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_SERVER_WRITEABLE:
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            Bytes next;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (outgoing_.empty()) return 0;
                next = std::move(outgoing_.front());
                outgoing_.pop_front();
                // One message goes out per writeable callback, so another callback is requested
                // while any remain.
                if (!outgoing_.empty()) lws_callback_on_writable(wsi);
            }
            // lws_write needs LWS_PRE writable bytes in front of the payload, hence the copy into
            // a larger frame.
            std::vector<uint8_t> frame(LWS_PRE + next.size());
            std::memcpy(frame.data() + LWS_PRE, next.data(), next.size());
            return lws_write(wsi, frame.data() + LWS_PRE, next.size(), LWS_WRITE_BINARY) < 0 ? -1
                                                                                             : 0;
        }
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED:
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            // Cleared so that a later turn does not use a connection that is gone.
            wsi_ = nullptr;
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
            changed_.notify_all();
            return 0;
        }
        default:
            return 1;  // the library's default handling
    }
}

}  // namespace wstest
