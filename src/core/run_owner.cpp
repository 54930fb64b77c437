/*
 * Ties a scratch file to the process and machine that made it, and judges from that tie whether
 * the maker has ended. maker_stamp writes the tie as text and parse_maker_stamp reads it back;
 * scratch_state then compares its key with this_machine() and looks at the process number only
 * when the keys are equal. For this process's own number the answer comes from a set of names
 * under one mutex, which LiveScratch objects fill and empty. A name must be held by a LiveScratch
 * before a sweep in this process meets the file, or the file is judged Ended.
 */
#include "core/run_owner.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/process.hpp"
#include "core/sha256.hpp"

namespace tavik {

namespace {

std::string first_line_of(const char* path) {
    auto file = ReadFile::open(path);
    if (!file) return {};
    const auto text = read_up_to(*file, 256);
    if (!text) return {};
    return text->substr(0, text->find('\n'));
}

// readlink writes no terminating zero, so the string is built from the returned count; a failure
// gives an empty text, which leaves machine_key without a key.
std::string link_text(const char* path) {
    char buf[256];
    const ssize_t n = ::readlink(path, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string hex_of(std::string_view text, std::size_t digits) {
    const auto d = sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return sha256_hex(d).substr(0, digits);
}

std::mutex g_live_mu;
std::set<std::string>& live_names() {
    static std::set<std::string> names;
    return names;
}

}  // namespace

std::string machine_key(std::string_view boot_id, std::string_view pid_namespace) {
    if (boot_id.empty() || pid_namespace.empty()) return {};
    // The newline keeps the two parts from running together, so "ab" with "c" and "a" with "bc"
    // hash differently.
    return hex_of(fmt::format("{}\n{}", boot_id, pid_namespace), 12);
}

// For example "node_7.lan" gives "node-7". Applying it to its own result changes nothing, and
// parse_maker_stamp relies on that.
std::string scratch_host(std::string_view host) {
    host = host.substr(0, host.find('.'));
    std::string out;
    for (const char c : host.substr(0, 32)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += plain ? c : '-';
    }
    return out;
}

Machine this_machine() {
    // The boot is read once; the process namespace and the host name each time, as a process
    // may be moved to other ones (a child made in a new one, as a container starts).
    static const std::string boot = first_line_of("/proc/sys/kernel/random/boot_id");
    // Room for the longest name the system allows and its end, or the call fails and the
    // name is lost.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0) name[0] = '\0';
    name[HOST_NAME_MAX] = '\0';
    return Machine{machine_key(boot, link_text("/proc/self/ns/pid")), scratch_host(name)};
}

std::string make_run_id() {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const Machine machine = this_machine();
    // The counter separates ids made within one clock tick of the same process.
    return hex_of(fmt::format("{}\n{}\n{}\n{}\n{}", machine.key, machine.host, ::getpid(), now, counter.fetch_add(1)),
                  16);
}

std::string maker_stamp(std::uint32_t pid, const Machine& machine) {
    return machine.key.empty() ? fmt::format("{}", pid) : fmt::format("{}-{}@{}", pid, machine.key, machine.host);
}

std::optional<ScratchMaker> parse_maker_stamp(std::string_view stamp) {
    const auto dash = stamp.find('-');
    const std::string_view digits = stamp.substr(0, dash);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The number must fill the whole field: "12x", an empty field, zero and a value above
    // 4294967295 are all refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
    if (dash == std::string_view::npos) return ScratchMaker{pid, {}, {}};
    const std::string_view rest = stamp.substr(dash + 1);
    const std::string_view key = rest.substr(0, rest.find('@'));
    const bool hex = key.size() == 12 && std::all_of(key.begin(), key.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    // Equal sizes mean that no '@' was found. Past this check the host's start lies within `rest`,
    // though the host may be empty.
    if (!hex || rest.size() == key.size()) return std::nullopt;
    const std::string_view host = rest.substr(key.size() + 1);
    // Accepts only a host already in the form scratch_host gives, so "a.b" is refused because it
    // would become "a".
    if (scratch_host(host) != host) return std::nullopt;
    return ScratchMaker{pid, std::string(key), std::string(host)};
}

MakerState scratch_state(const ScratchMaker& maker, std::string_view file_name) {
    if (maker.key.empty()) return MakerState::Unknown;
    const Machine here = this_machine();
    if (here.key.empty() || maker.key != here.key)
        return !maker.host.empty() && maker.host == here.host ? MakerState::OtherBootOrContainer
                                                              : MakerState::OtherMachine;
    // process_gone never reports this process as gone, so its own number is settled by the list: a
    // name not on it is a leftover.
    if (maker.pid == static_cast<std::uint32_t>(::getpid())) {
        std::lock_guard lock(g_live_mu);
        return live_names().contains(std::string(file_name)) ? MakerState::Running : MakerState::Ended;
    }
    return process_gone(maker.pid) ? MakerState::Ended : MakerState::Running;
}

LiveScratch::LiveScratch(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(g_live_mu);
    live_names().insert(name_);
}

// Unlists its own name first, then empties the source, whose destructor then unlists nothing.
LiveScratch& LiveScratch::operator=(LiveScratch&& o) noexcept {
    if (this != &o) {
        release();
        name_ = std::exchange(o.name_, {});
    }
    return *this;
}

LiveScratch::~LiveScratch() { release(); }

void LiveScratch::release() noexcept {
    if (name_.empty()) return;
    std::lock_guard lock(g_live_mu);
    live_names().erase(name_);
    name_.clear();
}

}  // namespace tavik
