/*
 * Runs one blocking HTTP GET per call through libcurl and gathers the answer in the caller's
 * string. During the transfer libcurl calls back into Collect, which appends data up to the limit,
 * and into Progress, which reads the cancel flag. CancelFetches only sets that flag, so the
 * transfer ends at a later progress call. Nothing here clears it again, so a fetch begun
 * afterwards is aborted as well.
 */
#include "macprinter/http_fetch.h"

#include <curl/curl.h>

#include <csignal>
#include <memory>

namespace {

volatile std::sig_atomic_t sCancelled = 0;

struct Sink {
    std::string* mBody;
    std::size_t mLimit;
    bool mTooLarge = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* context) {
    Sink* sink = static_cast<Sink*>(context);
    const std::size_t bytes = size * count;
    // Tested before appending, so the body cannot pass the limit: with a limit of 10 and 8 bytes
    // held, a block of 2 fits and a block of 3 ends the transfer.
    if (sink->mBody->size() + bytes > sink->mLimit) {
        sink->mTooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    sink->mBody->append(data, bytes);
    return bytes;
}

int Progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return sCancelled ? 1 : 0; }

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void CancelFetches() { sCancelled = 1; }

bool FetchHTTP(const std::string& url, std::size_t limit, std::string* body, std::string* why) {
    body->clear();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        *why = "cannot start a transfer";
        return false;
    }
    Sink sink{body, limit};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Works only when the server announces a length; Collect bounds the other answers.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // libcurl calls the progress function only while this option is 0; without it a cancel would
    // go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    const CURLcode result = curl_easy_perform(c);
    // libcurl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    if (result == CURLE_OK) {
        return true;
    }
    if (sink.mTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        *why = "the answer is larger than " + std::to_string(limit) + " bytes";
    } else {
        *why = error[0] != '\0' ? error : curl_easy_strerror(result);
    }
    body->clear();
    return false;
}
