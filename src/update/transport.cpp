/*
 * Fetches one HTTPS address with libcurl, handing the body to the caller's sink as it arrives.
 * Each call of the transport makes its own curl handle and its own `Transfer`, the state that the
 * callbacks and the final error report share. The body and progress callbacks can only abort with
 * a bare return value, so they first set a flag there, and the checks after the transfer turn that
 * flag into a message. The stall rule stands apart from curl: it works purely on the times and
 * byte counts it is given.
 */
#include "update/transport.hpp"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tavik::update {

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
    CURL* curl = nullptr;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    PieceSink* sink = nullptr;
    bool too_large = false;
    bool stopped = false;
    std::optional<StallWatch> watch;
    bool stalled = false;
    const std::function<bool()>* stop = nullptr;
};

// curl reports -1 when the response stated no length, which becomes none here.
std::optional<std::uint64_t> announced_length(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return 0;  // an error page is not worth reading
    const auto total = announced_length(t.curl);
    // Both tests come before the sink sees the piece: with a cap of 1000 and 900 bytes received, a
    // 200-byte piece is refused whole. A cap left at 0 refuses any body that has bytes.
    if ((total && *total > t.max_bytes) || t.received + n > t.max_bytes) {
        t.too_large = true;
        return 0;  // anything but n stops the transfer
    }
    t.received += n;
    if (!(*t.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n), total)) {
        t.stopped = true;
        return 0;
    }
    return n;
}

// Called about once a second however little arrives, and as pieces arrive.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.stop && (*t.stop)()) {
        t.stopped = true;
        return 1;
    }
    if (t.watch->stalled(std::chrono::steady_clock::now(), t.received)) {
        t.stalled = true;
        return 1;
    }
    return 0;
}

// Sockets of the transfer are not handed to a program this one starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl's global setup must not run twice at once, so concurrent first requests wait here for the
// one that performs it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

StallWatch::StallWatch(std::chrono::seconds limit, Clock::time_point start) : limit_(limit), start_(start) {
    marks_.push_back({start, 0});
}

// With a 30 s limit, say 60000 bytes arrive by second 1 and nothing after. At second 30 the window
// still starts from the mark (0 s, 0 bytes), and 60000 is above 30 * 1024 = 30720. At second 31 it
// starts from (1 s, 60000 bytes), so 0 bytes came in the window and the transfer has stalled.
bool StallWatch::stalled(Clock::time_point now, std::uint64_t received) {
    // A mark at most every tenth of the limit keeps the window's start that close. Each
    // mark keeps the count it had at its time: bytes that came after it are the window's.
    if (now - marks_.back().at >= std::chrono::duration_cast<Clock::duration>(limit_) / 10 || marks_.size() == 1)
        marks_.push_back({now, received});
    if (now - start_ < limit_) return false;
    const auto window_start = now - limit_;
    while (marks_.size() > 1 && marks_[1].at <= window_start) marks_.pop_front();
    // The front mark may be somewhat older than the window's start, so the rate is taken over the
    // time since that mark, not over the limit.
    const double seconds = std::chrono::duration<double>(now - marks_.front().at).count();
    return static_cast<double>(received - marks_.front().received) < static_cast<double>(kStallBytesPerSecond) * seconds;
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

Transport curl_transport(CurlTransportOptions options) {
    return [options = std::move(options)](const HttpRequest& request, PieceSink sink) -> Status {
        if (!is_https_url(request.url)) return failf("refusing a non-HTTPS update address: {}", request.url);
        init_curl_once();
        std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
        if (!curl) return fail("cannot start an HTTPS request");
        Transfer t;
        t.curl = curl.get();
        t.max_bytes = request.max_bytes;
        t.sink = &sink;
        t.watch.emplace(request.stall_limit, std::chrono::steady_clock::now());
        // An empty `stop` stays a null pointer, since calling an empty std::function throws.
        if (request.stop) t.stop = &request.stop;
        char error_text[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
        // Keeps curl from using signals for its timeouts, which would affect the whole process and
        // its other threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
        curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // Progress calls are off by default; without this neither `stop` nor the stall watch would
        // be consulted.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        std::string ca;
        if (options.ca_file) {
            ca = options.ca_file->string();
            curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL)
            return failf("refusing a redirect of {} to an address that is not HTTPS", request.url);
        // Comes before the general curl error: `on_body` aborts on a 404 page, so curl reports a
        // write error although the status is the real reason. A failed connection leaves the
        // status at 0 and falls through to the checks below.
        if (status >= 400 || (rc == CURLE_OK && (status < 200 || status > 299)))
            return failf("the update server answered HTTP {} for {}", status, request.url);
        if (t.stalled)
            return failf("the download of {} stalled: less than {} bytes a second arrived for {} s", request.url,
                         kStallBytesPerSecond, request.stall_limit.count());
        if (t.stopped) return failf("the download of {} was stopped", request.url);
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return failf("the answer from {} is larger than {} bytes", request.url, request.max_bytes);
        if (rc != CURLE_OK) {
            std::string why = error_text[0] ? error_text : curl_easy_strerror(rc);
            return failf("cannot fetch {}: {}", request.url, why);
        }
        return {};
    };
}

// The sink accepts every piece, so the body's size is bounded only by the transport enforcing
// `max_bytes`. On failure the part already gathered is dropped.
Result<std::string> fetch_text(const Transport& transport, const HttpRequest& request) {
    std::string body;
    auto fetched = transport(request, [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t>) {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    if (!fetched) return std::unexpected(fetched.error());
    return body;
}

}  // namespace tavik::update
