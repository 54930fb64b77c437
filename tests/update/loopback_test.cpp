// The updater from end to end over HTTPS on the loopback interface: a throw-away
// certificate authority trusted only by this test, a small HTTPS server, a release made
// by scripts/package and signed with the minisign program, and the update commands
// driven through the command layer.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "encode/child_process.hpp"
#include "ship/ship_session.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

using test::shell_quote;
using test::TempDir;

bool run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// The CA and the server's certificate for 127.0.0.1.
bool make_certificates(const fs::path& dir) {
    const std::string d = shell_quote(dir.string());
    return run("cd " + d +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
               " -days 1 -subj /CN=tavik-test-ca" +
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
               " -subj /CN=127.0.0.1" +
               " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n'"
               " > server.ext" +
               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
               " -days 1 -extfile server.ext");
}

class HttpsServer {
public:
    HttpsServer(const fs::path& root, const fs::path& certs) {
        const std::string script = std::string(TAVIK_SOURCE_DIR) + "/tests/update/https_server.py";
        const std::vector<std::string> args = {"--root", root.string(), "--cert", (certs / "server.pem").string(),
                                               "--key", (certs / "server.key").string(), "--lifetime", "120"};
        auto child = encode::spawn_with_pipes(script, args, encode::ChildInput::None);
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
        if (child_) encode::kill_and_reap(child_->pid);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + path; }

private:
    std::optional<encode::SpawnedChild> child_;
    int port_ = 0;
};

class Loopback : public test::InstallFlagTest {
protected:
    void SetUp() override {
        test::InstallFlagTest::SetUp();
        for (const char* tool : {"minisign", "openssl", "python3", "tar"})
            if (!test::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
        root = fs::canonical(dir.path());
        fs::create_directories(root / "www");
        ASSERT_TRUE(make_certificates(root));
        server.emplace(root / "www", root);
        ASSERT_GT(server->port(), 0) << "the HTTPS server did not start";
        keys = test::make_minisign_keys(root, "release");

        // The release as the release owner makes it.
        const std::string cmd = std::string(TAVIK_SOURCE_DIR) + "/scripts/package --no-build --build-dir " +
                                shell_quote(TAVIK_BUILD_DIR) + " --out " + shell_quote((root / "www").string()) +
                                " --key " + shell_quote(keys.secret.string()) + " --base-url " +
                                shell_quote(server->url("")) + " --version 1.0.15 --notes 'Faster checks'";
        ASSERT_TRUE(run(cmd)) << cmd;
        package_name = "tavik-qc-1.0.15-" + std::string(current_platform()) + ".tar.gz";
        package_size = fs::file_size(root / "www" / package_name);
        release = nlohmann::json::parse(test::read_file_text(root / "www/latest.json"));
    }

    // A description like the published one with its platform entry changed, served as `name`.
    std::string publish_variant(const std::string& name, const nlohmann::json& entry) {
        auto desc = release;
        desc["platforms"][std::string(current_platform())] = entry;
        test::write_bytes(root / "www" / name, desc.dump());
        return server->url(name);
    }

    std::string signature_for(const fs::path& file, const test::MinisignKeys& k, const std::string& comment) {
        return test::minisign_sign(k, file, comment);
    }

    CommandContext context(const std::string& endpoint, const fs::path& prefix) {
        CommandContext ctx;
        UpdateEnv env;
        env.settings = {{endpoint}, keys.settings_text(), true};
        env.current_version = "1.0.14";
        env.transport = curl_transport({.ca_file = root / "ca.pem"});
        const fs::path running = test::make_install_prefix(prefix);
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

    TempDir dir;
    fs::path root;
    std::optional<HttpsServer> server;
    test::MinisignKeys keys;
    std::string package_name;
    std::uint64_t package_size = 0;
    nlohmann::json release;
    std::vector<fs::path> restarted;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(Loopback, ChecksDownloadsVerifiesInstallsAndRestarts) {
    const fs::path prefix = root / "prefix";
    Dispatcher d(context(server->url("latest.json"), prefix));
    auto found = d.call("update_check", nlohmann::json::object());
    ASSERT_TRUE(found) << found.error();
    auto answer = nlohmann::json::parse(*found);
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["currentVersion"], "1.0.14");
    EXPECT_EQ(answer["version"], "1.0.15");
    EXPECT_EQ(answer["notes"], "Faster checks");
    EXPECT_TRUE(answer["date"].is_string());

    auto installed = d.call("update_install", {{"version", "1.0.15"}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(restarted, std::vector<fs::path>{prefix / "current/bin/tavik-qc-cli"});
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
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
    const std::string list = "cd " + shell_quote(root.string()) + " && " +
                             shell_quote((prefix / "current/bin/tavik-qc-cli").string()) + " --list > list.txt";
    ASSERT_EQ(std::system(list.c_str()), 0);
    EXPECT_NE(test::read_file_text(root / "list.txt").find("update_install"), std::string::npos);
}

TEST_F(Loopback, ProgressWithoutAnnouncedLengthHasNullTotal) {
    auto entry = release["platforms"][std::string(current_platform())];
    entry["url"] = server->url("nolength/" + package_name);
    Dispatcher d(context(publish_variant("nolength.json", entry), root / "prefix"));
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));
    ASSERT_TRUE(d.call("update_install", {{"version", "1.0.15"}}));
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
          {"signature", signature_for(root / "www/copy.tar.gz", wrong_key, "version:1.0.15")}},
         "the update was signed with key …"},
        {"wrong-version",
         {{"url", server->url("copy.tar.gz")},
          {"signature", signature_for(root / "www/copy.tar.gz", keys, "file:x version:1.0.99")}},
         "the update signature was made for version 1.0.99, not for 1.0.15"},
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = root / ("prefix-" + c.name);
        Dispatcher d(context(publish_variant(c.name + ".json", c.entry), prefix));
        const auto before = test::tree_listing(prefix);
        auto found = d.call("update_check", nlohmann::json::object());
        ASSERT_TRUE(found) << found.error();

        auto refused = d.call("update_install", {{"version", "1.0.15"}});
        ASSERT_FALSE(refused);
        if (c.error.ends_with("…")) EXPECT_TRUE(refused.error().starts_with(c.error.substr(0, c.error.size() - 3))) << refused.error();
        else EXPECT_EQ(refused.error(), c.error);
        EXPECT_FALSE(install_in_progress.load());
        EXPECT_EQ(d.call("update_install", {{"version", "1.0.15"}}).error(), "update:none-pending");
        EXPECT_EQ(test::tree_listing(prefix), before);
        EXPECT_TRUE(restarted.empty());
    }
}

TEST_F(Loopback, RefusesAnUntrustedServerAndAnOversizedDescription) {
    {
        auto ctx = context(server->url("latest.json"), root / "prefix");
        ctx.update_env->transport = curl_transport();  // the system's authorities only
        Dispatcher d(std::move(ctx));
        auto refused = d.call("update_check", nlohmann::json::object());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("cannot fetch " + server->url("latest.json"))) << refused.error();
    }
    // One byte over the cap, announced (refused before the body) and not announced
    // (refused as the bytes arrive).
    std::string big = release.dump();
    big.resize(kMaxReleaseDescriptionBytes + 1, ' ');
    test::write_bytes(root / "www/big.json", big);
    for (const std::string path : {"big.json", "nolength/big.json"}) {
        auto ctx = context(server->url(path), root / ("prefix-" + std::to_string(path.size())));
        Dispatcher d(std::move(ctx));
        EXPECT_EQ(d.call("update_check", nlohmann::json::object()).error(),
                  "the answer from " + server->url(path) + " is larger than 1048576 bytes");
    }
}

TEST_F(Loopback, AnInstallAndAPackagingOperationExcludeEachOther) {
    auto ctx = context(server->url("latest.json"), root / "prefix");
    auto state = ctx.state;
    Dispatcher d(std::move(ctx));
    ASSERT_TRUE(d.call("update_check", nlohmann::json::object()));

    auto op = ship::begin_ship_op(state->ship, "op-1");
    ASSERT_TRUE(op);
    EXPECT_EQ(d.call("update_install", {{"version", "1.0.15"}}).error(), "update:busy");
    { ship::ShipOpGuard release_op(state->ship, *op); }

    ASSERT_TRUE(d.call("update_install", {{"version", "1.0.15"}}));
    // Installed and waiting for the restart: no packaging operation may start.
    EXPECT_EQ(ship::begin_ship_op(state->ship, "op-2").error(),
              "an update is being installed; TAVIK QC will relaunch in a moment");
}

}  // namespace
}  // namespace tavik::update
