#include "update/update_session.hpp"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "support/write_faults.hpp"
#include "update_support.hpp"
#include "support/rejection.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

using test::FakeResponse;
using test::FakeServer;
using test::Gate;
using test::TempDir;

constexpr const char* kEndpoint = "https://updates.test/updates/qc/latest.json";
constexpr const char* kPackageUrl = "https://updates.test/tavik-qc-1.0.15.tar.gz";

std::string description(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + "\"" + extra + R"(,"platforms":{")" + std::string(current_platform()) +
           R"(":{"url":")" + kPackageUrl + R"(","signature":"sig"}}})";
}

// An install's failure as its text; "ok" when it did not fail.
std::string install_text(const std::expected<void, InstallFailure>& r) { return r ? "ok" : r.error().error.full(); }

// What the release owner's script signs.
std::string signed_comment(const std::string& version, const std::string& platform = std::string(current_platform())) {
    return "file:" + package_file_name(version, platform) + " version:" + version + " platform:" + platform;
}

// The update commands' work with a fake transport, a temporary install folder, a restart
// that only records what it would start, and an install flag of the test's own.
class UpdaterLogic : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
        keys = test::make_minisign_keys(dir.path(), "k");
        env.settings = {{kEndpoint}, keys.settings_text(), true};
        env.current_version = "1.0.14";
        env.transport = server.transport();
        prefix = fs::canonical(dir.path()) / "prefix";
        running = test::make_install_prefix(prefix);
        env.locate = [this] { return locate_install(running); };
        env.restart = [this](const fs::path& program) -> Status {
            restarted.push_back(program);
            return {};
        };
        env.progress = [this](const UpdateProgress& p) { progress.push_back(p); };
    }

    // Serves a description with its signature beside it, as the release owner publishes it.
    void serve_description(FakeResponse r) {
        const std::string sig = test::sign_description(keys, dir.path(), r.body,
                                                       test::description_comment(test::stated_version(r.body)));
        server.serve(kEndpoint, std::move(r));
        server.serve(std::string(kEndpoint) + ".minisig", {sig});
    }

    // Serves a signed package of `version` and a description that offers it.
    void publish(const std::string& version, const std::string& extra = "", bool announce_length = true,
                 Gate* held = nullptr) {
        const auto pkg = test::release_package(test::release_program(version));
        const fs::path file = dir / "pkg.tar.gz";
        test::write_bytes(file, std::string(pkg.begin(), pkg.end()));
        auto sig = test::minisign_sign(keys, file, signed_comment(version));
        auto desc = nlohmann::json::parse(description(version, extra));
        desc["platforms"][std::string(current_platform())]["signature"] = sig;
        FakeResponse described{desc.dump()};
        described.gate = held;
        serve_description(described);
        FakeResponse package{std::string(pkg.begin(), pkg.end())};
        package.announce_length = announce_length;
        package.piece = 100;
        server.serve(kPackageUrl, package);
        package_size = pkg.size();
    }

    TempDir dir;
    test::MinisignKeys keys;
    FakeServer server;
    UpdateEnv env;
    std::atomic<bool> install_flag{false};
    std::atomic<std::uint64_t> install_count{0};
    UpdateSession session{install_flag, install_count};
    fs::path prefix, running;
    std::vector<fs::path> restarted;
    std::vector<UpdateProgress> progress;
    std::size_t package_size = 0;
};

std::string pending_version(UpdateSession& s) {
    std::lock_guard lock(s.mutex);
    return s.pending ? s.pending->version : "<none>";
}

TEST_F(UpdaterLogic, ChecksInstallsWithProgressAndRestartsTheNewProgram) {
    publish("1.0.15", R"(,"notes":"Faster checks","pub_date":"2025-03-01T23:30:00-05:00")");
    auto found = update_check(session, env);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(json::to_json(*found, serialize_update_check_result),
              R"({"available":true,"currentVersion":"1.0.14","version":"1.0.15","notes":"Faster checks","date":"2025-03-01"})");
    EXPECT_EQ(pending_version(session), "1.0.15");

    const auto before = install_count.load();
    auto installed = update_install(session, env, "1.0.15");
    ASSERT_TRUE(installed) << installed.error().error.full();
    EXPECT_EQ(restarted, std::vector<fs::path>{prefix / "current" / "bin" / "tavik-qc-cli"});
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
    EXPECT_EQ(test::read_file_text(restarted[0]), test::release_program("1.0.15"));
    EXPECT_EQ(install_count.load(), before + 1);
    EXPECT_TRUE(install_flag.load());  // stays set until the process is replaced
    EXPECT_EQ(pending_version(session), "<none>");

    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].total, package_size);
        if (i > 0) {
            EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
        }
    }
    EXPECT_EQ(progress.back().downloaded, package_size);

    // Until the restart everything waits: a check, and another install, are refused.
    EXPECT_EQ(update_check(session, env).error(), "update:installing");
    EXPECT_EQ(install_text(update_install(session, env, "1.0.15")), "update:installing");
    EXPECT_EQ(install_count.load(), before + 1);
}

TEST_F(UpdaterLogic, ProgressWithoutAnnouncedLengthHasNoTotal) {
    publish("1.0.15", "", /*announce_length=*/false);
    ASSERT_TRUE(update_check(session, env));
    ASSERT_TRUE(update_install(session, env, "1.0.15"));
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) EXPECT_FALSE(p.total);
    EXPECT_EQ(progress.back().downloaded, package_size);
    EXPECT_EQ(json::to_json(progress.back(), serialize_update_progress),
              "{\"downloaded\":" + std::to_string(package_size) + ",\"total\":null}");
}

TEST_F(UpdaterLogic, NoNewerReleaseEmptiesTheSession) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));
    for (const char* version : {"1.0.14", "1.0.13", "1.0.14-rc.1"}) {
        serve_description({description(version)});
        auto found = update_check(session, env);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(json::to_json(*found, serialize_update_check_result),
                  R"({"available":false,"currentVersion":"1.0.14","version":null,"notes":null,"date":null})");
        EXPECT_EQ(pending_version(session), "<none>");
    }
    EXPECT_EQ(install_text(update_install(session, env, "1.0.15")), kUpdateNonePending);
}

TEST_F(UpdaterLogic, AFailedCheckKeepsThePendingUpdate) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));
    serve_description({"", true, 7, "cannot fetch the release description: timed out"});
    EXPECT_EQ(update_check(session, env).error(), "cannot fetch the release description: timed out");
    serve_description({R"({"version":"2.0.0","platforms":{}})"});
    EXPECT_EQ(update_check(session, env).error(), "the release 2.0.0 has no package for " + std::string(current_platform()));
    EXPECT_EQ(pending_version(session), "1.0.15");
}

TEST_F(UpdaterLogic, AnUpdaterThatCannotBeBuiltSendsNoRequest) {
    const std::pair<app_config::UpdaterSettings, std::string> cases[] = {
        {{{}, keys.settings_text(), true}, "the updater has no endpoint"},
        {{{"http://updates.test/latest.json"}, keys.settings_text(), true},
         "the update endpoint is not an HTTPS address: http://updates.test/latest.json"},
        {{{kEndpoint}, "bm90IGEga2V5", true}, "the update public key is not a minisign public key"},
    };
    for (const auto& [settings, error] : cases) {
        env.settings = settings;
        EXPECT_EQ(update_check(session, env).error(), error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterLogic, InstallRefusesAVersionThatIsNotExactlyThePendingOne) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));
    for (const char* version : {"v1.0.15", "1.0.15 ", "", "1.0.16"}) {
        const auto before = install_count.load();
        EXPECT_EQ(install_text(update_install(session, env, version)), kUpdateNonePending) << version;
        EXPECT_EQ(install_count.load(), before) << version;  // it took nothing
        EXPECT_FALSE(install_flag.load());
        EXPECT_EQ(pending_version(session), "1.0.15");
    }
    EXPECT_TRUE(restarted.empty());
}

TEST_F(UpdaterLogic, BusyWhileAPackagingOperationOrACaptureRuns) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));
    const std::pair<bool, bool> cases[] = {{true, false}, {false, true}, {true, true}};
    for (const auto& [ship, capture] : cases) {
        std::vector<std::string> asked;
        env.ship_running = [&, ship] { asked.push_back("ship"); return ship; };
        env.capture_running = [&, capture] { asked.push_back("capture"); return capture; };
        const auto before = install_count.load();
        const auto refused = update_install(session, env, "1.0.15");
        EXPECT_EQ(install_text(refused), kUpdateBusy);
        // Work in the way is a kind of its own; no command is named, as none is at work.
        ASSERT_FALSE(refused);
        EXPECT_EQ(install_failure_kind(refused.error()).word, "busy");
        EXPECT_TRUE(refused.error().running.empty());
        EXPECT_EQ(asked, (std::vector<std::string>{"ship", "capture"}));  // both, in this order
        EXPECT_FALSE(install_flag.load());
        EXPECT_EQ(install_count.load(), before);
        EXPECT_EQ(pending_version(session), "1.0.15");
    }
}

TEST_F(UpdaterLogic, ACheckOverlappedByAnInstallStoresNothing) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));  // 1.0.15 pending

    // A second check waits at the server while an install takes the pending update and
    // fails; afterwards the check must neither refill nor empty the session.
    Gate gate;
    auto desc = nlohmann::json::parse(description("1.0.16"));
    FakeResponse held{desc.dump()};
    held.gate = &gate;
    serve_description(held);
    auto check = std::async(std::launch::async, [&] { return update_check(session, env); });
    gate.wait_entered();

    server.serve(kPackageUrl, {"", true, 7, "connection reset"});
    EXPECT_EQ(install_text(update_install(session, env, "1.0.15")), "connection reset");
    EXPECT_FALSE(install_flag.load());
    gate.open();
    EXPECT_EQ(check.get().error(), "update:installing");
    EXPECT_EQ(pending_version(session), "<none>");  // the failed install's take stands
    EXPECT_EQ(install_text(update_install(session, env, "1.0.15")), kUpdateNonePending);
}

TEST_F(UpdaterLogic, ACheckBesideAnInstallThatTookNothingIsAnsweredAndTheInstallIsRefusedAsItWouldBeAlone) {
    // A check and an install sent together: the install runs while the check waits at the
    // server, and is refused before it takes anything (nothing is pending yet, or a
    // packaging operation runs). Neither voids the check; a check that starts while such an
    // install still holds the flag is not refused either.
    struct Case {
        std::string name;
        bool ship;
        bool check_starts_after_the_claim;
        std::string refused;
    };
    for (const Case& c : {Case{"nothing pending", false, false, std::string(kUpdateNonePending)},
                          Case{"a packaging operation runs", true, false, std::string(kUpdateBusy)},
                          Case{"the check starts after the claim", true, true, std::string(kUpdateBusy)}}) {
        SCOPED_TRACE(c.name);
        { std::lock_guard lock(session.mutex); session.pending.reset(); }
        Gate gate;
        publish("1.0.15", "", true, &gate);
        std::future<UpdateAnswer> check;
        // Asked while the install holds the flag.
        env.ship_running = [&] {
            if (c.check_starts_after_the_claim) {
                check = std::async(std::launch::async, [&] { return update_check(session, env); });
                gate.wait_entered();
            }
            return c.ship;
        };
        if (!c.check_starts_after_the_claim) {
            check = std::async(std::launch::async, [&] { return update_check(session, env); });
            gate.wait_entered();
        }
        EXPECT_EQ(install_text(update_install(session, env, "1.0.15")), c.refused);
        EXPECT_FALSE(install_flag.load());
        gate.open();
        const auto answer = check.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->version, "1.0.15");
        EXPECT_EQ(pending_version(session), "1.0.15");
        env.ship_running = {};
    }
    // The install asked for afterwards takes what the check found.
    ASSERT_TRUE(update_install(session, env, "1.0.15"));
    EXPECT_EQ(restarted.size(), 1u);
}

// The two sent together to the command dispatcher, as one write to --stdio sends them: each
// runs as its own task, and each answers as it would alone.
TEST_F(UpdaterLogic, ACheckAndAnInstallSentTogetherAreEachAnsweredAsAlone) {
    Gate gate;
    publish("1.0.15", "", true, &gate);
    CommandContext ctx;
    ctx.update_env = env;
    Dispatcher d(ctx);
    std::promise<CommandAnswer> checked;
    d.invoke("update_check", nlohmann::json::object(), [&](CommandAnswer a) { checked.set_value(std::move(a)); });
    gate.wait_entered();
    EXPECT_EQ(d.call("update_install", {{"version", "1.0.15"}}).error().text, kUpdateNonePending);
    gate.open();
    const auto answer = checked.get_future().get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(nlohmann::json::parse(*answer)["version"], "1.0.15");
    EXPECT_FALSE(install_in_progress.load());
}

TEST_F(UpdaterLogic, ASecondInstallWhileOneDownloadsIsRefusedAndChangesNothing) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));
    Gate gate;
    FakeResponse held{""};
    held.gate = &gate;
    held.error = "download stopped";
    server.serve(kPackageUrl, held);
    auto first = std::async(std::launch::async, [&] { return update_install(session, env, "1.0.15"); });
    gate.wait_entered();

    const auto during = install_count.load();
    EXPECT_EQ(install_text(update_install(session, env, "1.0.15")), "update:installing");
    EXPECT_EQ(update_check(session, env).error(), "update:installing");
    EXPECT_TRUE(install_flag.load());
    EXPECT_EQ(install_count.load(), during);

    gate.open();
    EXPECT_EQ(install_text(first.get()), "download stopped");
    EXPECT_FALSE(install_flag.load());
    EXPECT_EQ(pending_version(session), "<none>");
}

TEST_F(UpdaterLogic, ACopyThatCannotUpdateItselfSaysSoBeforeDownloading) {
    publish("1.0.15");
    ASSERT_TRUE(update_check(session, env));
    env.locate = [this] { return locate_install(dir / "build" / "src" / "cli" / "tavik-qc-cli"); };
    auto refused = update_install(session, env, "1.0.15");
    ASSERT_FALSE(refused);
    // Told by its kind, core's read-only row: the page says this copy cannot update itself.
    EXPECT_EQ(refused.error().refusal, InstallRefusal::NotInPlace);
    EXPECT_EQ(install_failure_kind(refused.error()), failure_kind::kReadOnly);
    EXPECT_NE(install_text(refused).find("read-only file system"), std::string::npos) << install_text(refused);
    EXPECT_FALSE(install_flag.load());
    for (const auto& url : server.requests()) EXPECT_NE(url, kPackageUrl);
}

// The package is downloaded into the install's scratch folder through the write layer: a
// failed open, write, flush or close of it fails the install with the system's reason and
// leaves the install folder as it was, with no update pending until the next check.
class PackageWriteFaults : public UpdaterLogic {};

TEST_F(PackageWriteFaults, AFailedWriteOfTheDownloadedPackageFailsTheInstallAndLeavesNothing) {
    publish("1.0.15");
    const auto before = test::tree_listing(prefix);
    struct Case {
        WriteCall call;
        int err;
        std::string start, end;  // of the install's error
    };
    const Case cases[] = {
        {WriteCall::Open, EACCES, "install: create " + (prefix / "versions/.incoming-").string(),
         "/package.tar.gz: Permission denied"},
        {WriteCall::Write, ENOSPC, "cannot write the update package: No space left on device", ""},
        {WriteCall::Fsync, EIO, "cannot write the update package: Input/output error", ""},
        {WriteCall::Close, EDQUOT, "cannot write the update package: Disk quota exceeded", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(write_call_name(c.call));
        ASSERT_TRUE(update_check(session, env));
        const auto fault = InjectedWriteFault::first(prefix, c.call, "package.tar.gz", c.err);
        const auto r = update_install(session, env, "1.0.15");
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_TRUE(install_text(r).starts_with(c.start) && install_text(r).ends_with(c.end)) << install_text(r);
        EXPECT_EQ(test::tree_listing(prefix), before);
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        EXPECT_EQ(pending_version(session), "<none>");
    }
    ASSERT_TRUE(update_check(session, env));
    ASSERT_TRUE(update_install(session, env, "1.0.15"));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
}

TEST(UpdateCheckResult, NotesAndDate) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> notes[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \n\t\r\n ", std::nullopt},
        {"\u00a0\u2003\u3000", std::nullopt},  // Unicode white space only
        {"  Fixes\n", "  Fixes\n"},            // kept as it is
    };
    for (const auto& [given, want] : notes) {
        PendingUpdate u;
        u.version = "1.0.15";
        u.notes = given;
        auto r = update_check_result("1.0.14", &u);
        EXPECT_TRUE(r.available);
        EXPECT_EQ(r.notes, want) << given.value_or("<none>");
        EXPECT_FALSE(r.date);
    }
    PendingUpdate u;
    u.version = "1.0.15";
    u.pub_date = *parse_publication_time("2025-03-01T23:30:00-05:00");
    EXPECT_EQ(update_check_result("1.0.14", &u).date, "2025-03-01");
}

}  // namespace
}  // namespace tavik::update

namespace tavik::update {
namespace TAVIK_UNITY_ID {

// The stall watch with a clock in the test's hands, looked at about once a second as the
// transfer's progress callback is.
TEST(StallWatch, JudgesTheRateOverTheLastLimitSoABurstThenNothingIsCutOneLimitAfterIt) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const StallWatch::Clock::time_point t0{};
    // The first second after each one the transfer is stalled at, or none within 3 minutes.
    const auto first_stall = [&](const std::function<std::uint64_t(int second)>& received) -> std::optional<int> {
        StallWatch watch(seconds(30), t0);
        if (watch.stalled(t0 + milliseconds(500), received(0))) return 0;
        for (int s = 1; s <= 180; ++s)
            if (watch.stalled(t0 + seconds(s), received(s))) return s;
        return std::nullopt;
    };
    // 10 MB at once and then nothing: cut 30 s after the burst, not when a fixed window
    // that the burst opened has passed twice.
    EXPECT_EQ(first_stall([](int) { return 10'000'000u; }), 31);
    // A steady 2 KiB a second is never cut; half the least rate is, as soon as it is judged.
    EXPECT_EQ(first_stall([](int s) { return 2048u * static_cast<unsigned>(s); }), std::nullopt);
    EXPECT_EQ(first_stall([](int s) { return 512u * static_cast<unsigned>(s); }), 30);
    // Nothing at all, from the start.
    EXPECT_EQ(first_stall([](int) { return 0u; }), 30);
    // 64 KiB every 29 s is more than the least rate over every window of 30 s: a burst that
    // came after a mark is not counted as the mark's.
    EXPECT_EQ(first_stall([](int s) { return 65536u * static_cast<unsigned>(s / 29 + 1); }), std::nullopt);
}

}  // namespace
}  // namespace tavik::update
