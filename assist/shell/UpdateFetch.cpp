#include "shell/UpdateFetch.h"

#include <QThread>
#include <QUrl>

#include <curl/curl.h>

#include <memory>

#include "base/LeftBehind.h"

namespace {

struct Transfer {
    const std::atomic<unsigned>* givenUp;
    unsigned asked;
    QThread* thread;
    QByteArray body;
};

// libcurl asks this often while the request waits, also during its name lookup: a non-zero
// answer ends the request.
int AbortWhenGivenUp(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(data);
    return transfer->givenUp->load() != transfer->asked ||
           transfer->thread->isInterruptionRequested();
}

// A document over the limit is dropped whole, never read cut short.
size_t KeepUpToTheLimit(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    const size_t bytes = size * count;
    if (transfer->body.size() + bytes > static_cast<size_t>(UpdateFetch::kMaxDocumentBytes)) {
        return 0;
    }
    transfer->body.append(data, static_cast<int>(bytes));
    return bytes;
}

// A request that ended before its name lookup did (given up, or out of time) leaves the lookup's
// thread running in the C library's resolver: the program's exit must then not run the
// libraries' clean-up at exit under it.
void NoteLookupLeftRunning(CURL* curl, CURLcode code) {
    if (code != CURLE_ABORTED_BY_CALLBACK && code != CURLE_OPERATION_TIMEDOUT) return;
    curl_off_t lookup = 0;
    if (curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &lookup) == CURLE_OK && lookup > 0)
        return;
    NoteThreadLeftBehind("A name lookup of the update check");
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

void UpdateFetch::giveUp() {
    ++m_givenUp;
}

UpdateAnswer UpdateFetch::fetch(const QUrl& url) {
    Transfer transfer{&m_givenUp, m_givenUp.load(), QThread::currentThread(), {}};
    UpdateAnswer answer;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        answer.answered = true;
        return answer;
    }
    const QByteArray address = url.toEncoded();
    const QByteArray authorities = qgetenv("NORIX_UPDATE_CA_FILE");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, address.constData());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!authorities.isEmpty()) curl_easy_setopt(c, CURLOPT_CAINFO, authorities.constData());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE, UpdateFetch::kMaxDocumentBytes);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, UpdateFetch::kLimitSeconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &KeepUpToTheLimit);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortWhenGivenUp);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // A fetch given up leaves its name lookup to end on its own.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    const CURLcode code = curl_easy_perform(c);
    NoteLookupLeftRunning(c, code);
    if (code == CURLE_ABORTED_BY_CALLBACK) return answer;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    answer.answered = true;
    // A 404 is a failure too; its status is reported as it is.
    answer.httpStatus = code != CURLE_OK && status == 200 ? 0 : static_cast<int>(status);
    if (code == CURLE_OK) answer.body = transfer.body;
    return answer;
}
