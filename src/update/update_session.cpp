#include "update/update_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "update/cancelled.hpp"
#include "update/trial.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

// "1.0.14" for the release a `current` link named, however it spelt it.
std::string release_name(const InstallLayout& layout, const fs::path& target) {
    const auto link = release_link(layout.prefix, target);
    return link ? link->filename().string() : target.string();
}

}  // namespace

std::optional<InstallGuard> InstallGuard::claim(UpdateSession& session) {
    bool expected = false;
    if (!session.install_flag->compare_exchange_strong(expected, true)) return std::nullopt;
    return std::optional<InstallGuard>(InstallGuard(*session.install_flag));
}

void InstallGuard::release() {
    if (std::exchange(armed_, false)) flag_->store(false);
}

std::optional<std::string> take_start_notice(UpdateSession& session) {
    std::lock_guard lock(session.mutex);
    return std::exchange(session.start_notice, std::nullopt);
}

bool update_cancel(UpdateSession& session) {
    std::lock_guard lock(session.cancel_mutex);
    if (!session.cancellable) return false;
    session.cancel_requested.store(true);
    return true;
}

const FailureKind& install_failure_kind(const InstallFailure& f) {
    switch (f.refusal) {
        case InstallRefusal::Busy: return update_kind::kBusy;
        case InstallRefusal::NotInPlace: return failure_kind::kReadOnly;
        case InstallRefusal::None: break;
    }
    // Of core's rows, those the page words for an install; any other is its sentence.
    const FailureKind& row = failure_kind_of(f.error);
    return std::ranges::find(install_failure_kinds(), row) != install_failure_kinds().end() ? row
                                                                                             : failure_kind::kSentence;
}

std::span<const FailureKind> install_failure_kinds() {
    static constexpr FailureKind kRows[] = {failure_kind::kReadOnly, update_kind::kBusy, failure_kind::kCancelled};
    return kRows;
}

UpdateCheckResult update_check_result(std::string_view current_version, const PendingUpdate* found) {
    UpdateCheckResult r;
    r.available = found != nullptr;
    r.current_version = std::string(current_version);
    if (found) {
        r.version = found->version;
        if (found->notes && !trim_unicode_space(*found->notes).empty()) r.notes = found->notes;
        if (found->pub_date) r.date = publication_date_text(*found->pub_date);
    }
    return r;
}

void serialize_update_check_result(json::Writer& w, const UpdateCheckResult& r) {
    auto o = w.object();
    json::serialize_field_bool(o, "available", r.available);
    json::serialize_field_string(o, "currentVersion", r.current_version);
    json::serialize_field_opt_string(o, "version", r.version);
    json::serialize_field_opt_string(o, "notes", r.notes);
    json::serialize_field_opt_string(o, "date", r.date);
}

UpdateEnv program_update_env() {
    UpdateEnv env;
    env.settings = app_config::builtin_updater_settings();
    env.current_version = std::string(app_config::kVersionText);
    env.transport = curl_transport();
    return env;
}

UpdateAnswer update_check(UpdateSession& session, const UpdateEnv& env, CheckKind kind) {
    if (session.at_work.load()) return std::unexpected(std::string(kUpdateInstalling));
    const std::uint64_t generation = session.generation->load();
    auto updater = build_updater(env.settings, env.current_version, kCheckTimeout);
    if (!updater) return std::unexpected(updater.error().full());
    updater->stall_limit = env.stall_limit;
    updater->check_mode_limit = env.check_mode_limit;
    auto found = check_for_update(*updater, env.transport);
    if (!found) return std::unexpected(found.error().full());
    if (kind == CheckKind::Automatic && *found) {
        const auto layout = env.locate ? env.locate() : locate_running_install();
        if (layout && failed_releases(*layout).contains((*found)->version)) found->reset();
    }
    UpdateCheckResult answer = update_check_result(env.current_version, *found ? &**found : nullptr);
    std::lock_guard lock(session.mutex);
    // An install that took its update meanwhile owns the session; one refused before its
    // take changed nothing, and the check stands.
    if (session.at_work.load() || session.generation->load() != generation)
        return std::unexpected(std::string(kUpdateInstalling));
    session.pending = std::move(*found);
    return answer;
}

std::expected<void, InstallFailure> update_install(UpdateSession& session, const UpdateEnv& env,
                                                   std::string_view version) {
    const auto failed = [](std::string text) { return std::unexpected(InstallFailure{Error(std::move(text))}); };
    auto guard = InstallGuard::claim(session);
    if (!guard) return failed(std::string(kUpdateInstalling));
    // From here until `current` moves, a Cancel stops the install (one that comes before
    // the download begins too).
    {
        std::lock_guard lock(session.cancel_mutex);
        session.cancel_requested.store(false);
        session.cancellable = true;
    }
    // Whether the user's Cancel was taken; after it, none is.
    const auto close_cancel = [&session] {
        std::lock_guard lock(session.cancel_mutex);
        session.cancellable = false;
        return session.cancel_requested.load();
    };
    struct CloseCancel {
        std::function<bool()> close;
        ~CloseCancel() { close(); }
    } closing{close_cancel};
    // All are always asked, in this order.
    const bool ship = env.ship_running && env.ship_running();
    const bool capture = env.capture_running && env.capture_running();
    const auto running = env.commands_running ? env.commands_running() : std::vector<std::string>{};
    if (!running.empty()) {
        std::string names;
        for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
        return std::unexpected(InstallFailure{
                Error(fmt::format("{}: {} {} running; install the update once {} done", kUpdateBusy, names,
                                  running.size() == 1 ? "is" : "are", running.size() == 1 ? "it is" : "they are")),
                InstallRefusal::Busy, running});
    }
    if (ship || capture) return std::unexpected(InstallFailure{Error(std::string(kUpdateBusy)), InstallRefusal::Busy});

    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(session.mutex);
        if (session.pending && session.pending->version == version) {
            taken = std::exchange(session.pending, std::nullopt);
            session.generation->fetch_add(1);
            session.at_work.store(true);
        }
    }
    if (!taken) return failed(std::string(kUpdateNonePending));
    // At work until it fails; a successful install keeps it, as it keeps the flag.
    struct AtWork {
        std::atomic<bool>* flag;
        ~AtWork() {
            if (flag) flag->store(false);
        }
    } at_work{&session.at_work};
    taken->updater.timeout = kDownloadTimeout;

    auto layout = env.locate ? env.locate() : locate_running_install();
    if (!layout) return std::unexpected(InstallFailure{std::move(layout.error()), InstallRefusal::NotInPlace});
    session.downloading.store(true);
    auto installed = download_and_install(*taken, env.transport, *layout, env.progress,
                                          [&session] { return session.cancel_requested.load(); });
    session.downloading.store(false);
    // A Cancel answered after the install's last look at it is honoured all the same.
    if (close_cancel() && installed) {
        if (auto back = roll_back_current(*layout, installed->previous); back)
            installed = fail(update_cancelled("install", version));
    }
    if (!installed && installed.error().code == ErrorCode::Cancelled) {
        // The user stopped the download, not the release: the offer stands.
        taken->updater.timeout = kCheckTimeout;
        std::lock_guard lock(session.mutex);
        if (!session.pending) session.pending = std::move(taken);
    }
    taken.reset();
    if (!installed) return std::unexpected(InstallFailure{std::move(installed.error())});
    if (!env.restart) return {};  // a one-shot process: its next start tries the new release

    // This process, replaced by the new release, is the start that tries it.
    if (auto claimed = installed->on_trial ? claim_trial_start(*layout) : Status{}; !claimed) {
        (void)roll_back_current(*layout, installed->previous);
        return failed(fmt::format("the update to {} could not be started, so {} stays current: {}", version,
                                  release_name(*layout, installed->previous), claimed.error().full()));
    }
    auto restarted = env.restart(installed->program);
    if (restarted) {
        guard->disarm();  // the flag stays set until the process is replaced
        at_work.flag = nullptr;
        return {};
    }
    // The new release could not be started: the one that ran is current again, the flag
    // is released, and this process goes on as it was.
    auto rolled_back = roll_back_current(*layout, installed->previous);
    if (!rolled_back)
        return failed(fmt::format("the update to {} is installed but could not be started ({}), and making {} current "
                                  "again failed: {}",
                                  version, restarted.error().full(), release_name(*layout, installed->previous),
                                  rolled_back.error().full()));
    return failed(fmt::format("the update to {} could not be started, so {} stays current: {}", version,
                              release_name(*layout, installed->previous), restarted.error().full()));
}

}  // namespace tavik::update
