// The data threads of a session: the sending thread reads the file and queues data
// messages; the receiving thread writes queued data into the file and keeps the resume
// file. Neither holds a lock while calling the file-access callbacks.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "blocks/rbm_file.h"
#include "front/zelt_log.h"
#include "v2_backend/block_pool.h"
#include "ws_backend/ws_io.h"
#include "ws_backend/ws_loop.h"
#include "ws_backend/ws_session.h"
#include "zelt/zelt_error.h"
#include "zsys/ostime.h"

namespace {

// The file is read one data message at a time: a larger piece (it was 1 MiB) reaches the size
// from which the C library maps memory of its own, and once it has mapped and freed one, the
// sending threads' heaps keep such buffers after the transfers.
constexpr int32_t kReadChunk = WS_MAX_DATA;

struct CipherDeleter {
    void operator()(EVPOSSL* evp) const { EVPOSSL_Destroy(evp); }
};
using Cipher = std::unique_ptr<EVPOSSL, CipherDeleter>;

void set_error(ws_session* s, int32_t code) {
    int32_t expected = 0;
    s->error.compare_exchange_strong(expected, code);
}

void add_done(ws_session* s, int64_t bytes, bool received) {
    std::lock_guard<std::mutex> guard(s->stat_lock);
    s->stat.bytesDone += bytes;
    if (received) {
        s->stat.payloadBytes += bytes;
        s->stat.wireBytes += bytes;
    }
}

// Every block is its own cipher unit: the bytes behind a block's last whole 16-byte unit stay
// clear, so both ends must cut the data at the same block boundaries. False when the cipher
// fails (the data is then not fit to be sent or stored).
bool run_cipher(EVPOSSL* evp, bool encrypt, uint8_t* data, int32_t length, int32_t block) {
    if (!evp) return true;
    for (int32_t at = 0; at < length; at += block) {
        int32_t n = std::min(block, length - at);
        int32_t rc = encrypt ? EVPOSSL_Encrypt(evp, data + at, n, data + at)
                             : EVPOSSL_Decrypt(evp, data + at, n, data + at);
        if (rc < 0) return false;
    }
    return true;
}

// Largest data message: whole blocks, at most 64 KiB, and at a bit-rate cap no more than
// about one second of it, so a slow link still shows progress every second.
int32_t piece_limit(ws_link* c, int32_t block) {
    int32_t limit = WS_MAX_DATA / block * block;
    int64_t rate = c->max_bitrate.load();
    if (rate > 0) limit = static_cast<int32_t>(std::min<int64_t>(limit, rate / 8 / block * block));
    return std::max(limit, block);
}

// Queues one data message; waits while the send queue is over its high mark.
bool queue_data(ws_session* s, buffer* b) {
    bool was_empty;
    {
        std::unique_lock<std::mutex> lock(s->send_lock);
        s->send_cond.wait(lock, [s] {
            return s->send_q->bytes <= WS_QUEUE_HIGH || !s->running.load() || s->closing.load();
        });
        if (!s->running.load() || s->closing.load()) return false;
        was_empty = buffer_queue_empty(s->send_q);
        buffer_queue_push(s->send_q, b);
    }
    if (was_empty) ws_loop_wake(s->loop);
    return true;
}

// Cuts what was read into data messages. 0, or the error that ends the thread.
int32_t send_pieces(ws_session* s, EVPOSSL* evp, const uint8_t* data, int32_t length,
                    int32_t block) {
    ws_link* c = s->link;
    for (int32_t at = 0; at < length && s->running.load() && !s->closing.load();) {
        int32_t n = std::min(piece_limit(c, block), length - at);
        buffer* b = buffer_new();
        if (!b) return ZELT_E_NO_MEMORY;
        msg_build_header(b->data, WS_MSG_DATA);
        std::memcpy(b->data + WS_MSG_HEADER_SIZE, data + at, static_cast<size_t>(n));
        b->len = WS_MSG_HEADER_SIZE + n;
        if (!run_cipher(evp, true, b->data + WS_MSG_HEADER_SIZE, n, block)) {
            buffer_free(b);
            return ZELT_E_SEND;
        }
        if (!queue_data(s, b)) {
            buffer_free(b);
            return VRIP_SUCCESS;
        }
        at += n;
        TimeDelay(10);
    }
    return VRIP_SUCCESS;
}

int32_t send_file(ws_session* s, const ZeltIOCallbacks& cb, EVPOSSL* evp, uint8_t* chunk) {
    ws_link* c = s->link;
    const handshake_info& info = s->info;
    void* f = io_open(cb, info.name, ZELT_FILE_DATA_READ);
    if (!f) {
        ZLOG_ERR("session(%p) open file %s failed\n", static_cast<void*>(s), info.name);
        return ZELT_E_FILE_ACCESS;
    }
    uint64_t remaining = info.file_size;
    if (info.offset != 0) {
        if (io_seek(cb, f, static_cast<int64_t>(info.offset)) < 0) {
            ZLOG_ERR("session(%p) seek %llu failed\n", static_cast<void*>(s),
                     static_cast<unsigned long long>(info.offset));
            io_close(cb, f);
            return ZELT_E_FILE_ACCESS;
        }
        remaining -= info.offset;
        add_done(s, static_cast<int64_t>(info.offset), false);
    }
    const int32_t block = c->block_size;
    ZLOG_INFO("session(%p) send file %s, size:%llu, offset:%lld, encrypt:%d, block_size:%d\n",
              static_cast<void*>(s), info.name, static_cast<unsigned long long>(info.file_size),
              static_cast<long long>(info.offset), s->encrypt_type, block);
    {
        std::lock_guard<std::mutex> guard(c->bucket_lock);
        token_bucket_update(&c->bucket, link_now_ms(c));
    }
    ws_loop_wake(s->loop);  // a started bucket lets queued messages out
    const int32_t read_max = kReadChunk / block * block;
    int32_t rc = VRIP_SUCCESS;
    while (rc == VRIP_SUCCESS && s->running.load() && !s->closing.load() && remaining > 0) {
        int32_t want = static_cast<int32_t>(std::min<uint64_t>(read_max, remaining));
        int32_t n = io_read(cb, f, chunk, want);
        if (n == 0) break;
        if (n < 0 || n > want) {
            rc = ZELT_E_FILE_ACCESS;
            break;
        }
        remaining -= static_cast<uint64_t>(n);
        rc = send_pieces(s, evp, chunk, n, block);
    }
    ZLOG_DEBUG("%s read end\n", info.name);
    io_close(cb, f);
    return rc;
}

struct GiveBlock {
    void operator()(BlockData* block) const { GivePooledBlock(block); }
};

}  // namespace

void send_routine(ws_session* s) {
    ws_link* c = s->link;
    const ZeltIOCallbacks cb = c->callbacks;
    // A pooled block, like the messages: from this thread's heap it would stay in its arena.
    const std::unique_ptr<BlockData, GiveBlock> chunk(TakePooledBlock(kReadChunk));
    EVPOSSL* raw = nullptr;
    int32_t rc = VRIP_SUCCESS;
    if (!chunk) {
        ZLOG_ERR("session(%p) malloc buffer failed\n", static_cast<void*>(s));
        rc = ZELT_E_NO_MEMORY;
    } else if (zelt_payload_cipher_create(s->encrypt_type, ZELT_BACKEND_WS, s->key, EVP_DIR_ENCRYPT,
                                          &raw) != 0) {
        ZLOG_ERR("session(%p) evpssl create failed\n", static_cast<void*>(s));
        rc = ZELT_E_NO_MEMORY;
    }
    Cipher evp(raw);
    if (rc == VRIP_SUCCESS) {
        {
            std::lock_guard<std::mutex> guard(c->bucket_lock);
            token_bucket_set_bitrate(&c->bucket,
                                     static_cast<uint64_t>(std::max(c->max_bitrate.load(), 0)));
        }
        rc = send_file(s, cb, evp.get(), chunk->data);
    }
    if (rc != VRIP_SUCCESS) set_error(s, rc);
    s->send_done.store(1);
    ZLOG_INFO("session:%p send routine quit\n", static_cast<void*>(s));
}

namespace {

// Writes what arrives until the file is complete or the connection is gone. Answers the
// bytes written in all (the starting offset included).
uint64_t receive_into(ws_session* s, const ZeltIOCallbacks& cb, EVPOSSL* evp, void* f,
                      uint64_t written) {
    const handshake_info& info = s->info;
    const int32_t block = s->link->block_size;
    if (written >= info.file_size) {
        s->end_state.store(WS_END_DONE);  // nothing to carry: done at once
        return written;
    }
    while (true) {
        buffer* b = nullptr;
        {
            std::unique_lock<std::mutex> lock(s->recv_lock);
            auto round_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            s->recv_cond.wait_until(lock, round_end, [s] {
                return !buffer_queue_empty(s->recv_q) || !s->running.load();
            });
            if (buffer_queue_empty(s->recv_q) && !s->running.load()) break;
            b = buffer_queue_pop(s->recv_q);
            if (s->rx_paused.load() && s->recv_q->bytes <= WS_QUEUE_LOW) ws_loop_wake(s->loop);
        }
        if (b) {
            uint8_t* data = b->data + WS_MSG_HEADER_SIZE;
            int32_t n = b->len - WS_MSG_HEADER_SIZE;
            bool ok = true;
            if (static_cast<uint64_t>(n) > info.file_size - written) {
                // More than the file holds is never written.
                ZLOG_WARN("received size(%llu) was greater than file size(%llu)\n",
                          static_cast<unsigned long long>(written + static_cast<uint64_t>(n)),
                          static_cast<unsigned long long>(info.file_size));
                set_error(s, ZELT_E_SEND);
                ok = false;
            } else if (!run_cipher(evp, false, data, n, block) || io_write(cb, f, data, n) != n) {
                set_error(s, ZELT_E_FILE_ACCESS);
                ok = false;
            }
            buffer_free(b);
            if (!ok) {
                s->end_state.store(WS_END_FAILED);
                break;
            }
            written += static_cast<uint64_t>(n);
            s->rate_bits += static_cast<uint64_t>(n) * 8;
            add_done(s, n, true);
            s->progress_ms.store(session_now_ms());
            if (written == info.file_size) {
                s->end_state.store(WS_END_DONE);
                break;
            }
        }
        session_calc_bitrate(s);
        session_publish_rate(s);
    }
    return written;
}

void save_resume(ws_session* s, const ZeltIOCallbacks& cb, uint64_t written) {
    const handshake_info& info = s->info;
    const int32_t block = s->link->block_size;
    ZLOG_INFO("[ws] save rbm for %s, offset:%llu, block_size:%d\n", info.name,
              static_cast<unsigned long long>(written), block);
    if (!s->resume) {
        s->resume = CreateBitmapList(static_cast<int64_t>(info.file_size),
                                     static_cast<int64_t>(written), block, 0);
        if (!s->resume) return;
    }
    // Data arrives in order: the resume file records the bytes written, in whole blocks,
    // with an empty bitmap.
    s->resume->offset = static_cast<int64_t>(written);
    s->resume->firstBlock = 0;
    s->resume->posFirst = 0;
    s->resume->posEnd = 0;
    SaveRBMFile(s->resume, &cb, info.name);
}

}  // namespace

void recv_routine(ws_session* s) {
    ws_link* c = s->link;
    const ZeltIOCallbacks cb = c->callbacks;
    const handshake_info& info = s->info;
    EVPOSSL* raw = nullptr;
    if (zelt_payload_cipher_create(s->encrypt_type, ZELT_BACKEND_WS, s->key, EVP_DIR_DECRYPT,
                                   &raw) != 0) {
        ZLOG_ERR("session(%p) create evpssl failed\n", static_cast<void*>(s));
        set_error(s, ZELT_E_NO_MEMORY);
        s->end_state.store(WS_END_FAILED);
        link_wake(c);
        return;
    }
    Cipher evp(raw);
    void* f = io_open(cb, info.name, ZELT_FILE_DATA_WRITE);
    if (!f) {
        ZLOG_ERR("session(%p) open file %s failed\n", static_cast<void*>(s), info.name);
        set_error(s, ZELT_E_FILE_ACCESS);
        s->end_state.store(WS_END_FAILED);
        link_wake(c);
        return;
    }
    if (info.offset != 0 && io_seek(cb, f, static_cast<int64_t>(info.offset)) < 0) {
        ZLOG_ERR("session(%p) seek %llu failed\n", static_cast<void*>(s),
                 static_cast<unsigned long long>(info.offset));
        io_close(cb, f);
        set_error(s, ZELT_E_FILE_ACCESS);
        s->end_state.store(WS_END_FAILED);
        link_wake(c);
        return;
    }
    add_done(s, static_cast<int64_t>(info.offset), false);
    ZLOG_INFO("session(%p) recv file %s, offset:%lld, encrypt:%d, block_size:%d\n",
              static_cast<void*>(s), info.name, static_cast<long long>(info.offset),
              s->encrypt_type, c->block_size);
    uint64_t written = receive_into(s, cb, evp.get(), f, info.offset);
    io_close(cb, f);

    if (s->end_state.load() == WS_END_DONE) {
        DeleteRBMFile(&cb, info.name);
    } else {
        // A failed write keeps its file-access code, so that a full disk is not reported
        // as a network failure; a time-out keeps its code too.
        if (s->error.load() == 0) s->error.store(ZELT_E_SEND);
        s->end_state.store(WS_END_FAILED);
        if (written != info.offset) save_resume(s, cb, written);
    }
    link_wake(c);
    ZLOG_INFO("session:%p recv routine quit\n", static_cast<void*>(s));
}
