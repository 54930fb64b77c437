/*
 * Checks how two stored version values become the operating system text of a bug report, and the
 * command that answers that report. FakeKey keeps values in memory and hands out an opener; the
 * tests give it to the text functions, to the metadata builder and, inside a CommandContext, to a
 * Dispatcher. Its count of openings is shared with those openers, so a test can still read it
 * after the opener has been handed on. The last tests cover the os-release text and run the
 * command against the live system.
 */
#include "commands/bug_report.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/utsname.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "commands/dispatch.hpp"
#include "support/rejection.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using namespace std::literals;

// Writes the low byte first whatever the host's byte order: u"A" becomes 41 00. No terminator is
// added, so "23H2" gives exactly 8 bytes, and a NUL is stored only where the view holds one.
std::vector<std::uint8_t> utf16le(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t u : s) {
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// A stand-in for the version key. `stated_size` lets a value claim another size than it
// has (one that grew after it was asked about); `read_type` one that changed its type.
struct FakeValue {
    RegistryType type = RegistryType::sz;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> stated_size = std::nullopt;
    std::optional<RegistryType> read_type = std::nullopt;
};

struct FakeKey {
    // The transparent comparison lets find take the string_view it is asked for without building a
    // string.
    std::map<std::string, FakeValue, std::less<>> values;
    bool opens = true;
    // Copies of a FakeKey share this counter, and so do their openers, so even a const key's count
    // can rise.
    std::shared_ptr<int> openings = std::make_shared<int>(0);

    // Captures copies, so a change to `opens` or `values` counts only when made before this call.
    // The key's two functions copy the values once more, which lets them outlive the opener and a
    // temporary FakeKey.
    RegistryOpener opener() const {
        return [values = values, opens = opens, openings = openings]() -> std::optional<RegistryKey> {
            if (!opens) return std::nullopt;
            // A refused opening has returned by now and is not counted.
            ++*openings;
            RegistryKey key;
            key.query = [values](std::string_view name) -> std::optional<RegistryValueInfo> {
                auto it = values.find(name);
                if (it == values.end()) return std::nullopt;
                return RegistryValueInfo{it->second.type, it->second.stated_size.value_or(it->second.bytes.size())};
            };
            key.read = [values](std::string_view name, std::size_t capacity) -> std::optional<RegistryValueData> {
                auto it = values.find(name);
                // A value over the capacity fails whole and is never cut short. With 8 bytes held
                // and 4 stated, a reader that offers the stated size as its capacity gets nothing.
                if (it == values.end() || it->second.bytes.size() > capacity) return std::nullopt;
                return RegistryValueData{it->second.read_type.value_or(it->second.type), it->second.bytes};
            };
            return key;
        };
    }
};

// An absent argument leaves its name out of the map, so the query itself fails; that is a
// different case from a value present with no bytes.
FakeKey version_key(std::optional<FakeValue> display, std::optional<FakeValue> number) {
    FakeKey k;
    if (display) k.values["DisplayVersion"] = *display;
    if (number) k.values["CurrentBuildNumber"] = *number;
    return k;
}

// The length comes from the view, so NULs inside an sv literal are kept: u"22H2\0"sv is 5 units,
// 10 bytes.
FakeValue sz(std::u16string_view s) { return FakeValue{RegistryType::sz, utf16le(s)}; }

TEST(BugReport, ReadsOneVersionValueByTheRegistryRules) {
    // 511 letters and one NUL are 512 units, or 1,024 bytes, the largest value in the table that
    // still gives text. One more unit makes 1,026 bytes, and no text is expected.
    std::u16string longest(511, u'A');
    longest.push_back(u'\0');  // 1,024 bytes
    std::vector<std::uint8_t> odd = utf16le(u"AB"sv);
    odd.push_back('C');  // a stray last byte is no unit
    FakeValue grew = sz(u"23H2"sv);
    grew.stated_size = 4;  // asked: 4 bytes; at the read it holds 8
    FakeValue retyped = sz(u"23H2"sv);
    // The query still says sz and only the read says expand_sz, so the case passes only if the
    // type is checked again after the read.
    retyped.read_type = RegistryType::expand_sz;

    const struct {
        const char* what;
        FakeValue value;
        std::optional<std::string> text;
    } cases[] = {
        {"plain", sz(u"23H2"sv), "23H2"},
        {"trailing NULs and spaces", sz(u" 23H2 \0\0"sv), "23H2"},
        {"Unicode white space", sz(u"\u3000\u00a023H2\u2028\t"sv), "23H2"},
        {"inner space kept", sz(u"23 H2"sv), "23 H2"},
        {"spaces only", sz(u"   \0"sv), std::nullopt},
        {"NULs only", sz(std::u16string(3, u'\0')), std::nullopt},
        {"expandable string", FakeValue{RegistryType::expand_sz, utf16le(u"23H2"sv)}, std::nullopt},
        {"other type", FakeValue{RegistryType::other, utf16le(u"23H2"sv)}, std::nullopt},
        {"empty", FakeValue{RegistryType::sz, {}}, std::nullopt},
        {"1,024 bytes", sz(longest), std::string(511, 'A')},
        {"1,026 bytes", sz(longest + u"B"s), std::nullopt},
        {"odd size", FakeValue{RegistryType::sz, odd}, "AB"},
        {"grew after the size was asked", grew, std::nullopt},
        {"type changed before the read", retyped, std::nullopt},
        {"unpaired surrogates", sz(u"\xd800x\xdc00"sv), "\xef\xbf\xbdx\xef\xbf\xbd"},
        {"surrogate pair", sz(u"\xd83d\xde00"sv), "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        // A new key for each case starts the count at zero.
        const FakeKey key = version_key(c.value, std::nullopt);
        EXPECT_EQ(windows_version_text(key.opener(), "DisplayVersion"), c.text) << c.what;
        // One opening, for refused values too: the size query and the read have to go through the
        // same opened key.
        EXPECT_EQ(*key.openings, 1) << c.what;
    }
    EXPECT_EQ(windows_version_text(version_key(sz(u"23H2"sv), std::nullopt).opener(), "CurrentBuildNumber"),
              std::nullopt);
    FakeKey closed = version_key(sz(u"23H2"sv), std::nullopt);
    // Must come before opener(), which copies the flag.
    closed.opens = false;
    EXPECT_EQ(windows_version_text(closed.opener(), "DisplayVersion"), std::nullopt);
}

// Each part drops out by itself. A display version of two spaces counts as missing, so with "19041
// " the text is "Windows build 19041", the number trimmed as well.
TEST(BugReport, OperatingSystemTextByWhichValuesArePresent) {
    FakeKey closed = version_key(sz(u"23H2"sv), sz(u"22631"sv));
    closed.opens = false;
    const struct {
        FakeKey key;
        const char* text;
    } cases[] = {
        {version_key(sz(u"23H2"sv), sz(u"22631"sv)), "Windows 23H2 (build 22631)"},
        {version_key(std::nullopt, sz(u"19041"sv)), "Windows build 19041"},
        {version_key(sz(u"22H2\0"sv), std::nullopt), "Windows 22H2"},
        {version_key(sz(u"  "sv), sz(u"19041 "sv)), "Windows build 19041"},
        {version_key(FakeValue{RegistryType::expand_sz, utf16le(u"23H2"sv)}, sz(u"22631"sv)), "Windows build 22631"},
        {version_key(std::nullopt, std::nullopt), "Windows"},
        {closed, "Windows"},
    };
    for (const auto& c : cases) EXPECT_EQ(operating_system_text(c.key.opener()), c.text);
    // The key is opened once for each value.
    const FakeKey key = version_key(sz(u"23H2"sv), sz(u"22631"sv));
    (void)operating_system_text(key.opener());
    EXPECT_EQ(*key.openings, 2);
    // Where there is no registry, the key never opens.
    EXPECT_EQ(operating_system_text(system_version_key()), "Windows");
}

TEST(BugReport, MetadataNamesTheProductOrElseThePackage) {
    const FakeKey key = version_key(sz(u"23H2"sv), sz(u"22631"sv));
    // The numbers and "rc.1" join to "2.0.1-rc.1"; the empty last part adds nothing.
    app_config::AppIdentity app{std::nullopt, "tavik-qc-gui", {2, 0, 1, "rc.1", ""}};
    const auto m = bug_report_metadata(app, key.opener());
    EXPECT_EQ(m, (BugReportMetadata{"tavik-qc-gui", "2.0.1-rc.1", "windows-x64", "Windows 23H2 (build 22631)", "x86_64"}));
    app.product_name = "TAVIK QC";
    EXPECT_EQ(bug_report_metadata(app, key.opener()).app_display_name, "TAVIK QC");
    // Quotes in the name must come out escaped, and the system text goes under the key
    // macOSVersion whichever system it names.
    EXPECT_EQ(serialize_bug_report_metadata({"A \"B\"", "1", "windows-x64", "Windows", "x86_64"}),
              R"({"appDisplayName":"A \"B\"","version":"1","build":"windows-x64","macOSVersion":"Windows",)"
              R"("architecture":"x86_64"})");
}

TEST(BugReport, TheCommandAnswersTheCompiledInIdentityWithoutArguments) {
    const FakeKey key = version_key(sz(u"23H2"sv), sz(u"22631"sv));
    Dispatcher d(CommandContext{.version_key = key.opener()});
    // The second literal needs the delimiter j because its text holds a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(d.call("bug_report_metadata", nlohmann::json::object()),
              R"({"appDisplayName":"TAVIK QC","version":"1.0.14","build":"windows-x64",)"
              R"j("macOSVersion":"Windows 23H2 (build 22631)","architecture":"x86_64"})j");
    // Each call reads the key afresh.
    EXPECT_EQ(*key.openings, 2);
    (void)d.call("bug_report_metadata", nullptr);
    // Two values for each of two calls make 4. Null arguments are taken like an empty object, or
    // the count would have stayed at 2.
    EXPECT_EQ(*key.openings, 4);

}

TEST(BugReport, OsReleaseGivesThePrettyName) {
    // The last assignment wins, a commented line does not count, a blank name is no name, and a
    // byte that is not UTF-8 becomes U+FFFD. The final newline may be missing, and a carriage
    // return before it is dropped.
    const struct {
        std::string_view text;
        std::optional<std::string> name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 40'\r\n", "Fedora Linux 40"},
        {"PRETTY_NAME=Arch\n", "Arch"},
        {R"(PRETTY_NAME="A \"quoted\" \\ name")", "A \"quoted\" \\ name"},
        {"PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Last\"\n", "Last"},
        {"NAME=Debian\n# PRETTY_NAME=commented\n", std::nullopt},
        {"PRETTY_NAME=\"   \"\n", std::nullopt},
        {"PRETTY_NAME=\"Bad \xff" " byte\"", "Bad \uFFFD byte"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(os_release_pretty_name(c.text), c.name) << c.text;
}

TEST(BugReport, LinuxTextNamesWhatIsKnown) {
    EXPECT_EQ(linux_system_text({"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"}),
              "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
    EXPECT_EQ(linux_system_text({"Debian GNU/Linux 12 (bookworm)", std::nullopt}), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(linux_system_text({std::nullopt, "6.1.0"}), "Linux kernel 6.1.0");
    // A blank name counts as absent, which leaves the bare fallback.
    EXPECT_EQ(linux_system_text({" ", std::nullopt}), "Linux");
}

#ifndef _WIN32
TEST(BugReport, OnLinuxTheCommandDescribesThisSystem) {
    test::TempDir dir;
    const auto os_release = dir.path() / "os-release";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command reads it.
    std::ofstream(os_release) << "PRETTY_NAME=\"Test OS 1\"\n";
    utsname u{};
    // The expected kernel and architecture come from the running system, so the test is not tied
    // to one machine.
    ASSERT_EQ(uname(&u), 0);
    Dispatcher d(CommandContext{.os_release = os_release});
    const auto answer = d.call("bug_report_metadata", nlohmann::json::object());
    ASSERT_TRUE(answer) << answer.error();
    const auto m = nlohmann::json::parse(*answer);
    EXPECT_EQ(m["appDisplayName"], "TAVIK QC");
    EXPECT_EQ(m["version"], "1.0.14");
    EXPECT_EQ(m["macOSVersion"], fmt::format("Test OS 1 (kernel {})", u.release));
    EXPECT_EQ(m["architecture"], u.machine);
    // The build label is pinned for this architecture only; on others it goes unchecked.
    if (std::string_view(u.machine) == "x86_64") {
        EXPECT_EQ(m["build"], "linux-x64");
    }
    // The report never claims Windows on this system.
    EXPECT_EQ(answer->find("Windows"), std::string::npos);

    // A missing file leaves the kernel alone.
    Dispatcher bare(CommandContext{.os_release = dir.path() / "missing"});
    EXPECT_EQ(nlohmann::json::parse(*bare.call("bug_report_metadata", nullptr))["macOSVersion"],
              fmt::format("Linux kernel {}", u.release));
}
#endif

}  // namespace
}  // namespace tavik
