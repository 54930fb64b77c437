#pragma once
// Fetching one address for the updater. The updater never talks to the network itself:
// it is handed a `Transport`, the libcurl one in the program, a fake in tests.
//
// The libcurl transport speaks HTTPS only, redirects included, checks the server's
// certificate and name, bounds the whole request by its timeout, gives up on a server
// that stalls (less than kStallBytesPerSecond over the stall limit), and refuses a body larger than
// the request's cap (by its announced length before it arrives, by its bytes as they
// arrive). Every descriptor it opens is closed when a program is started.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/function_ref.hpp"

namespace tavik::update {

// A request that receives less than this rate, on average over its stall limit, has
// stalled.
inline constexpr std::uint64_t kStallBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kStallLimit{30};

// Whether a transfer has stalled, judged over a window that slides: whenever at least
// the stall limit has passed since the transfer began, what arrived over the last stall
// limit must come to kStallBytesPerSecond for each of its seconds. A burst and then
// nothing is given up on one stall limit after the burst.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    StallWatch(std::chrono::seconds limit, Clock::time_point start);
    // Called as pieces arrive and about once a second however little does, with all that
    // has arrived so far: true once the transfer has stalled.
    bool stalled(Clock::time_point now, std::uint64_t received);

private:
    struct Mark {
        Clock::time_point at;
        std::uint64_t received;
    };
    std::chrono::seconds limit_;
    Clock::time_point start_;
    std::deque<Mark> marks_;  // oldest first; the first at or before the window's start
};

struct HttpRequest {
    std::string url;
    std::chrono::seconds timeout{30};
    std::uint64_t max_bytes = 0;
    std::chrono::seconds stall_limit = kStallLimit;
    // Asked about once a second, pieces or none: true stops the transfer.
    std::function<bool()> stop;
};

// One piece of the body as it arrives, with the length the response announced (none when
// it announced none). Answers false to stop the transfer (the sink keeps its reason).
using PieceSink = FunctionRef<bool(std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total)>;

// Fetches the body of a successful (2xx) answer, handing each piece to the sink in order.
// A sink that stops the transfer makes it fail with "the download of {url} was stopped".
using Transport = std::function<Status(const HttpRequest& request, PieceSink sink)>;

// "https://…" (any case of the scheme).
bool is_https_url(std::string_view url);

struct CurlTransportOptions {
    // Certificates to trust instead of the system's (a test's own authority).
    std::optional<std::filesystem::path> ca_file;
    std::string user_agent = "TAVIK QC";
};
Transport curl_transport(CurlTransportOptions options = {});

// A whole body in memory, for the release description.
Result<std::string> fetch_text(const Transport& transport, const HttpRequest& request);

}  // namespace tavik::update
