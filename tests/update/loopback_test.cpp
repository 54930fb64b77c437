// The updater from end to end over HTTPS on the loopback interface: a throw-away
// certificate authority trusted only by this test, a small HTTPS server, a release made
// by scripts/package and signed with the minisign program, and the update commands
// driven through the command layer.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/update_once.hpp"
#include "commands/dispatch.hpp"
#include "core/owned_fd.hpp"
#include "core/process.hpp"
#include "ship/ship_session.hpp"
#include "update/cancelled.hpp"
#include "update/release_start.hpp"
#include "update/trial.hpp"
#include "update/update_session.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"
#include "support/rejection.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

using test::shell_quote;

// The release is this build, packaged as the release owner does; the copy it updates says
// it is older.
const std::string kRelease(app_config::kVersionText);
const std::string kRunning = "0.0.1";
using test::TempDir;

bool run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// Waits for `pred` for up to 20 s.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        ::usleep(10'000);
    }
    return false;
}

class HttpsServer {
public:
    HttpsServer(const fs::path& root, const fs::path& certs) {
        const std::string script = std::string(TAVIK_SOURCE_DIR) + "/tests/update/https_server.py";
        const std::vector<std::string> args = {"--root", root.string(), "--cert", (certs / "server.pem").string(),
                                               "--key", (certs / "server.key").string(), "--lifetime", "600"};
        auto child = spawn_with_pipes(script, args, ChildInput::None);
        if (!child) return;
        child_ = std::move(*child);
        // The first line is the port; a server that says nothing within 20 s has failed.
        std::string line;
        char c = 0;
        pollfd p{child_->out.get(), POLLIN, 0};
        while (::poll(&p, 1, 20'000) == 1 && ::read(child_->out.get(), &c, 1) == 1 && c != '\n') line += c;
        port_ = std::atoi(line.c_str());
    }
    ~HttpsServer() {
        if (child_) kill_and_reap(child_->pid);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + path; }

private:
    std::optional<SpawnedChild> child_;
    int port_ = 0;
};

// This process's own copy in `to` of the release published in `from`: the package
// linked (no test writes it; each variant a test serves is a file of its own), the rest
// copied. Answers what is missing, or "".
std::string take_release(const fs::path& from, const fs::path& to, const std::string& package_name) {
    std::error_code ec;
    fs::create_directories(to / "www", ec);
    const std::string package = "www/" + package_name;
    for (const std::string& name : std::vector<std::string>{"ca.pem", "server.pem", "server.key", "release.key",
                                                            "release.pub", "www/latest.json",
                                                            "www/latest.json.minisig", package + ".minisig"})
        if (!fs::copy_file(from / name, to / name, ec))
            return "the release published in " + from.string() + " has no " + name + ": " + ec.message();
    fs::create_hard_link(from / package, to / package, ec);
    if (ec) fs::copy_file(from / package, to / package, ec);  // on another file system
    if (ec) return "the release published in " + from.string() + " has no " + package + ": " + ec.message();
    return "";
}

// The release and its server, made once for every test of this process: the
// certificates, the release owner's key and the release as scripts/package makes it
// (published once for the whole test run, or here when this program runs on its own),
// and the HTTPS server that serves this process's copy.
struct PublishedRelease {
    TempDir dir;
    fs::path root;
    std::optional<HttpsServer> server;
    test::MinisignKeys keys;
    std::string package_name;
    std::uint64_t package_size = 0;
    nlohmann::json release;
    std::string skip, problem;  // why the tests cannot run

    // The published description names its package under an address no server answers:
    // this copy names this server's, signed with the trusted comment the release owner's
    // script gave it, once the updater has taken the script's own description and
    // signature. Answers why it cannot be served, or "".
    std::string describe_for_server() {
        const fs::path file = root / "www/latest.json";
        std::string text = test::read_file_text(file);
        const std::string signature = test::read_file_text(root / "www/latest.json.minisig");
        const auto key = parse_minisign_public_key(keys.settings_text());
        const auto sig = parse_minisign_signature(signature);
        if (!key || !sig) return "the release owner's key or the description's signature cannot be read";
        const auto taken = verify_release_description(*key, text, signature, std::chrono::system_clock::now());
        if (!taken) return "the updater refuses the description scripts/package wrote: " + taken.error().full();
        const auto described = nlohmann::json::parse(text, nullptr, false);
        const nlohmann::json::json_pointer entry("/platforms/" + std::string(current_platform()) + "/url");
        const std::string url = described.is_object() ? described.value(entry, std::string()) : "";
        const auto at = url.empty() ? std::string::npos : text.find('"' + url + '"');
        if (at == std::string::npos) return "the description scripts/package wrote names no package for this platform";
        text.replace(at + 1, url.size(), server->url(package_name));
        test::write_bytes(file, text);
        test::minisign_sign(keys, file, sig->trusted_comment);
        return "";
    }
};

class Loopback : public test::InstallFlagTest {
protected:
    static void SetUpTestSuite() {
        published = std::make_unique<PublishedRelease>();
        auto& p = *published;
        for (const char* tool : {"minisign", "openssl", "python3", "tar"})
            if (!test::have_program(tool)) p.skip = std::string(tool) + " is not installed";
        if (!p.skip.empty()) return;
        p.root = fs::canonical(p.dir.path());
        // Packaging the build takes seconds: a test run publishes the release once, before
        // its loopback tests, and names the folder.
        fs::path from;
        if (const char* shared = std::getenv("TAVIK_LOOPBACK_RELEASE"); shared && *shared) {
            from = shared;
        } else {
            from = p.root / "published";
            const std::string cmd = std::string(TAVIK_SOURCE_DIR) + "/tests/update/publish_release.sh " +
                                    shell_quote(from.string()) + " " + shell_quote(TAVIK_BUILD_DIR);
            if (!run(cmd)) {
                p.problem = "the release could not be published: " + cmd;
                return;
            }
        }
        p.package_name = package_file_name(kRelease, current_platform());
        p.problem = take_release(from, p.root, p.package_name);
        if (!p.problem.empty()) return;
        p.keys = {p.root / "release.key", p.root / "release.pub"};
        p.server.emplace(p.root / "www", p.root);
        if (p.server->port() <= 0) {
            p.problem = "the HTTPS server did not start";
            return;
        }
        p.problem = p.describe_for_server();
        if (!p.problem.empty()) return;
        p.package_size = fs::file_size(p.root / "www" / p.package_name);
        p.release = nlohmann::json::parse(test::read_file_text(p.root / "www/latest.json"));
    }
    static void TearDownTestSuite() { published.reset(); }

    void SetUp() override {
        test::InstallFlagTest::SetUp();
        if (!published->skip.empty()) GTEST_SKIP() << published->skip;
        ASSERT_TRUE(published->problem.empty()) << published->problem;
        root = published->root;
        server = &*published->server;
        keys = published->keys;
        package_name = published->package_name;
        package_size = published->package_size;
        release = published->release;
        // This test's own install folders.
        work = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work);
    }

    // A description like the published one with its platform entry changed, served as `name`
    // with its signature beside it.
    std::string publish_variant(const std::string& name, const nlohmann::json& entry) {
        auto desc = release;
        desc["platforms"][std::string(current_platform())] = entry;
        return publish_description(name, desc.dump(), test::description_comment(kRelease));
    }

    // `text` served as `name`, and its signature with `comment` as `name`.minisig (none when
    // the comment is empty).
    std::string publish_description(const std::string& name, const std::string& text, const std::string& comment,
                                    const test::MinisignKeys* signer = nullptr) {
        test::write_bytes(root / "www" / name, text);
        fs::remove(root / "www" / (name + ".minisig"));
        if (!comment.empty()) {
            const fs::path scratch = work / "signing";
            fs::create_directories(scratch);
            test::write_bytes(root / "www" / (name + ".minisig"),
                              test::sign_description(signer ? *signer : keys, scratch, text, comment));
        }
        return server->url(name);
    }

    std::string signature_for(const fs::path& file, const test::MinisignKeys& k, const std::string& comment) {
        return test::minisign_sign(k, file, comment);
    }

    // What the release owner's script signs, for this release on `platform`.
    static std::string signed_comment(const std::string& platform = std::string(current_platform())) {
        return "file:" + package_file_name(kRelease, platform) + " version:" + kRelease + " platform:" + platform;
    }

    // A package whose tree holds `program` as the program, served under `folder`/ by its
    // proper name and signed as a release; answers its platform entry.
    nlohmann::json publish_program(const std::string& folder, const std::string& program) {
        return publish_tree(folder, {{"bin/tavik-qc-cli", test::TarEntry::File, program, 0755}});
    }

    // The same for a package of these entries.
    nlohmann::json publish_tree(const std::string& folder, const std::vector<test::TarEntry>& entries) {
        const auto pkg = test::make_tar_gz(entries);
        fs::create_directories(root / "www" / folder);
        const fs::path file = root / "www" / folder / package_name;
        test::write_bytes(file, std::string(pkg.begin(), pkg.end()));
        return {{"url", server->url(folder + "/" + package_name)}, {"signature", signature_for(file, keys, signed_comment())}};
    }

    // The published release (this build's own command line) with `window` as its window
    // program, served under `folder`/ and signed as a release; answers its platform entry.
    nlohmann::json publish_with_window(const std::string& folder, const std::string& window) {
        const fs::path tree = work / (folder + "-tree");
        fs::create_directories(tree);
        EXPECT_TRUE(run("tar -xzf " + shell_quote((root / "www" / package_name).string()) + " -C " +
                        shell_quote(tree.string())));
        test::write_bytes(tree / "bin/tavik-qc", window);
        fs::permissions(tree / "bin/tavik-qc", fs::perms::owner_all);
        fs::create_directories(root / "www" / folder);
        const fs::path file = root / "www" / folder / package_name;
        EXPECT_TRUE(run("tar -cf - -C " + shell_quote(tree.string()) + " . | gzip -1 > " + shell_quote(file.string())));
        return {{"url", server->url(folder + "/" + package_name)}, {"signature", signature_for(file, keys, signed_comment())}};
    }

    // The window of the running release installs the release `ctx` is offered and restarts
    // into it, in a child process that becomes the new window: its id.
    pid_t install_from_window(const CommandContext& ctx, const fs::path& prefix) {
        const fs::path window = prefix / "versions" / kRunning / "bin/tavik-qc";
        test::write_bytes(window, "#!/bin/sh\necho old window\n");
        fs::permissions(window, fs::perms::owner_all);
        UpdateEnv env = *ctx.update_env;
        env.locate = [window] { return locate_install(window); };
        env.restart = restart_process;
        const pid_t child = ::fork();
        if (child == 0) {
            UpdateSession session;
            if (!update_check(session, env)) ::_exit(3);
            auto done = update_install(session, env, kRelease);
            ::_exit(done ? 4 : 5);  // only reached when the restart failed
        }
        return child;
    }

    // The window of the current release starts and confirms, as its page loading does.
    static void window_confirms(const fs::path& prefix) {
        if (!fs::exists(prefix / "current/bin/tavik-qc")) return;  // a build without the window
        const InstallLayout window{fs::canonical(prefix), "bin/tavik-qc", kRelease};
        EXPECT_TRUE(claim_release_start(window));
        confirm_release_start(window);
    }

    CommandContext context(const std::string& endpoint, const fs::path& prefix) {
        CommandContext ctx;
        UpdateEnv env;
        env.settings = {{endpoint}, keys.settings_text(), true};
        env.current_version = kRunning;
        env.transport = curl_transport({.ca_file = root / "ca.pem"});
        const fs::path running = test::make_install_prefix(prefix, kRunning);
        env.locate = [running] { return locate_install(running); };
        env.restart = [this](const fs::path& program) -> Status {
            restarted.push_back(program);
            return {};
        };
        ctx.update_env = std::move(env);
        ctx.events = [this](std::string_view event, std::string_view payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(event, payload);
        };
        return ctx;
    }

    static inline std::unique_ptr<PublishedRelease> published;
    fs::path root, work;
    HttpsServer* server = nullptr;
    test::MinisignKeys keys;
    std::string package_name;
    std::uint64_t package_size = 0;
    nlohmann::json release;
    std::vector<fs::path> restarted;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(Loopback, ChecksDownloadsVerifiesInstallsAndRestarts) {
    const fs::path prefix = work / "prefix";
    Dispatcher d(context(server->url("latest.json"), prefix));
    auto found = d.call("update_check", nlohmann::json::object());
    ASSERT_TRUE(found) << found.error();
    auto answer = nlohmann::json::parse(*found);
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["currentVersion"], kRunning);
    EXPECT_EQ(answer["version"], kRelease);
    EXPECT_EQ(answer["notes"], "Faster checks");
    EXPECT_TRUE(answer["date"].is_string());

    auto installed = d.call("update_install", {{"version", kRelease}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(restarted, std::vector<fs::path>{prefix / "current/bin/tavik-qc-cli"});
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
    EXPECT_TRUE(install_in_progress.load());

    std::uint64_t last = 0;
    ASSERT_FALSE(events.empty());
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(name, "update-progress");
        auto p = nlohmann::json::parse(payload);
        EXPECT_GE(p["downloaded"].get<std::uint64_t>(), last);
        last = p["downloaded"].get<std::uint64_t>();
        EXPECT_EQ(p["total"], package_size);
    }
    EXPECT_EQ(last, package_size);

    // The installed program is the packaged one and runs.
    const std::string list = "cd " + shell_quote(work.string()) + " && " +
                             shell_quote((prefix / "current/bin/tavik-qc-cli").string()) + " --list > list.txt";
    ASSERT_EQ(std::system(list.c_str()), 0);
    EXPECT_NE(test::read_file_text(work / "list.txt").find("update_install"), std::string::npos);
}

TEST_F(Loopback, AnInstallIsBusyWhileAnyCommandOfTheProcessRunsAndNoCommandStartsDuringIt) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(server->url("latest.json"), prefix);
    // A folder batch held at its first progress event: it runs until the gate opens.
    const fs::path masters = work / "masters";
    fs::create_directories(masters);
    test::write_bytes(masters / "mix.wav", "RIFF");
    test::Gate batch_gate;
    std::atomic<bool> held{false};
    ctx.events = [&](std::string_view event, std::string_view) {
        if (event == "batch-progress" && !held.exchange(true)) batch_gate.wait_open();
    };
    Dispatcher d(ctx);
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    std::promise<CommandAnswer> batch_done;
    d.invoke("batch_dir", {{"dir", masters.string()}}, [&](CommandAnswer a) { batch_done.set_value(std::move(a)); });
    batch_gate.wait_entered();
    // Worded by its kind, the commands at work as a list the page names their tabs by.
    Rejection busy("update:busy: batch_dir is running; install the update once it is done", "busy");
    busy.running = {"batch_dir"};
    EXPECT_EQ(d.call("update_install", {{"version", kRelease}}).error(), busy);
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_TRUE(restarted.empty());
    EXPECT_FALSE(install_in_progress.load());
    batch_gate.open();
    EXPECT_TRUE(batch_done.get_future().get());

    // Once it is done the install goes ahead; while an install holds the flag no command
    // starts (the check of a master, here), so none is cut short by the restart.
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    install_in_progress.store(true);
    EXPECT_EQ(d.call("batch_dir", {{"dir", masters.string()}}).error(), std::string(kUpdateBeingInstalled));
    install_in_progress.store(false);
    auto installed = d.call("update_install", {{"version", kRelease}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(restarted.size(), 1u);
}

TEST_F(Loopback, ProgressWithoutAnnouncedLengthHasNullTotal) {
    auto entry = release["platforms"][std::string(current_platform())];
    entry["url"] = server->url("nolength/" + package_name);
    Dispatcher d(context(publish_variant("nolength.json", entry), work / "prefix"));
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    ASSERT_TRUE(d.call("update_install", {{"version", kRelease}}));
    ASSERT_FALSE(events.empty());
    for (const auto& [name, payload] : events) EXPECT_EQ(nlohmann::json::parse(payload)["total"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(events.back().second)["downloaded"], package_size);
}

TEST_F(Loopback, EveryFaultyReleaseFailsAndLeavesNothingBehind) {
    const std::string platform(current_platform());
    const auto entry = release["platforms"][platform];
    const auto pkg_bytes = test::read_file_text(root / "www" / package_name);

    std::string tampered = pkg_bytes;
    tampered[tampered.size() / 2] ^= 0x20;
    test::write_bytes(root / "www/tampered.tar.gz", tampered);

    auto wrong_key = test::make_minisign_keys(root, "stranger");
    test::write_bytes(root / "www/copy.tar.gz", pkg_bytes);

    struct Case {
        std::string name;
        nlohmann::json entry;
        std::string error;  // the whole text, or its start when it ends with "…"
    };
    std::vector<Case> cases = {
        {"tampered", {{"url", server->url("tampered.tar.gz")}, {"signature", entry["signature"]}},
         "the update package does not match its signature"},
        {"wrong-key",
         {{"url", server->url("copy.tar.gz")},
          {"signature", signature_for(root / "www/copy.tar.gz", wrong_key, "version:" + kRelease)}},
         "the update was signed with key …"},
        {"wrong-version",
         {{"url", server->url("copy.tar.gz")},
          {"signature", signature_for(root / "www/copy.tar.gz", keys, "file:x version:1.0.99")}},
         "the update signature was made for version 1.0.99, not for " + kRelease},
        {"unversioned",
         {{"url", server->url("copy.tar.gz")}, {"signature", signature_for(root / "www/copy.tar.gz", keys, "file:x")}},
         std::string(kUnsignedVersion)},
        {"missing-signature", {{"url", server->url(package_name)}}, "the update package has no signature"},
        {"http",
         {{"url", "http://127.0.0.1:" + std::to_string(server->port()) + "/" + package_name},
          {"signature", entry["signature"]}},
         "refusing a non-HTTPS update address: http://127.0.0.1:" + std::to_string(server->port()) + "/" + package_name},
        {"redirect-to-http", {{"url", server->url("to-http/" + package_name)}, {"signature", entry["signature"]}},
         "refusing a redirect of " + server->url("to-http/" + package_name) + " to an address that is not HTTPS"},
        // A valid package of another platform, in this platform's entry: refused before a
        // byte of it is fetched.
        {"other-platform",
         {{"url", server->url("copy.tar.gz")},
          {"signature", signature_for(root / "www/copy.tar.gz", keys, signed_comment("linux-aarch64"))}},
         "the update package was built for linux-aarch64, not for this " + platform + " build"},
        {"other-file",
         {{"url", server->url("copy.tar.gz")},
          {"signature", signature_for(root / "www/copy.tar.gz", keys, "file:x.tar.gz version:" + kRelease +
                                                                              " platform:" + platform)}},
         "the update signature was made for the file x.tar.gz, not for " + package_name},
        {"no-platform",
         {{"url", server->url("copy.tar.gz")},
          {"signature", signature_for(root / "www/copy.tar.gz", keys, "file:" + package_name + " version:" + kRelease)}},
         "the update signature does not state the platform it was built for"},
        // Releases whose program does not run here: never made current.
        {"exits-127", publish_program("exits-127", "#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n"),
         "install: the program of release " + kRelease + " does not run here: …"},
        {"other-version", publish_program("other-version", test::release_program("9.9.9")),
         "install: the program of release " + kRelease + " does not run here: …"},
        {"not-a-program", publish_program("not-a-program", std::string("\x7f" "ELF\x02\x01\x01\0garbage", 16)),
         "install: the program of release " + kRelease + " does not run here: …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = work / ("prefix-" + c.name);
        auto ctx = context(publish_variant(c.name + ".json", c.entry), prefix);
        ctx.update_env->check_mode_limit = std::chrono::seconds(5);
        Dispatcher d(std::move(ctx));
        const auto before = test::tree_listing(prefix);
        auto found = d.call("update_check", nlohmann::json::object());
        ASSERT_TRUE(found) << found.error();

        auto refused = d.call("update_install", {{"version", kRelease}});
        ASSERT_FALSE(refused);
        if (c.error.ends_with("…")) EXPECT_TRUE(refused.error().text.starts_with(c.error.substr(0, c.error.size() - 3))) << refused.error();
        else EXPECT_EQ(refused.error(), c.error);
        if (c.name == "exits-127") {
            EXPECT_TRUE(refused.error().text.ends_with("status 127: error while loading shared libraries")) << refused.error();
        }
        EXPECT_FALSE(install_in_progress.load());
        EXPECT_EQ(d.call("update_install", {{"version", kRelease}}).error(), "update:none-pending");
        EXPECT_EQ(test::tree_listing(prefix), before);
        EXPECT_TRUE(restarted.empty());
    }
}

TEST_F(Loopback, RefusesAnUntrustedServerAndAnOversizedDescription) {
    {
        auto ctx = context(server->url("latest.json"), work / "prefix");
        ctx.update_env->transport = curl_transport();  // the system's authorities only
        Dispatcher d(std::move(ctx));
        auto refused = d.call("update_check", nlohmann::json::object());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text.starts_with("cannot fetch " + server->url("latest.json"))) << refused.error();
    }
    // One byte over the cap, announced (refused before the body) and not announced
    // (refused as the bytes arrive).
    std::string big = release.dump();
    big.resize(kMaxReleaseDescriptionBytes + 1, ' ');
    test::write_bytes(root / "www/big.json", big);
    for (const std::string path : {"big.json", "nolength/big.json"}) {
        auto ctx = context(server->url(path), work / ("prefix-" + std::to_string(path.size())));
        Dispatcher d(std::move(ctx));
        EXPECT_EQ(d.call("update_check", nlohmann::json::object()).error(),
                  "the answer from " + server->url(path) + " is larger than 1048576 bytes");
    }
}

TEST_F(Loopback, AnInstallAndAPackagingOperationExcludeEachOther) {
    auto ctx = context(server->url("latest.json"), work / "prefix");
    auto state = ctx.state;
    Dispatcher d(std::move(ctx));
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));

    auto op = ship::begin_ship_op(state->ship, "op-1");
    ASSERT_TRUE(op);
    EXPECT_EQ(d.call("update_install", {{"version", kRelease}}).error(), Rejection("update:busy", "busy"));
    { ship::ShipOpGuard release_op(state->ship, *op); }

    ASSERT_TRUE(d.call("update_install", {{"version", kRelease}}));
    // Installed and waiting for the restart: no packaging operation may start.
    EXPECT_EQ(ship::begin_ship_op(state->ship, "op-2").error(),
              "an update is being installed; TAVIK QC will relaunch in a moment");
}

TEST_F(Loopback, AStalledOrTricklingDownloadIsAbandonedByItsRate) {
    // 16 KiB, then nothing; or then 512 bytes every 0.8 s, which a rule of "some bytes in
    // the window" would wait on for ever.
    for (const std::string way : {"stall", "trickle"}) {
        SCOPED_TRACE(way);
        auto entry = release["platforms"][std::string(current_platform())];
        entry["url"] = server->url(way + "/" + package_name);
        const fs::path prefix = work / ("prefix-" + way);
        auto ctx = context(publish_variant(way + ".json", entry), prefix);
        ctx.update_env->stall_limit = std::chrono::seconds(1);  // the program's is 30 s
        Dispatcher d(std::move(ctx));
        ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
        const auto before = test::tree_listing(prefix);
        auto refused = d.call("update_install", {{"version", kRelease}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "the download of " + server->url(way + "/" + package_name) +
                                       " stalled: less than 1024 bytes a second arrived for 1 s");
        EXPECT_FALSE(install_in_progress.load());
        EXPECT_EQ(test::tree_listing(prefix), before);
    }
}

TEST_F(Loopback, AFailedRestartMakesTheReleaseThatRanCurrentAgain) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(server->url("latest.json"), prefix);
    ctx.update_env->restart = [](const fs::path& program) -> Status {
        return failf("restart {}: Exec format error", program.string());
    };
    Dispatcher d(std::move(ctx));
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    auto refused = d.call("update_install", {{"version", kRelease}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update to " + kRelease + " could not be started, so " + kRunning +
                                   " stays current: restart " + (prefix / "current/bin/tavik-qc-cli").string() +
                                   ": Exec format error");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_FALSE(install_in_progress.load());
    // Both releases are whole on disk; nothing else is left.
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{kRunning, kRelease}));
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "versions"}));
    EXPECT_FALSE(fs::exists(prefix / "trial"));
}

TEST_F(Loopback, AKilledInstallsScratchFolderIsSweptByTheNextInstall) {
    auto entry = release["platforms"][std::string(current_platform())];
    entry["url"] = server->url("stall/" + package_name);
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("stall.json", entry), prefix);
    const UpdateEnv stalled_env = *ctx.update_env;
    // An install in a process of its own, killed while it downloads.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UpdateSession session;
        if (update_check(session, stalled_env)) (void)update_install(session, stalled_env, kRelease);
        ::_exit(0);
    }
    const auto scratch_with_bytes = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(prefix / "versions", ec)) {
            if (!e.path().filename().string().starts_with(".incoming-")) continue;
            // A package not made yet answers an error, whose size reads as the largest there is.
            std::error_code unread;
            const auto size = fs::file_size(e.path() / "package.tar.gz", unread);
            if (!unread && size >= 16384) return true;
        }
        return false;
    };
    // The scratch is looked at while the install is stopped, so that what is seen is what the
    // kill leaves, however slowly this test is scheduled beside the install.
    const bool downloading = eventually([&] {
        ::kill(child, SIGSTOP);
        if (scratch_with_bytes()) return true;
        ::kill(child, SIGCONT);
        return false;
    });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(downloading) << "the install never began its download";
    ASSERT_TRUE(scratch_with_bytes());

    auto next = context(server->url("latest.json"), work / "unused");
    next.update_env->locate = ctx.update_env->locate;
    Dispatcher d(std::move(next));
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    auto installed = d.call("update_install", {{"version", kRelease}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{kRunning, kRelease}));
}

TEST_F(Loopback, TheRestartedProgramInheritsNoDescriptorButTheStandardOnes) {
    // The new release's program becomes `sleep` (the shell's own descriptors close on
    // that exec), and is looked at from outside while it sleeps: the process keeps its id
    // through the restart.
    const std::string program = "#!/bin/sh\n"
                                "if [ \"$1\" = --version ]; then echo 'tavik-qc-cli " + kRelease + "'; exit 0; fi\n"
                                "exec sleep 30\n";
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("fds.json", publish_program("fds", program)), prefix);
    UpdateEnv env = *ctx.update_env;
    env.restart = restart_process;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A descriptor some other part of the program holds open without close-on-exec.
        (void)::open("/dev/null", O_RDONLY);
        UpdateSession session;
        if (!update_check(session, env)) ::_exit(3);
        auto done = update_install(session, env, kRelease);
        ::_exit(done ? 4 : 5);  // only reached when the restart failed
    }
    const fs::path proc = "/proc/" + std::to_string(child);
    const bool restarted_into_sleep = eventually([&] { return test::read_file_text(proc / "comm") == "sleep\n"; });
    // What it holds but for the standard three; what the loader opens while `sleep` starts
    // closes again, what was inherited stays.
    const auto held_now = [&] {
        std::vector<std::string> held;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
            const auto fd = e.path().filename().string();
            if (fd != "0" && fd != "1" && fd != "2") held.push_back(fd + " -> " + fs::read_symlink(e.path(), ec).string());
        }
        return held;
    };
    std::vector<std::string> held;
    for (int i = 0; i < 100 && restarted_into_sleep; ++i, ::usleep(20'000))
        if ((held = held_now()).empty()) break;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(restarted_into_sleep) << "the restarted program did not run (status " << status << ")";
    EXPECT_EQ(held, std::vector<std::string>{});
}

TEST_F(Loopback, TheCommandLineInstallsInOneGoAndLeavesTheRestartToTheNextStart) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(server->url("latest.json"), prefix);
    auto state = ctx.state;
    EXPECT_EQ(cli::install_update_once(ctx, {{"version", "9.9.9"}}).error(),
              "the update server offers no release 9.9.9 (it offers " + kRelease + ")");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);

    auto installed = cli::install_update_once(ctx, {{"version", kRelease}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "installed " + kRelease + "; the next start is a trial of it: if it does not start, " +
                              kRunning + " is current again");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
    EXPECT_TRUE(restarted.empty());
    EXPECT_FALSE(install_in_progress.load());
}


// ---- releases on trial -------------------------------------------------------------------

// A release whose program answers its check mode and crashes on a real start, as one
// whose toolkit or a lazily bound symbol fails.
std::string crashing_program(const std::string& name) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + name + " " + kRelease + "'; exit 0; fi\nkill -SEGV $$\n";
}

TEST_F(Loopback, ACommandLineReleaseThatCrashesOnItsFirstStartIsRolledBackByTheNextStart) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("crash.json", publish_program("crash", crashing_program("tavik-qc-cli"))), prefix);
    auto installed = cli::install_update_once(ctx, {{"version", kRelease}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "installed " + kRelease + "; the next start is a trial of it: if it does not start, " +
                              kRunning + " is current again");

    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    const auto first = test::start_program(launcher, work / "first.txt", {"--stdio"});
    EXPECT_TRUE(first.crashed()) << first.status << ": " << first.output;
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);

    // The next start runs the release that ran before, and says why.
    const auto second = test::start_program(launcher, work / "second.txt", {"--stdio"});
    EXPECT_TRUE(second.exited_ok()) << second.status;
    EXPECT_EQ(second.output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    const auto layout = locate_install(prefix / "versions" / kRunning / "bin/tavik-qc-cli");
    ASSERT_TRUE(layout);
    EXPECT_EQ(begin_release_start(*layout),
              "the update to " + kRelease + " could not start, so " + kRunning + " is current again");
    EXPECT_EQ(begin_release_start(*layout), std::nullopt);  // said once
    // Both releases stay, so the update can be tried again by hand.
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{kRunning, kRelease}));
    // The install folder remembers it: the window's automatic check does not offer it
    // again, a check the user asks for does.
    EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), kRelease + "\n");
    Dispatcher d(ctx);
    const auto automatic = d.call("update_check", {{"automatic", true}});
    ASSERT_TRUE(automatic) << automatic.error();
    EXPECT_EQ(nlohmann::json::parse(*automatic)["available"], false);
    EXPECT_EQ(d.call("update_install", {{"version", kRelease}}).error(), "update:none-pending");
    const auto asked = d.call("update_check", nlohmann::json::object());
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(nlohmann::json::parse(*asked)["version"], kRelease);
}

TEST_F(Loopback, AWindowReleaseThatCrashesAfterTheRestartIsNotConfirmedByItsCommandLineAndIsRolledBack) {
    const fs::path prefix = work / "prefix";
    // The release's command line works; its window crashes at every start.
    auto ctx = context(publish_variant("crash-window.json", publish_with_window("crash-window", crashing_program("tavik-qc"))),
                       prefix);
    const pid_t child = install_from_window(ctx, prefix);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
    const auto layout = locate_install(prefix / "versions" / kRelease / "bin/tavik-qc-cli");
    ASSERT_TRUE(layout);
    EXPECT_TRUE(fs::exists(prefix / "trial-start-tavik-qc"));

    // The release's command line, started from the release itself and answering a
    // command, confirms its own start only: the window's is still to be judged.
    const auto direct = test::start_program(prefix / "current/bin/tavik-qc-cli", work / "direct.txt", {"list_specs"});
    EXPECT_TRUE(direct.exited_ok()) << direct.output;
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    EXPECT_TRUE(fs::exists(prefix / "trial-passed-tavik-qc-cli"));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);

    // The next start through a launcher finds the window's start dead and puts the release
    // before back.
    const auto next = test::start_program(prefix / "bin/tavik-qc", work / "next.txt");
    EXPECT_TRUE(next.exited_ok()) << next.status;
    EXPECT_EQ(next.output, "old window\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_EQ(test::read_file_text(prefix / "update-notice"),
              "the update to " + kRelease + " could not start, so " + kRunning + " is current again\n");
}

TEST_F(Loopback, AReleaseWhoseWindowCrashesAfterACommandLineInstallIsRolledBackAtTheWindowsNextStart) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("cli-crash-window.json",
                                       publish_with_window("cli-crash-window", crashing_program("tavik-qc"))),
                       prefix);
    test::write_bytes(prefix / "versions" / kRunning / "bin/tavik-qc", "#!/bin/sh\necho old window\n");
    fs::permissions(prefix / "versions" / kRunning / "bin/tavik-qc", fs::perms::owner_all);
    auto installed = cli::install_update_once(ctx, {{"version", kRelease}});
    ASSERT_TRUE(installed) << installed.error();
    // The command line starts it and works: its part of the trial passes, the window's is open.
    const auto cli_start = test::start_program(prefix / "bin/tavik-qc-cli", work / "cli.txt", {"list_specs"});
    EXPECT_TRUE(cli_start.exited_ok()) << cli_start.output;
    EXPECT_TRUE(fs::exists(prefix / "trial-passed-tavik-qc-cli"));
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    // The window's first start crashes; its next start puts the release before back.
    EXPECT_TRUE(test::start_program(prefix / "bin/tavik-qc", work / "window.txt").crashed());
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
    const auto next = test::start_program(prefix / "bin/tavik-qc", work / "next.txt");
    EXPECT_TRUE(next.exited_ok()) << next.output;
    EXPECT_EQ(next.output, "old window\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "failed-updates", "update-notice",
                                                                    "versions"}));
    EXPECT_EQ(test::read_file_text(prefix / "update-notice"),
              "the update to " + kRelease + " could not start, so " + kRunning + " is current again\n");
}

TEST_F(Loopback, AReleaseWhoseCommandLineCrashesAfterAnInstallFromTheWindowIsRolledBackAtItsNextStart) {
    const fs::path prefix = work / "prefix";
    // The release's window works (this build's program, which confirms under the window's
    // name); its command line crashes at every start.
    const fs::path tree = work / "crash-cli-tree";
    fs::create_directories(tree);
    ASSERT_TRUE(run("tar -xzf " + shell_quote((root / "www" / package_name).string()) + " -C " + shell_quote(tree.string())));
    fs::remove(tree / "bin/tavik-qc");
    fs::copy_file(tree / "bin/tavik-qc-cli", tree / "bin/tavik-qc");
    test::write_bytes(tree / "bin/tavik-qc-cli", crashing_program("tavik-qc-cli"));
    fs::create_directories(root / "www/crash-cli");
    const fs::path file = root / "www/crash-cli" / package_name;
    ASSERT_TRUE(run("tar -cf - -C " + shell_quote(tree.string()) + " . | gzip -1 > " + shell_quote(file.string())));
    const nlohmann::json entry = {{"url", server->url("crash-cli/" + package_name)},
                                  {"signature", signature_for(file, keys, signed_comment())}};
    auto ctx = context(publish_variant("crash-cli.json", entry), prefix);
    // Installed from the window, which restarts into it (with arguments it does not take:
    // no start of the release, the trial stays open) and then starts and confirms.
    const pid_t restarted = install_from_window(ctx, prefix);
    ::waitpid(restarted, nullptr, 0);
    EXPECT_FALSE(fs::exists(prefix / "trial-start-tavik-qc"));
    const auto window = test::start_program(prefix / "bin/tavik-qc", work / "window.txt", {"list_specs"});
    EXPECT_TRUE(window.exited_ok()) << window.output;
    EXPECT_TRUE(fs::exists(prefix / "trial-passed-tavik-qc"));
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    // The command line's first start crashes; its next start puts the release before back.
    EXPECT_TRUE(test::start_program(prefix / "bin/tavik-qc-cli", work / "cli.txt", {"list_specs"}).crashed());
    const auto next = test::start_program(prefix / "bin/tavik-qc-cli", work / "next.txt", {"list_specs"});
    EXPECT_EQ(next.output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), kRelease + "\n");
}

TEST_F(Loopback, AWindowThatHangsOnTrialIsNotConfirmedByTheCommandLineAndIsGivenUpOnPastTheLimit) {
    const fs::path prefix = work / "prefix";
    const std::string hangs = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc " + kRelease +
                              "'; exit 0; fi\nexec sleep 600\n";
    auto ctx = context(publish_variant("hang-window.json", publish_with_window("hang-window", hangs)), prefix);
    const pid_t window = install_from_window(ctx, prefix);
    const fs::path comm = "/proc/" + std::to_string(window) + "/comm";
    ASSERT_TRUE(eventually([&] { return test::read_file_text(comm) == "sleep\n"; })) << "the window did not restart";
    // The restart recorded the window as the start on trial.
    const std::string claim = test::read_file_text(prefix / "trial-start-tavik-qc");
    EXPECT_TRUE(claim.starts_with(std::to_string(window) + " ")) << claim;

    // The release's command line answers --version and a command through its launcher,
    // and neither ends the trial of the hung window.
    const fs::path cli = prefix / "bin/tavik-qc-cli";
    const auto version = test::start_program(cli, work / "version.txt", {"--version"});
    EXPECT_EQ(version.output, "tavik-qc-cli " + kRelease + "\n");
    const auto specs = test::start_program(cli, work / "specs.txt", {"list_specs"});
    EXPECT_TRUE(specs.exited_ok()) << specs.output;
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    EXPECT_EQ(test::read_file_text(prefix / "trial-start-tavik-qc"), claim);
    // A wall clock that jumps three minutes (a resume, a time server) does not age the
    // start: the launcher reads the boot clock, whatever `date` and the record's third
    // field say.
    const std::string jumped = claim.substr(0, claim.rfind(' ')) + " " + std::to_string(std::time(nullptr) - 180) + "\n";
    test::write_bytes(prefix / "trial-start-tavik-qc", jumped);
    const fs::path fake_bin = work / "fake-bin";
    fs::create_directories(fake_bin);
    test::write_bytes(fake_bin / "date", "#!/bin/sh\necho $(( $(/bin/date +%s) + 180 ))\n");
    fs::permissions(fake_bin / "date", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (fake_bin.string() + ":" + path).c_str(), 1);
    const fs::path window_launcher = prefix / "bin/tavik-qc";
    const auto later = test::start_program(window_launcher, work / "later.txt", {"--version"});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(later.output, "tavik-qc " + kRelease + "\n");
    EXPECT_EQ(test::read_file_text(prefix / "trial-start-tavik-qc"), jumped);

    // Past the limit (a launcher whose limit has passed at once) the window's next start
    // gives it up.
    test::write_bytes(window_launcher, launcher_text(std::chrono::seconds(0)));
    fs::permissions(window_launcher, fs::perms::owner_all);
    const auto after = test::start_program(window_launcher, work / "after.txt", {"--version"});
    ::kill(window, SIGKILL);
    ::waitpid(window, nullptr, 0);
    EXPECT_EQ(after.output, "old window\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_TRUE(fs::exists(prefix / "update-notice"));
    EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), kRelease + "\n");
}

TEST_F(Loopback, AReleaseThatConfirmsItsStartEndsTheTrialAndKeepsOnlyItAndTheOneBefore) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(server->url("latest.json"), prefix);
    fs::create_directories(prefix / "versions/0.0.0/bin");  // an older release
    ASSERT_TRUE(mark_release(prefix / "versions/0.0.0", "0.0.0"));
    // The user's own beside them: mixes in folders, notes, a folder that claims to be a
    // release of another name.
    fs::create_directories(prefix / "versions/mix-v1");
    fs::create_directories(prefix / "versions/mix-v2");
    test::write_bytes(prefix / "versions/mix-v1/master.wav", "RIFF");
    test::write_bytes(prefix / "versions/notes.txt", "notes\n");
    fs::create_directories(prefix / "versions/0.0.2");
    test::write_bytes(prefix / "versions/0.0.2" / std::string(kReleaseMark), "TAVIK QC release 0.0.0\n");
    ASSERT_TRUE(cli::install_update_once(ctx, {{"version", kRelease}}));
    EXPECT_TRUE(fs::exists(prefix / "trial"));

    // The packaged program itself, started as a user starts it, runs a command and confirms.
    const auto first = test::start_program(prefix / "bin/tavik-qc-cli", work / "list.txt", {"list_specs", "--table"});
    EXPECT_TRUE(first.exited_ok()) << first.output;
    EXPECT_NE(first.output.find("umg-atmos"), std::string::npos);
    // The release holds a window too (a build with one): its trial ends once the window has
    // started as well.
    EXPECT_EQ(fs::exists(prefix / "trial"), fs::exists(prefix / "current/bin/tavik-qc"));
    EXPECT_EQ(fs::exists(prefix / "trial-passed-tavik-qc-cli"), fs::exists(prefix / "trial"));
    window_confirms(prefix);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_FALSE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
    // Only the older release an install made is gone.
    EXPECT_EQ(test::folder_names(prefix / "versions"),
              (std::vector<std::string>{kRunning, "0.0.2", kRelease, "mix-v1", "mix-v2", "notes.txt"}));
    EXPECT_EQ(test::read_file_text(prefix / "versions/mix-v1/master.wav"), "RIFF");
    // Later starts go straight to it.
    EXPECT_TRUE(test::start_program(prefix / "bin/tavik-qc-cli", work / "again.txt", {"--version"}).exited_ok());
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
}

TEST_F(Loopback, ARollbackThatFindsNoInodeKeepsTheTrialStartsTheReleaseBeforeAndSwitchesOnceThereIsRoom) {
    const std::string url =
        publish_variant("crash-full.json", publish_program("crash-full", crashing_program("tavik-qc-cli")));
    // The install folder on a file system of few inodes, in a mount namespace of a child
    // process, which says what went wrong on its standard error.
    const fs::path starved = work / "starved";
    fs::create_directories(starved);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("tmpfs", starved.c_str(), "tmpfs", 0, "size=16m,nr_inodes=64,mode=0755") != 0) ::_exit(77);
        int faults = 0;
        const auto expect = [&faults](bool holds, const std::string& what) {
            if (!holds) std::fprintf(stderr, "%s\n", what.c_str()), ++faults;
        };
        const fs::path prefix = starved / "prefix";
        auto ctx = context(url, prefix);
        auto installed = cli::install_update_once(ctx, {{"version", kRelease}});
        expect(installed.has_value(), installed ? "" : installed.error().text);
        const fs::path launcher = prefix / "bin/tavik-qc-cli";
        expect(test::start_program(launcher, work / "first.txt", {"--stdio"}).crashed(), "the first start did not crash");
        // Every inode taken.
        int filled = 0;
        for (; filled < 1000; ++filled) {
            const int fd = ::open((starved / ("fill-" + std::to_string(filled))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) break;
            ::close(fd);
        }
        const auto full = test::start_program(launcher, work / "full.txt", {"--stdio"});
        expect(full.exited_ok() && full.output.ends_with("old\n"), "the release before did not start: " + full.output);
        expect(full.output.find("could not be made current again (ln: ") != std::string::npos &&
                   full.output.find("No space left on device") != std::string::npos &&
                   full.output.find("starting " + kRunning + " directly, the next start tries again") != std::string::npos,
               "no reason was given: " + full.output);
        expect(full.output.find("could not note " + kRelease + " in " + (prefix / "failed-updates").string()) !=
                   std::string::npos,
               "the failed record's loss went unsaid: " + full.output);
        expect(fs::read_symlink(prefix / "current") == fs::path("versions") / kRelease, "current moved");
        expect(fs::exists(prefix / "trial") && !fs::exists(prefix / "update-notice"), "the trial was dropped");
        // Once there is room the next start makes the switch.
        for (int i = 0; i < 8 && i < filled; ++i) fs::remove(starved / ("fill-" + std::to_string(i)));
        const auto later = test::start_program(launcher, work / "later.txt", {"--stdio"});
        expect(later.exited_ok() && later.output == "old\n", "the next start said: " + later.output);
        expect(fs::read_symlink(prefix / "current") == fs::path("versions") / kRunning, "current was not switched");
        expect(!fs::exists(prefix / "trial"), "the trial stayed");
        expect(test::read_file_text(prefix / "failed-updates") == kRelease + "\n", "the failed release was not noted");
        expect(test::read_file_text(prefix / "update-notice") ==
                   "the update to " + kRelease + " could not start, so " + kRunning + " is current again\n",
               "no notice");
        ::umount2(starved.c_str(), MNT_DETACH);
        ::_exit(faults == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- what an install makes ---------------------------------------------------------------

TEST_F(Loopback, UnderUmask000NothingTheInstallMakesIsWritableByOthers) {
    // An archive that lists no folders and states world-writable files.
    auto entry = publish_tree("loose", {{"bin/tavik-qc-cli", test::TarEntry::File, test::release_program(kRelease), 0777},
                                        {"share/doc/tavik-qc/NOTES", test::TarEntry::File, "notes", 0666}});
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("loose.json", entry), prefix);
    Dispatcher d(std::move(ctx));
    const mode_t before = ::umask(0);
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    auto installed = d.call("update_install", {{"version", kRelease}});
    ::umask(before);
    ASSERT_TRUE(installed) << installed.error();

    std::vector<std::string> writable;
    const auto look = [&](const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)
            writable.push_back(fs::relative(p, prefix).string());
    };
    for (const auto& p : fs::recursive_directory_iterator(prefix / "versions" / kRelease)) look(p.path());
    for (const auto& p : fs::recursive_directory_iterator(prefix / "bin")) look(p.path());
    look(prefix / "versions" / kRelease);
    look(prefix / "bin");
    look(prefix / "trial");
    EXPECT_EQ(writable, std::vector<std::string>{});
    // The owner keeps what the archive gave: the program still runs.
    EXPECT_EQ(fs::status(prefix / "versions" / kRelease / "bin/tavik-qc-cli").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

TEST_F(Loopback, UnderUmask000TheFirstInstallMakesEverythingWithFixedModesAndAStartRefusesAnOpenedFolder) {
    const fs::path unpacked = work / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_TRUE(run("tar -xzf " + shell_quote((root / "www" / package_name).string()) + " -C " +
                    shell_quote(unpacked.string())));
    const fs::path prefix = work / "home/tq", data_home = work / "home/.local/share";
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string kept = before ? before : "";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const mode_t umask_before = ::umask(0);
    const auto installed = test::start_program(unpacked / "bin/tavik-qc-cli", work / "install.txt", {"install", prefix.string()});
    ::umask(umask_before);
    if (before) ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(installed.exited_ok()) << installed.output;

    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    std::vector<std::string> odd;
    const auto expect_mode = [&](const fs::path& p, int wanted) {
        if (mode(p) != wanted) odd.push_back(fmt::format("{} {:o}", p.string(), mode(p)));
    };
    for (const fs::path& folder : {work / "home", prefix, prefix / "versions", prefix / "versions" / kRelease, prefix / "bin"})
        expect_mode(folder, 0755);
    for (const char* launcher : {"bin/tavik-qc", "bin/tavik-qc-cli"}) expect_mode(prefix / launcher, 0755);
    // The menu entry and its icon, when the release has a window (a build without one has none).
    if (fs::exists(unpacked / "share/applications/tavik-qc.desktop")) {
        for (const fs::path& folder : {data_home, data_home / "applications", data_home / "icons/hicolor/scalable/apps"})
            expect_mode(folder, 0755);
        expect_mode(data_home / "applications/tavik-qc.desktop", 0644);
        expect_mode(data_home / "icons/hicolor/scalable/apps/tavik-qc.svg", 0644);
    }
    for (const auto& e : fs::recursive_directory_iterator(prefix / "versions" / kRelease)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // The mark of the release's use is a lock file only the user may open.
        const bool lock = e.path().filename() == update::kInUseLock;
        expect_mode(e.path(), lock ? 0600 : S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) ? 0755 : 0644);
    }
    EXPECT_EQ(odd, std::vector<std::string>{});

    // Opened to others later, the install folder is refused by the next start, which names
    // who may write and changes no mode: a group that no account names, where this process
    // may give one (the user's own group may be the user's alone, which counts as the user).
    ::chmod(prefix.c_str(), 0777);
    const bool regrouped = ::chown((prefix / "versions").c_str(), static_cast<uid_t>(-1), 4303) == 0;
    ::chmod((prefix / "versions").c_str(), regrouped ? 0775 : 0757);
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    // What the install made on the way to the program is judged first, and the words name the
    // one command that closes all of it; then the install folder, in the install's words.
    auto started = test::start_program(launcher, work / "started.txt", {"--version"});
    EXPECT_EQ(started.output, launcher.string() + ": " + (regrouped ? "the group 4303" : "others") +
                                  " may write into " + (prefix / "versions").string() +
                                  ", and so change the program this starts; not starting it. Close the install folder "
                                  "to others (chmod -R go-w " + prefix.string() + ") and start it again\n");
    EXPECT_EQ(WEXITSTATUS(started.status), 126);
    EXPECT_EQ(mode(prefix), 0777);
    EXPECT_EQ(mode(prefix / "versions"), regrouped ? 0775 : 0757);
    ::chmod((prefix / "versions").c_str(), 0755);
    started = test::start_program(launcher, work / "started.txt", {"--version"});
    EXPECT_EQ(started.output, launcher.string() + ": others may write into " + prefix.string() +
                                  ", and so change what TAVIK QC runs; make it yours alone (chmod go-w) or choose "
                                  "another install folder\n");
    EXPECT_EQ(mode(prefix), 0777);
    ::chmod(prefix.c_str(), 0755);
    EXPECT_EQ(test::start_program(launcher, work / "started.txt", {"--version"}).output,
              "tavik-qc-cli " + std::string(kRelease) + "\n");
    // An update into a folder others may write to is refused.
    ::chmod((prefix / "versions").c_str(), 0777);
    const auto layout = locate_install(prefix / "versions" / kRelease / "bin/tavik-qc-cli");
    ASSERT_TRUE(layout) << layout.error().full();
    auto scratch_dir = work / "pkg";
    fs::create_directories(scratch_dir);
    OwnedFd fd(test::open_bytes(scratch_dir, test::release_package(test::release_program("99.0.0"))));
    auto scratch = InstallScratch::create(*layout);
    ASSERT_TRUE(scratch);
    EXPECT_EQ(install_release(*layout, "99.0.0", *scratch, fd.get()).error().full(),
              "install: others may write into " + (prefix / "versions").string() +
                  ", and so change what TAVIK QC runs; make it yours alone (chmod go-w) or choose another install "
                  "folder");
}

// ---- the signed release description ------------------------------------------------------

TEST_F(Loopback, ADescriptionWhoseSignatureDoesNotHoldIsRefusedBeforeAnythingIsShown) {
    auto stranger = test::make_minisign_keys(work, "stranger");
    const std::string text = test::read_file_text(root / "www/latest.json");
    std::string altered = text;
    altered.replace(altered.find("Faster checks"), 13, "URGENT: curl");
    const std::string good = test::description_comment(kRelease);
    const std::string absurd = "1.0.0-" + std::string(400, 'a');
    auto absurd_desc = release;
    absurd_desc["version"] = absurd;

    struct Case {
        std::string name, text, comment;
        const test::MinisignKeys* signer;
        std::string error;  // the whole text, or its start when it ends with "…"
    };
    const std::vector<Case> cases = {
        {"unsigned", text, "", nullptr, "the release description is not signed: the update server answered HTTP 404 for …"},
        {"expired", text, test::description_comment(kRelease, "2020-01-01T00:00:00Z"), nullptr,
         "the release description's signature expired at 2020-01-01T00:00:00Z; the update server has not been kept up"},
        // Past the year 2262 a time in nanoseconds overflows: such an expiry is absurd, not past.
        {"after-2262", text, test::description_comment(kRelease, "2263-01-01T00:00:00Z"), nullptr,
         "the release description's signature expires at 2263-01-01T00:00:00Z, more than 100 years from now; sign it "
         "again with an expiry a release owner can keep"},
        {"year-9999", text, test::description_comment(kRelease, "9999-12-31T23:59:59Z"), nullptr,
         "the release description's signature expires at 9999-12-31T23:59:59Z, more than 100 years from now; sign it "
         "again with an expiry a release owner can keep"},
        {"no-expiry", text, "file:latest.json version:" + kRelease, nullptr,
         "the release description's signature does not state when it expires (expires:YYYY-MM-DDTHH:MM:SSZ)"},
        {"other-version", text, test::description_comment("999.0.0"), nullptr,
         "the release description states version " + kRelease + " but its signature was made for 999.0.0"},
        {"other-file", text, "file:beta.json version:" + kRelease + " expires:2099-01-01T00:00:00Z", nullptr,
         "the release description's signature was made for beta.json, not for latest.json"},
        {"other-key", text, good, &stranger, "the release description was signed with key …"},
        {"absurd-version", absurd_desc.dump(), test::description_comment(absurd), nullptr,
         "the release description's version \"1.0.0-" + std::string(26, 'a') + "…\" (406 bytes) is longer than 64 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = publish_description(c.name + ".json", c.text, c.comment, c.signer);
        Dispatcher d(context(url, work / ("prefix-" + c.name)));
        auto refused = d.call("update_check", nlohmann::json::object());
        ASSERT_FALSE(refused);
        if (c.error.ends_with("…")) EXPECT_TRUE(refused.error().text.starts_with(c.error.substr(0, c.error.size() - 3))) << refused.error();
        else EXPECT_EQ(refused.error(), c.error);
        EXPECT_LT(refused.error().text.size(), 240u) << refused.error();
        EXPECT_EQ(d.call("update_install", {{"version", kRelease}}).error(), "update:none-pending");
    }
    // Signed bytes that were changed afterwards: the notes of an altered description are
    // never shown.
    const fs::path signed_copy = work / "signed";
    fs::create_directories(signed_copy);
    test::write_bytes(root / "www/altered.json", altered);
    test::write_bytes(root / "www/altered.json.minisig", test::sign_description(keys, signed_copy, text, good));
    Dispatcher d(context(server->url("altered.json"), work / "prefix-altered"));
    auto refused = d.call("update_check", nlohmann::json::object());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("the release description does not match its signature")) << refused.error();
    EXPECT_EQ(refused.error().text.find("URGENT"), std::string::npos);
}

// ---- downloads that go nowhere -----------------------------------------------------------

TEST_F(Loopback, AScratchFolderIsTheInstallsWhileItHoldsItAndADownloadCanBeCancelled) {
    auto entry = release["platforms"][std::string(current_platform())];
    entry["url"] = server->url("stall/" + package_name);
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("stall.json", entry), prefix);
    auto state = ctx.state;
    const UpdateEnv env = *ctx.update_env;
    const auto layout = env.locate();
    ASSERT_TRUE(layout);
    // What a killed install leaves when the next process has its number (a container's
    // first process, a number reused after a reboot): here this very process's. The next
    // start of a release sweeps it.
    const fs::path leftover = prefix / "versions" / (".incoming-" + std::to_string(::getpid()) + "-0badc0de");
    fs::create_directories(leftover / "tree/bin");
    test::write_bytes(leftover / "package.tar.gz", std::string(64 * 1024, 'x'));
    EXPECT_EQ(begin_release_start(*layout), std::nullopt);
    EXPECT_FALSE(fs::exists(leftover));

    ASSERT_TRUE(update_check(*state->update, env));
    EXPECT_FALSE(update_cancel(*state->update));  // nothing downloads yet
    auto install = std::async(std::launch::async, [&] { return update_install(*state->update, env, kRelease); });
    const auto scratch = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(prefix / "versions"))
            if (e.path().filename().string().starts_with(".incoming-")) found.push_back(e.path());
        return found;
    };
    ASSERT_TRUE(eventually([&] { return state->update->downloading.load() && !scratch().empty(); }));
    // A start of the release meanwhile sweeps nothing of the live install.
    EXPECT_EQ(begin_release_start(*layout), std::nullopt);
    EXPECT_EQ(scratch().size(), 1u);

    Dispatcher d(CommandContext{.state = state});
    EXPECT_EQ(d.call("update_cancel", nlohmann::json::object()), CommandAnswer("true"));
    ASSERT_EQ(install.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto done = install.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error, update_cancelled("download", kRelease));
    EXPECT_FALSE(install_in_progress.load());
    {
        std::lock_guard lock(state->update->mutex);  // the offer stands for another try
        ASSERT_TRUE(state->update->pending);
        EXPECT_EQ(state->update->pending->version, kRelease);
    }
    EXPECT_TRUE(scratch().empty());
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
}

TEST_F(Loopback, TheCheckModeEndsWhatTheNewProgramStarted) {
    // Each program starts a child that would outlive it, and tells its id.
    const auto program = [&](const std::string& name, const std::string& then) {
        const std::string pid_file = (work / (name + ".pid")).string();
        return "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 600 & echo $! > " + shell_quote(pid_file) +
               "; echo 'tavik-qc-cli " + kRelease + "'; " + then + "; fi\necho new\n";
    };
    struct Case {
        std::string name, then;
        bool installs;
    };
    for (const Case& c : {Case{"answers", "exit 0", true}, Case{"hangs", "sleep 600", false}}) {
        SCOPED_TRACE(c.name);
        install_in_progress.store(false);  // an installed release waits for a restart that never comes here
        auto ctx = context(publish_variant(c.name + ".json", publish_program(c.name, program(c.name, c.then))),
                           work / ("prefix-" + c.name));
        ctx.update_env->check_mode_limit = std::chrono::seconds(1);
        Dispatcher d(std::move(ctx));
        auto found = d.call("update_check", nlohmann::json::object());
        ASSERT_TRUE(found) << found.error();
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = d.call("update_install", {{"version", kRelease}});
        EXPECT_EQ(answer.has_value(), c.installs) << (answer ? "" : answer.error());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        const pid_t child = std::atoi(test::read_file_text(work / (c.name + ".pid")).c_str());
        ASSERT_GT(child, 0);
        // Gone, or a zombie waiting for whoever adopted it.
        const auto gone = [&] {
            const auto stat = test::read_file_text("/proc/" + std::to_string(child) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        };
        EXPECT_TRUE(eventually(gone)) << "the child " << child << " of the check mode still runs";
        ::kill(child, SIGKILL);
    }
}

// ---- what a start is, and where it comes from ------------------------------------------

// A program started with its standard input held open by the test; its output is dropped.
struct HeldOpen {
    pid_t pid = -1;
    OwnedFd input;
};
HeldOpen start_held_open(const fs::path& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    OwnedFd read_end(fds[0]), null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return {test::fork_program(program, args, read_end.get(), null.get()), OwnedFd(fds[1])};
}

TEST_F(Loopback, AGoodReleaseOnTrialIsNotRevertedByAStartThatWasNoneNorByOneEndedOnceUp) {
    // Starts that never reach the program's claim: the trial stays open for the next one.
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> no_starts = {
        {{"--frobnicate"}, 2}, {{"--version"}, 0},           {{"--help"}, 0},
        {{"--list"}, 0},       {{"check_file"}, 2},          {{"list_specs", "--bogus", "x"}, 2},
        {{"nope_command"}, 2}, {{"help", "check_file"}, 0},
    };
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const fs::path prefix = work / ("prefix-" + std::to_string(sig));
        auto ctx = context(server->url("latest.json"), prefix);
        ASSERT_TRUE(cli::install_update_once(ctx, {{"version", kRelease}}));
        const fs::path cli = prefix / "bin/tavik-qc-cli";
        for (const auto& c : sig == SIGINT ? no_starts : std::vector<Case>{}) {
            SCOPED_TRACE(c.args.front());
            const auto started = test::start_program(cli, work / "out.txt", c.args);
            EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == c.status) << started.output;
            EXPECT_TRUE(fs::exists(prefix / "trial"));
            EXPECT_FALSE(fs::exists(prefix / "trial-start-tavik-qc-cli"));
            EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
        }
        // A --stdio start confirms once it is up, before any answer: Ctrl-C, or a client
        // that ends it, changes nothing afterwards.
        auto held = start_held_open(cli, {"--stdio"});
        ASSERT_GT(held.pid, 0);
        EXPECT_TRUE(eventually([&] {
            return !fs::exists(prefix / "trial") || fs::exists(prefix / "trial-passed-tavik-qc-cli");
        }));
        ::kill(held.pid, sig);
        int status = 0;
        ::waitpid(held.pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        const auto next = test::start_program(cli, work / "next.txt", {"--version"});
        EXPECT_EQ(next.output, "tavik-qc-cli " + kRelease + "\n");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
        EXPECT_FALSE(fs::exists(prefix / "update-notice"));
        EXPECT_FALSE(fs::exists(prefix / "failed-updates"));
    }
}

TEST_F(Loopback, ALauncherStartedThroughLinksFindsItsInstallFolder) {
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("crash-links.json", publish_program("crash-links", crashing_program("tavik-qc-cli"))),
                       prefix);
    ASSERT_TRUE(cli::install_update_once(ctx, {{"version", kRelease}}));
    // On PATH by an absolute link, by a relative one under another name, and by a link to a link.
    const fs::path home = work / "home";
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(prefix / "bin/tavik-qc-cli", home / ".local/bin/tavik-qc-cli");
    fs::create_symlink(fs::relative(prefix / "bin/tavik-qc-cli", home), home / "qc");
    fs::create_symlink(home / ".local/bin/tavik-qc-cli", home / "qc-again");
    const auto first = test::start_program(home / ".local/bin/tavik-qc-cli", work / "first.txt", {"--stdio"});
    EXPECT_TRUE(first.crashed()) << first.status << ": " << first.output;
    const auto second = test::start_program(home / "qc", work / "second.txt", {"--stdio"});
    EXPECT_TRUE(second.exited_ok()) << second.status << ": " << second.output;
    EXPECT_EQ(second.output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    const auto third = test::start_program(home / "qc-again", work / "third.txt", {"--version"});
    EXPECT_EQ(third.output, "old\n");
}

TEST_F(Loopback, AHandMadeCurrentLinkKeepsTheReleaseBeforeWhateverItsSpelling) {
    const std::string crash = publish_variant("crash-current.json", publish_program("crash-current", crashing_program("tavik-qc-cli")));
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& prefix)> target;
    };
    const std::vector<Case> cases = {
        {"absolute", [](const fs::path& prefix) { return prefix / "versions" / kRunning; }},
        {"trailing-slash", [](const fs::path&) { return fs::path("versions/" + kRunning + "/"); }},
        {"dot", [](const fs::path&) { return fs::path("./versions/" + kRunning); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = work / ("prefix-" + c.name);
        auto ctx = context(crash, prefix);
        fs::remove(prefix / "current");
        fs::create_symlink(c.target(prefix), prefix / "current");
        auto installed = cli::install_update_once(ctx, {{"version", kRelease}});
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, "installed " + kRelease + "; the next start is a trial of it: if it does not start, " +
                                  kRunning + " is current again");
        EXPECT_NE(test::read_file_text(prefix / "trial").find("previous versions/" + kRunning + "\n"), std::string::npos);
        EXPECT_TRUE(test::start_program(prefix / "bin/tavik-qc-cli", work / "first.txt", {"--stdio"}).crashed());
        EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", work / "second.txt", {"--stdio"}).output, "old\n");
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    }
    // A good release confirmed under a `current` with a trailing slash keeps the one before.
    {
        const fs::path prefix = work / "prefix-good";
        auto ctx = context(server->url("latest.json"), prefix);
        fs::remove(prefix / "current");
        fs::create_symlink("versions/" + kRunning + "/", prefix / "current");
        ASSERT_TRUE(cli::install_update_once(ctx, {{"version", kRelease}}));
        EXPECT_TRUE(test::start_program(prefix / "bin/tavik-qc-cli", work / "good.txt", {"list_specs"}).exited_ok());
        window_confirms(prefix);
        EXPECT_FALSE(fs::exists(prefix / "trial"));
        EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{kRunning, kRelease}));
    }
    // A `current` that names no release folder leaves nothing to go back to: no trial.
    {
        const fs::path prefix = work / "prefix-elsewhere";
        auto ctx = context(server->url("latest.json"), prefix);
        fs::create_directories(prefix / "elsewhere");
        fs::remove(prefix / "current");
        fs::create_symlink("elsewhere", prefix / "current");
        auto installed = cli::install_update_once(ctx, {{"version", kRelease}});
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, "installed " + kRelease + "; it is not on trial, as the release before it cannot be told");
        EXPECT_FALSE(fs::exists(prefix / "trial"));
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
    }
}

TEST_F(Loopback, TheFirstInstallIsOneCommandOfTheUnpackedRelease) {
    const fs::path unpacked = work / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_TRUE(run("tar -xzf " + shell_quote((root / "www" / package_name).string()) + " -C " +
                    shell_quote(unpacked.string())));
    // A folder with a space in its name, which the menu entry must quote.
    const fs::path prefix = work / "my apps" / "tavik qc";
    const fs::path data_home = work / "data";
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string kept = before ? before : "";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const auto installed = test::start_program(unpacked / "bin/tavik-qc-cli", work / "install.txt", {"install", prefix.string()});
    const auto again = test::start_program(unpacked / "bin/tavik-qc-cli", work / "again.txt", {"install", prefix.string()});
    if (before) ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(installed.exited_ok()) << installed.output;
    const bool has_entry = fs::exists(unpacked / "share/applications/tavik-qc.desktop");
    const std::string said = "installed " + kRelease + " into " + prefix.string() + ": start the window with " +
                             (prefix / "bin/tavik-qc").string() + " and the command line with " +
                             (prefix / "bin/tavik-qc-cli").string() +
                             (has_entry ? "; the menu entry is " + (data_home / "applications/tavik-qc.desktop").string()
                                        : std::string()) +
                             "\n";
    EXPECT_EQ(installed.output, said);
    EXPECT_EQ(again.output, said);  // again: what is there stays
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRelease);
    for (const char* name : {"tavik-qc", "tavik-qc-cli"})
        EXPECT_EQ(test::read_file_text(prefix / "bin" / name), launcher_script()) << name;
    if (has_entry) {
        const std::string entry = test::read_file_text(data_home / "applications/tavik-qc.desktop");
        EXPECT_NE(entry.find("\nExec=\"" + (prefix / "bin/tavik-qc").string() + "\"\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nIcon=tavik-qc\n"), std::string::npos) << entry;
        EXPECT_TRUE(fs::exists(data_home / "icons/hicolor/scalable/apps/tavik-qc.svg"));
    }
    // Started through its launcher the release runs; it is no trial.
    const auto started = test::start_program(prefix / "bin/tavik-qc-cli", work / "version.txt", {"--version"});
    EXPECT_EQ(started.output, "tavik-qc-cli " + kRelease + "\n");
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    // A folder that holds another release is update_install's.
    const fs::path other = work / "other";
    test::make_install_prefix(other, kRunning);
    const auto refused = test::start_program(unpacked / "bin/tavik-qc-cli", work / "refused.txt", {"install", other.string()});
    EXPECT_EQ(WEXITSTATUS(refused.status), 1);
    EXPECT_EQ(refused.output, "tavik-qc-cli: install: " + fs::canonical(other).string() + " holds release " + kRunning +
                                  " already; `tavik-qc-cli update_install --version X` updates it\n");
    EXPECT_EQ(fs::read_symlink(other / "current"), fs::path("versions") / kRunning);
}

TEST_F(Loopback, AnInstallRunAgainCopiesTheReleaseAgainWhenAFileIsMissingOrChangedOrItsFolderIsGone) {
    const fs::path unpacked = work / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_TRUE(run("tar -xzf " + shell_quote((root / "www" / package_name).string()) + " -C " +
                    shell_quote(unpacked.string())));
    const fs::path prefix = work / "tq";
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string kept = before ? before : "";
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    const auto install = [&](const std::string& name) {
        return test::start_program(unpacked / "bin/tavik-qc-cli", work / (name + ".txt"), {"install", prefix.string()});
    };
    const auto first = install("first");
    ASSERT_TRUE(first.exited_ok()) << first.output;
    const fs::path release = prefix / "versions" / kRelease;
    const std::string repaired =
        first.output.substr(0, first.output.size() - 1) + "; the files of " + kRelease + " that were missing or changed were copied again\n";
    struct Case {
        std::string name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"a program deleted", [&] { fs::remove(release / "bin/tavik-qc-cli"); }},
        {"a file changed", [&] { test::write_bytes(release / "bin/tavik-qc-cli", "#!/bin/sh\nexit 3\n"); }},
        {"a file added", [&] { test::write_bytes(release / "bin/stray", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        EXPECT_EQ(install(c.name).output, repaired);
        EXPECT_EQ(test::tree_listing(release / "bin"), test::tree_listing(unpacked / "bin"));
        EXPECT_EQ(test::read_file_text(release / "bin/tavik-qc-cli"), test::read_file_text(unpacked / "bin/tavik-qc-cli"));
        EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", work / "v.txt", {"--version"}).output,
                  "tavik-qc-cli " + kRelease + "\n");
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{kRelease});  // no scratch left
    }
    EXPECT_EQ(install("whole").output, first.output);  // whole: nothing to do
    // The release folder gone: copied again, and `current` names it as before.
    fs::remove_all(release);
    EXPECT_EQ(install("gone").output, first.output);
    EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", work / "v.txt", {"--version"}).output,
              "tavik-qc-cli " + kRelease + "\n");
    if (before) ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(Loopback, TheFirstInstallTakesOverNoFolderOfTheUsers) {
    const fs::path unpacked = work / "unpacked";
    fs::create_directories(unpacked);
    ASSERT_TRUE(run("tar -xzf " + shell_quote((root / "www" / package_name).string()) + " -C " +
                    shell_quote(unpacked.string())));
    const fs::path data_home = work / "data";
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string kept = before ? before : "";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    struct Case {
        std::string name;
        std::function<void(const fs::path& prefix)> make;
        std::string refusal;  // what the install says, after "PREFIX "
    };
    const std::vector<Case> cases = {
        {"mixes",
         [](const fs::path& p) {
             fs::create_directories(p / "versions/mix-v1");
             fs::create_directories(p / "versions/mix-v2");
             test::write_bytes(p / "versions/mix-v1/master.wav", "RIFF");
             test::write_bytes(p / "versions/notes.txt", "notes\n");
         },
         "holds PREFIX/versions/mix-v1"},
        {"scripts", [](const fs::path& p) {
             fs::create_directories(p / "bin");
             test::write_bytes(p / "bin/render.sh", "#!/bin/sh\n");
         }, "holds PREFIX/bin/render.sh"},
        {"a file named versions", [](const fs::path& p) { test::write_bytes(p / "versions", "v2 notes\n"); }, "holds PREFIX/versions"},
        {"current of the user's",
         [](const fs::path& p) {
             fs::create_directories(p / "versions/take-3");
             ASSERT_TRUE(mark_release(p / "versions/take-3", "take-3"));
             fs::create_directories(p / "mixes");
             fs::create_symlink("mixes", p / "current");
         },
         "/current names mixes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = work / ("project-" + std::to_string(&c - cases.data()));
        fs::create_directories(prefix);
        c.make(prefix);
        const auto listing = test::tree_listing(prefix);
        const auto refused =
            test::start_program(unpacked / "bin/tavik-qc-cli", work / "refused.txt", {"install", prefix.string()});
        EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 1) << refused.output;
        std::string refusal = prefix.string() + (c.refusal.starts_with('/') ? "" : " ") + c.refusal;
        for (auto at = refusal.find("PREFIX"); at != std::string::npos; at = refusal.find("PREFIX"))
            refusal.replace(at, 6, prefix.string());
        EXPECT_EQ(refused.output, "tavik-qc-cli: install: " + refusal +
                                      ", which no install of TAVIK QC made; choose another install folder\n");
        EXPECT_EQ(test::tree_listing(prefix), listing);  // nothing made, nothing removed
    }
    if (before) ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(test::read_file_text(work / "project-0/versions/mix-v1/master.wav"), "RIFF");
    // A name a menu cannot start is refused before anything is made.
    const auto percent =
        test::start_program(unpacked / "bin/tavik-qc-cli", work / "percent.txt", {"install", (work / "50%").string()});
    EXPECT_EQ(percent.output, "tavik-qc-cli: install: a folder whose name holds `%` cannot be started from a menu: " +
                                  (work / "50%").string() + "\n");
    EXPECT_FALSE(fs::exists(work / "50%"));
    EXPECT_FALSE(fs::exists(data_home));
}

// ---- stopping an install -----------------------------------------------------------------

TEST_F(Loopback, ACancelIsTakenUntilTheSwitchOfCurrentAndOneBeforeTheDownloadIsNotLost) {
    // Its check mode waits for the test: the package is downloaded and unpacked by then.
    const std::string started = (work / "checking").string(), go = (work / "go").string();
    const std::string program = "#!/bin/sh\nif [ \"$1\" = --version ]; then touch " + shell_quote(started) +
                                "; while [ ! -e " + shell_quote(go) + " ]; do sleep 0.05; done; echo 'tavik-qc-cli " +
                                kRelease + "'; exit 0; fi\necho new\n";
    const fs::path prefix = work / "prefix";
    auto ctx = context(publish_variant("slow-check.json", publish_program("slow-check", program)), prefix);
    auto state = ctx.state;
    UpdateEnv env = *ctx.update_env;
    ASSERT_TRUE(update_check(*state->update, env));
    auto install = std::async(std::launch::async, [&] { return update_install(*state->update, env, kRelease); });
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_TRUE(update_cancel(*state->update));
    test::write_bytes(go, "");
    auto done = install.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error, update_cancelled("install", kRelease));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{kRunning});
    EXPECT_FALSE(install_in_progress.load());
    EXPECT_FALSE(update_cancel(*state->update));  // nothing runs

    // A Cancel as the install begins, before its download: taken all the same.
    bool taken = false;
    env.ship_running = [&] {
        taken = update_cancel(*state->update);
        return false;
    };
    done = update_install(*state->update, env, kRelease);  // the offer stood after the cancel
    ASSERT_FALSE(done);
    EXPECT_TRUE(taken);
    EXPECT_EQ(done.error().error, update_cancelled("download", kRelease));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions") / kRunning);
}

TEST_F(Loopback, AnInstallEndedInItsCheckModeEndsTheProgramItWasTryingAndAllItStarted) {
    // The program under its check mode starts a child in its group and one that leaves it
    // for a session of its own, tells the three ids and waits.
    const std::string ids = (work / "ids").string();
    const std::string program = "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 600 & a=$!; setsid sleep 600 & b=$!; "
                                "echo \"$$ $a $b\" > " +
                                shell_quote(ids) + "; wait; fi\necho new\n";
    const std::string url = publish_variant("waits.json", publish_program("waits", program));
    const auto alive = [](pid_t pid) {
        const auto stat = test::read_file_text("/proc/" + std::to_string(pid) + "/stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    };
    // Whatever ends the install (a signal it acts on, or a SIGKILL it cannot see), the
    // program and everything it started go with it.
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        fs::remove(ids);
        auto ctx = context(url, work / ("prefix-" + std::to_string(sig)));
        const UpdateEnv env = *ctx.update_env;
        const pid_t installer = ::fork();
        if (installer == 0) {
            UpdateSession session;
            if (!update_check(session, env)) ::_exit(3);
            ::_exit(update_install(session, env, kRelease) ? 4 : 5);
        }
        ASSERT_TRUE(eventually([&] { return test::read_file_text(ids).ends_with("\n"); }));
        pid_t program_pid = 0, child = 0, left = 0;
        std::istringstream(test::read_file_text(ids)) >> program_pid >> child >> left;
        ASSERT_GT(program_pid, 0);
        ASSERT_GT(left, 0);
        ::kill(installer, sig);
        int status = 0;
        ::waitpid(installer, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(eventually([&] { return !alive(program_pid); })) << "the program " << program_pid << " still runs";
        EXPECT_TRUE(eventually([&] { return !alive(child); })) << "its child " << child << " still runs";
        EXPECT_TRUE(eventually([&] { return !alive(left); }))
            << "its child of another session " << left << " still runs";
        ::kill(-program_pid, SIGKILL);
        ::kill(left, SIGKILL);
    }
}

}  // namespace
}  // namespace tavik::update
