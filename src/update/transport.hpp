#pragma once
// Fetching one address for the updater. The updater never talks to the network itself:
// it is handed a `Transport`, the libcurl one in the program, a fake in tests.
//
// The libcurl transport speaks HTTPS only, redirects included, checks the server's
// certificate and name, bounds the whole request by its timeout and refuses a body larger
// than the request's cap (by its announced length before it arrives, by its bytes as they
// arrive).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/function_ref.hpp"

namespace tavik::update {

struct HttpRequest {
    std::string url;
    std::chrono::seconds timeout{30};
    std::uint64_t max_bytes = 0;
};

// One piece of the body as it arrives, with the length the response announced (none when
// it announced none).
using PieceSink = FunctionRef<void(std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total)>;

// Fetches the body of a successful (2xx) answer, handing each piece to the sink in order.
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
