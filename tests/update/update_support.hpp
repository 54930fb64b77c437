#pragma once
// What the updater's tests share: minisign keys and signatures made with the minisign
// program at test time, .tar.gz packages built in memory, an install folder laid out as a
// release leaves it (and one with a release on trial), a fake transport that can hold a
// request, and a clean install flag.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "core/install_flag.hpp"
#include "core/owned_fd.hpp"
#include "support/temp_dir.hpp"
#include "update/install_tree.hpp"
#include "update/minisign.hpp"
#include "update/transport.hpp"

namespace tavik::test {

namespace fs = std::filesystem;

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

inline bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    auto text = read_file_text(p);
    return {text.begin(), text.end()};
}

// A key pair without a password, made by `minisign -G -W`.
struct MinisignKeys {
    fs::path secret;
    fs::path pub;
    // The key as the updater settings hold it: the base64 of the public-key file.
    std::string settings_text() const {
        auto text = read_file_text(pub);
        return update::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

inline MinisignKeys make_minisign_keys(const fs::path& dir, const std::string& name) {
    MinisignKeys k{dir / (name + ".key"), dir / (name + ".pub")};
    const std::string cmd = "minisign -G -W -f -p " + shell_quote(k.pub.string()) + " -s " +
                            shell_quote(k.secret.string()) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return k;
}

// Signs `file` into `file.minisig` (or `sig`) and answers the signature file's text.
inline std::string minisign_sign(const MinisignKeys& keys, const fs::path& file, const std::string& trusted_comment,
                                 bool legacy = false) {
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    const std::string cmd = std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                            shell_quote(keys.secret.string()) + " -m " + shell_quote(file.string()) + " -x " +
                            shell_quote(sig.string()) + " -t " + shell_quote(trusted_comment) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file_text(sig);
}

// What the release owner's script signs a release description with.
inline std::string description_comment(const std::string& version,
                                       const std::string& expires = "2099-12-31T23:59:59Z") {
    return "file:latest.json version:" + version + " expires:" + expires;
}

// Signs the exact bytes of a release description (written to `dir`/latest.json) and
// answers the signature file's text.
inline std::string sign_description(const MinisignKeys& keys, const fs::path& dir, const std::string& text,
                                    const std::string& trusted_comment) {
    const fs::path file = dir / "latest.json";
    write_bytes(file, text);
    return minisign_sign(keys, file, trusted_comment);
}

// The "version" a description states, or "" (for signing it as the owner would).
inline std::string stated_version(const std::string& text) {
    const auto at = text.find("\"version\":\"");
    if (at == std::string::npos) return "";
    const auto start = at + 11;
    return text.substr(start, text.find('"', start) - start);
}

// One entry of a test archive.
struct TarEntry {
    std::string name;
    enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
    std::string content = {};  // file data, or the link target
    unsigned mode = 0644;
};

inline std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries) {
    std::vector<std::uint8_t> out(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    for (;;) {
        if (archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK) break;
        ADD_FAILURE() << archive_error_string(a);
        archive_write_free(a);
        return {};
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case TarEntry::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case TarEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// A release's program: it answers its check mode with its version, judges an install folder
// as this build's program does (`check-install PREFIX`, which a launcher asks where it cannot
// read an ACL), and otherwise says "new".
inline std::string release_program(const std::string& version) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"tavik-qc-cli " + version + "\"; exit 0; fi\n" +
           "if [ \"$1\" = check-install ]; then exec " + shell_quote(TAVIK_BUILD_DIR "/src/cli/tavik-qc-cli") +
           " \"$@\"; fi\necho new\n";
}

// A release tree that holds the program.
inline std::vector<std::uint8_t> release_package(const std::string& program_text = release_program("1.0.15")) {
    return make_tar_gz({{"./bin", TarEntry::Dir, "", 0755},
                        {"./bin/tavik-qc-cli", TarEntry::File, program_text, 0755},
                        {"./share/doc/NOTES", TarEntry::File, "notes", 0644}});
}

// An install folder as an installed release leaves it: versions/<v>/bin/tavik-qc-cli in a
// marked release folder and the `current` link. Answers the running program's path.
inline fs::path make_install_prefix(const fs::path& prefix, const std::string& version = "1.0.14") {
    const fs::path bin = prefix / "versions" / version / "bin";
    fs::create_directories(bin);
    write_bytes(bin / "tavik-qc-cli", "#!/bin/sh\nif [ \"$1\" = check-install ]; then exec " +
                                          shell_quote(TAVIK_BUILD_DIR "/src/cli/tavik-qc-cli") + " \"$@\"; fi\necho old\n");
    fs::permissions(bin / "tavik-qc-cli", fs::perms::owner_all);
    EXPECT_TRUE(update::mark_release(bin.parent_path(), version));
    fs::create_symlink(fs::path("versions") / version, prefix / "current");
    // The lock file every install folder has once an install or a start has taken its lock.
    write_bytes(prefix / ".lock", "");
    fs::permissions(prefix / ".lock", fs::perms::owner_read | fs::perms::owner_write);
    return bin / "tavik-qc-cli";
}

// Opens a file holding `bytes` (in `dir`) for reading; the descriptor is the caller's.
inline int open_bytes(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir / "package.tar.gz";
    write_bytes(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
}

// An install folder running 1.0.14, with 1.0.15 installed on trial by the command line;
// its program is `program`. Answers the layout of the release that runs, 1.0.14.
inline update::InstallLayout install_on_trial(const fs::path& prefix, const std::string& program) {
    const auto layout = *update::locate_install(make_install_prefix(prefix));
    auto scratch = update::InstallScratch::create(layout);
    EXPECT_TRUE(scratch);
    OwnedFd fd(open_bytes(scratch->folder(), make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, program, 0755}})));
    auto installed = update::install_release(layout, "1.0.15", *scratch, fd.get());
    EXPECT_TRUE(installed) << installed.error().full();
    return layout;
}

// The same with an older release, 1.0.13, kept beside them, and 1.0.15's program that of
// release_program: the layouts of the release that ran before, and of the one on trial.
struct ReleaseOnTrial {
    update::InstallLayout before, on_trial;
};
inline ReleaseOnTrial release_on_trial(const fs::path& prefix) {
    fs::create_directories(prefix / "versions/1.0.13/bin");
    EXPECT_TRUE(update::mark_release(prefix / "versions/1.0.13", "1.0.13"));
    const auto before = install_on_trial(prefix, release_program("1.0.15"));
    return {before, *update::locate_install(prefix / "versions/1.0.15/bin/tavik-qc-cli")};
}

// Every path under a folder, relative, sorted (links not followed).
inline std::vector<std::string> tree_listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A program started as a user starts it, its output and how it ended.
struct Started {
    int status = 0;
    std::string output;
    bool crashed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV; }
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Starts `program` with `args`, its standard input read from `input` and its output and
// errors written to `output`: the child's id.
inline pid_t fork_program(const fs::path& program, const std::vector<std::string>& args, int input, int output) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

inline Started start_program(const fs::path& program, const fs::path& output, std::vector<std::string> args = {}) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork_program(program, args, null, out);
    ::close(out);
    ::close(null);
    Started s;
    ::waitpid(pid, &s.status, 0);
    s.output = test::read_file_text(output);
    return s;
}

// Accounts and groups of a test's own, known only to the children it starts with
// as_account: they stand in for the system's /etc/passwd and /etc/group in a mount
// namespace of the child's, so the test adds no account to the machine. Lines as those
// files hold them ("u9a:x:4301:4301::/:/bin/sh", "team:x:4303:u9a,u9b").
struct Accounts {
    fs::path passwd, group;
    fs::path nsswitch = {};  // stands in for /etc/nsswitch.conf too, when given
    fs::path pam_d = {};       // and a folder for /etc/pam.d
    fs::path group_conf = {};  // and for /etc/security/group.conf (pam_group's rules)
};
inline Accounts write_accounts(const fs::path& dir, const std::string& passwd_lines, const std::string& group_lines) {
    Accounts a{dir / "passwd", dir / "group"};
    write_bytes(a.passwd, "root:x:0:0:root:/root:/bin/sh\n" + passwd_lines);
    write_bytes(a.group, "root:x:0:\n" + group_lines);
    ::chmod(a.passwd.c_str(), 0644);
    ::chmod(a.group.c_str(), 0644);
    return a;
}

// Runs `body` in a child of the test's as account `uid` of `accounts` (its own group `gid`,
// `groups` besides), with standard output and errors written to `output`; the child's
// exit status is body's answer. 77: this process cannot make the namespace or become
// that account (only root can).
inline Started as_account(const Accounts& accounts, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                          const fs::path& output, const std::function<int()>& body) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(accounts.passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(accounts.group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
            (!accounts.nsswitch.empty() &&
             ::mount(accounts.nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) ||
            (!accounts.pam_d.empty() && ::mount(accounts.pam_d.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0) ||
            (!accounts.group_conf.empty() &&
             ::mount(accounts.group_conf.c_str(), "/etc/security/group.conf", nullptr, MS_BIND, nullptr) != 0))
            ::_exit(77);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(77);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        const int answer = body();
        std::fflush(nullptr);
        ::_exit(answer);
    }
    ::close(out);
    Started s;
    ::waitpid(pid, &s.status, 0);
    s.output = read_file_text(output);
    return s;
}

// Runs `program` with `args` from a child as as_account sets it up, with the environment's
// variables `env` ("NAME=VALUE") added.
inline Started program_as_account(const Accounts& accounts, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                  const fs::path& output, const fs::path& program, std::vector<std::string> args = {},
                                  std::vector<std::string> env = {}) {
    return as_account(accounts, uid, gid, groups, output, [&] {
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env) ::putenv(e.data());
        ::execv(argv[0], argv.data());
        return 127;
    });
}

// A point a request stops at until the test opens it.
class Gate {
public:
    void wait_open() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void wait_entered() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

// Answers each address from a table: its body in pieces with or without an announced
// length, or an error. A request may be held on a gate first.
struct FakeResponse {
    std::string body;
    bool announce_length = true;
    std::size_t piece = 7;
    std::optional<std::string> error = std::nullopt;
    Gate* gate = nullptr;
};

class FakeServer {
public:
    void serve(const std::string& url, FakeResponse r) {
        std::lock_guard lock(m_);
        responses_[url] = std::move(r);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }
    update::Transport transport() {
        return [this](const update::HttpRequest& req, update::PieceSink sink) -> Status {
            FakeResponse r;
            {
                std::lock_guard lock(m_);
                requests_.push_back(req.url);
                auto it = responses_.find(req.url);
                if (it == responses_.end()) return failf("no answer for {}", req.url);
                r = it->second;
            }
            if (r.gate) r.gate->wait_open();
            if (r.error) return fail(*r.error);
            if (r.body.size() > req.max_bytes) return fail("too large");
            const std::optional<std::uint64_t> total =
                r.announce_length ? std::optional<std::uint64_t>(r.body.size()) : std::nullopt;
            for (std::size_t at = 0; at < r.body.size(); at += r.piece) {
                auto part = std::string_view(r.body).substr(at, r.piece);
                if (!sink(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), total))
                    return failf("the download of {} was stopped", req.url);
            }
            return {};
        };
    }

private:
    std::mutex m_;
    std::map<std::string, FakeResponse> responses_;
    std::vector<std::string> requests_;
};

// The process's install flag, which the command layer's sessions share; every test that
// goes through the command layer starts and ends with it clear.
class InstallFlagTest : public ::testing::Test {
protected:
    void SetUp() override { install_in_progress.store(false); }
    void TearDown() override { install_in_progress.store(false); }
};

}  // namespace tavik::test
