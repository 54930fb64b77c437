/*
 * Turns the words after the program name into a CommandLine, and writes the usage, help, list and
 * version texts. The parser first takes leading progress options, then settles the words that
 * stand for a mode of their own, and then reads a command's keys, giving each value the type the
 * command table states. Keys are spelt with hyphens on the command line and in camel case in the
 * argument object; the same conversions serve parsing, errors and help. No command is run here: a
 * fault comes back as text for the caller to print.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_config/context.hpp"
#include "commands/ship_commands.hpp"
#include "core/cpu.hpp"
#include "core/text.hpp"
#include "qc/spec.hpp"
#include "ship/ship_profiles.hpp"

namespace tavik::cli {

namespace {

// This text is written by hand, while command_help_text draws on the command table. A new mode
// word in parse_command_line or a new exit status has to be added here as well.
constexpr std::string_view kUsage =
    "usage: tavik-qc-cli [-q | --progress json] COMMAND [--KEY VALUE | --KEY=VALUE]... [--args JSON] [--table]\n"
    "       tavik-qc-cli COMMAND --help\n"
    "       tavik-qc-cli --list | --stdio | --version | -V | --build-info | --help | help [COMMAND] | version\n"
    "       tavik-qc-cli install PREFIX | check-install PREFIX\n"
    "\n"
    "Runs one command and prints its JSON answer; an error goes to standard error.\n"
    "Keys are the command's argument keys (--path x.wav --spec umg-atmos --stereo-ref ref.wav);\n"
    "`tavik-qc-cli COMMAND --help` lists them, `tavik-qc-cli --list` names the commands.\n"
    "--args gives the whole argument object as JSON, for values that are not text.\n"
    "--table (check_file, batch_dir) prints the check rows as a table instead of the JSON;\n"
    "(list_specs) the targets' ids and names.\n"
    "A true|false key given bare is true; one left out is false.\n"
    "Progress: a one-line display on a terminal, nothing elsewhere; --progress json writes\n"
    "event lines {\"event\":…,\"payload\":…} to standard error, -q (--quiet) shows none.\n"
    "--stdio reads {\"id\":…,\"cmd\":…,\"args\":{…}} lines and answers each by id as it finishes.\n"
    "--build-info prints the version and the processor tier the measurements run at\n"
    "(TAVIK_CPU_TIER=plain|avx2|avx512 sets a lower one; every tier gives the same answers).\n"
    "install PREFIX, run from an unpacked release, installs it into the folder PREFIX with the\n"
    "launchers PREFIX/bin/tavik-qc and PREFIX/bin/tavik-qc-cli, which every start goes through,\n"
    "and a menu entry for the window; update_install brings later releases. check-install\n"
    "PREFIX judges what a start of the install in PREFIX reads above its program, as an\n"
    "install does: nobody but you (or root) may change it (status 0), or why not (status 126).\n"
    "\n"
    "Exit status:\n"
    "  0  the command answered (check_file, batch_dir: no check row failed; ship_verify: the\n"
    "     delivery is intact)\n"
    "  1  the command failed (ship_execute: or wrote nothing it was asked to write); the\n"
    "     error is on standard error\n"
    "  2  the command line is wrong: an unknown command, option, key or delivery target, a key\n"
    "     given twice or missing, a value of the wrong kind\n"
    "  3  check_file, batch_dir, export_batch_report: a check row failed (for a folder: or a\n"
    "     file could not be checked); album_measure: a track was not measured (a file could not\n"
    "     be read or measured); ship_verify: a delivered file is missing, changed or added\n"
    "126 check-install: others may change what the install folder starts\n";

// A word of the command line in an error: whole when it is short and plain, else its quoted
// head (a 900,000-byte path is not echoed back).
std::string word_text(std::string_view w) {
    constexpr std::size_t kShownWhole = 64;
    // The limit counts bytes: 64 are shown whole, 65 are not. A control character also sends the
    // word to quoted_head, as a line break in it would split the error line. The cast keeps bytes
    // from 0x80 up, parts of valid UTF-8 letters, from looking negative and so below 0x20.
    if (w.size() <= kShownWhole && !utf8_first_fault(w) &&
        std::ranges::none_of(w, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::string(w);
    return quoted_head(w);
}

// The progress options, before the command or among its keys. Consumes words[i] (and the
// value of --progress) when it is one; false when it is not.
std::expected<bool, std::string> progress_option(std::span<const std::string_view> words, std::size_t& i,
                                                 Progress& progress) {
    const std::string_view w = words[i];
    if (w == "-q" || w == "--quiet") {
        // Repeats are no error here, unlike repeated keys: the last progress option wins, so "-q
        // --progress json" ends as Json.
        progress = Progress::None;
        return true;
    }
    std::optional<std::string_view> value;
    if (w == "--progress") {
        if (i + 1 >= words.size()) return std::unexpected("--progress needs a value: json");
        // The index stops on the value, the last word consumed; the caller's own ++i then steps
        // past it.
        value = words[++i];
    } else if (w.starts_with("--progress=")) {
        value = w.substr(std::string_view("--progress=").size());
    } else {
        return false;
    }
    // An empty value, from "--progress=", is refused here too.
    if (*value != "json") return std::unexpected(fmt::format("--progress takes json, found {}", quoted_head(*value)));
    progress = Progress::Json;
    return true;
}

std::string_view type_word(ArgType t) {
    // There is no default, so a compiler that warns of unhandled enum values can point to this
    // switch when an ArgType is added. Record leaves it for the JSON answer below.
    switch (t) {
        case ArgType::Text: return "TEXT";
        case ArgType::Whole: return "NUMBER";
        case ArgType::Flag: return "true|false";
        case ArgType::Record: break;
    }
    return "JSON";
}

// The packaging commands' own key `args` (the delivery's fields) is spelt --ship-args, as
// --args is the whole argument object.
constexpr std::string_view kShipArgsWord = "ship-args";
// parse_command_line holds the reverse of this exception. The two must agree, or the help would
// show a spelling the parser refuses.
std::string option_word(std::string_view key) { return key == "args" ? std::string(kShipArgsWord) : kebab_case_key(key); }

bool has_flag_key(const CommandSpec& spec) {
    return std::ranges::any_of(spec.keys, [](const CommandKey& k) { return k.type == ArgType::Flag; });
}

std::string keys_list(const CommandSpec& spec) {
    if (spec.keys.empty()) return "it takes no keys";
    std::string out = "its keys: ";
    for (std::size_t i = 0; i < spec.keys.size(); ++i) {
        if (i) out += ", ";
        out += "--" + option_word(spec.keys[i].name);
    }
    return out;
}

// A JSON object given on the command line. Text that is not UTF-8 (a file name in another
// encoding) cannot be JSON text: said as such, with what to do.
std::expected<nlohmann::json, std::string> json_object_value(std::string_view word, std::string_view value) {
    if (const auto fault = utf8_first_fault(value))
        return std::unexpected(fmt::format(
                "{} is not valid UTF-8 (byte {}), so it is no JSON text: a file or folder whose name is not valid "
                "UTF-8 cannot be named in it; give it a UTF-8 name (rename it, or link it under one)",
                word, fault->offset));
    auto parsed = parse_request_json(value);
    // Text that does not parse and valid JSON of another kind, such as [1], get the same message.
    if (!parsed || !parsed->is_object()) return std::unexpected(fmt::format("{} needs a JSON object", word));
    return std::move(*parsed);
}

// One command-line value as the JSON its key's type asks for.
std::expected<nlohmann::json, std::string> typed_value(const CommandKey& key, std::string_view word,
                                                       std::string_view value) {
    switch (key.type) {
        // Text is taken as it is, an empty one too: "--spec=" sets an empty string and does not
        // leave the key out.
        case ArgType::Text: return nlohmann::json(std::string(value));
        case ArgType::Flag:
            if (value == "true") return nlohmann::json(true);
            if (value == "false") return nlohmann::json(false);
            return std::unexpected(fmt::format("{} needs true or false, found {}", word, word_text(value)));
        case ArgType::Whole: {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character that is no digit, so "12ab" gives 12 with
            // end at the "a", and the end test refuses it. A sign is refused as well, since n is
            // unsigned, and so is a number over 64 bits.
            if (ec != std::errc() || end != value.data() + value.size() || value.empty())
                return std::unexpected(fmt::format("{} needs a whole number, found {}", word, word_text(value)));
            return nlohmann::json(n);
        }
        case ArgType::Record: break;
    }
    return json_object_value(word, value);
}

}  // namespace

std::string_view usage_text() { return kUsage; }

// These names are spelt out, not read from the command table. A command added to has_verdict is
// let through with --table, gains the help paragraph on check rows, and gets the note about a
// missing --spec when it runs.
bool has_verdict(std::string_view command) { return command == "check_file" || command == "batch_dir"; }
bool has_table(std::string_view command) { return has_verdict(command) || command == "list_specs"; }

std::expected<void, std::string> check_spec_id(const CommandSpec& spec, const nlohmann::json& args) {
    if (!find_key(spec, "spec")) return {};
    const auto it = args.find("spec");
    // Anything but an unknown text id passes: a missing spec, a null or a number is no fault of
    // the id. run_command has the dispatcher check the arguments before it calls this.
    if (it == args.end() || !it->is_string() || find_spec(it->get_ref<const std::string&>())) return {};
    return std::unexpected(unknown_spec_text(it->get_ref<const std::string&>()));
}

const CommandKey* find_key(const CommandSpec& spec, std::string_view camel) {
    for (const auto& k : spec.keys)
        if (k.name == camel) return &k;
    // A found key is a pointer into the keys of spec and lasts no longer than they do.
    return nullptr;
}

bool answers_bytes(std::string_view command) {
    const CommandSpec* spec = find_command(command);
    // An unknown command counts as one that answers in text.
    return spec && spec->body == AnswerBody::Bytes;
}

std::string camel_case_key(std::string_view key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        // A leading hyphen is kept, a trailing one is dropped and a run of them counts as one:
        // "a--b" becomes "aB". Since "stereoRef" passes through unchanged, both spellings name the
        // same key and giving both is a duplicate.
        if (c == '-' && !out.empty()) {
            upper = true;
            continue;
        }
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

std::string kebab_case_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        // camel_case_key undoes this for a key that starts with a small letter. A leading capital
        // would not come back: "Ref" gives "-ref", whose first hyphen camel_case_key keeps.
        if (c >= 'A' && c <= 'Z') {
            out.push_back('-');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> words) {
    CommandLine cl;
    std::size_t lead = 0;
    // progress_option may move lead itself, past the value of --progress. The loop ends on the
    // first word that is not a progress option, and that word decides the mode.
    for (; lead < words.size(); ++lead) {
        auto taken = progress_option(words, lead, cl.progress);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) break;
    }
    words = words.subspan(lead);
    if (words.empty()) return std::unexpected("no command given");
    std::string_view first = words[0];
    // `help COMMAND` is `COMMAND --help`.
    if (first == "help" && words.size() == 2 && !words[1].starts_with("-")) {
        // The name is looked up here because run dereferences find_command's result for
        // CommandHelp without a test. Each place that sets this mode must first make sure that the
        // table holds the command.
        if (!find_command(words[1]))
            return std::unexpected(fmt::format("unknown command {}; tavik-qc-cli --list names them", word_text(words[1])));
        cl.mode = Mode::CommandHelp;
        cl.command = std::string(words[1]);
        return cl;
    }
    if (first == "--help" || first == "-h" || first == "help" || first == "--stdio" || first == "--list" ||
        first == "--version" || first == "-V" || first == "version" || first == "--build-info") {
        // A progress option after one of these words is refused too: "-q --list" is accepted,
        // "--list -q" is not.
        if (words.size() > 1) return std::unexpected(fmt::format("{} takes nothing more", word_text(first)));
        // The last arm stands for --help, -h and help. A word added to the condition above but not
        // here would show the usage.
        cl.mode = first == "--stdio"                                          ? Mode::Stdio
                  : first == "--list"                                         ? Mode::List
                  : first == "--version" || first == "-V" || first == "version" ? Mode::Version
                  : first == "--build-info"                                   ? Mode::BuildInfo
                                                                              : Mode::Help;
        return cl;
    }
    if (first == "install" || first == "check-install") {
        // A folder whose name starts with a hyphen has to be given another way, as "./-name", so
        // that a mistyped option does not become an install folder.
        if (words.size() != 2 || words[1].starts_with("-") || words[1].empty())
            return std::unexpected(fmt::format("{} takes one install folder: tavik-qc-cli {} PREFIX", first, first));
        cl.mode = first == "install" ? Mode::Install : Mode::CheckInstall;
        cl.folder = std::string(words[1]);
        return cl;
    }
    if (first.starts_with("-")) return std::unexpected(fmt::format("unknown option {}", word_text(first)));
    cl.mode = Mode::Command;
    cl.command = std::string(first);
    // A name the table lacks is the dispatcher's to refuse, in its own words.
    const CommandSpec* spec = find_command(first);
    // Help is looked for before any key is read, so a wrong key beside it does not hide the help.
    // It also means that a value spelt exactly "--help" or "-h" must be joined to its key, as in
    // "--path=--help".
    for (std::string_view w : words.subspan(1))
        if (w == "--help" || w == "-h") {
            if (!spec)
                return std::unexpected(fmt::format("unknown command {}; tavik-qc-cli --list names them", word_text(first)));
            cl.mode = Mode::CommandHelp;
            return cl;
        }

    // The --args object and the single keys are collected apart and joined after the loop, so it
    // does not matter which comes first on the line.
    std::optional<nlohmann::json> whole;
    std::vector<std::pair<std::string, nlohmann::json>> keyed;
    // Holds the camel-case names, the spelling --args uses, so that the two can be compared below.
    std::set<std::string> seen;
    const auto once = [&](const std::string& camel, std::string_view shown) -> std::expected<void, std::string> {
        if (!seen.insert(camel).second) return std::unexpected(fmt::format("{} is given twice", word_text(shown)));
        return {};
    };
    // This dereferences spec, so it may be called only where the command is known to be in the
    // table.
    const auto unknown = [&](std::string_view shown) {
        return std::unexpected(fmt::format("{} takes no key {} ({})", first, word_text(shown), keys_list(*spec)));
    };
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto taken = progress_option(words, i, cl.progress);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) continue;
        std::string_view w = words[i];
        // The length test refuses a bare "--", which has no key name.
        if (!w.starts_with("--") || w.size() == 2)
            return std::unexpected(fmt::format("expected --KEY VALUE, found {}", word_text(w)));
        std::string_view name = w.substr(2);
        std::optional<std::string_view> value;
        // The first '=' splits the word, so a value may hold more of them: "--path=a=b.wav" gives
        // the key "path" and the value "a=b.wav". An empty value after '=' still counts as given.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const std::string shown = fmt::format("--{}", name);
        // Just the bare word is the switch. "--table=x" goes on as an ordinary key and is refused
        // when a known command has no such key.
        if (name == "table" && !value) {
            if (!has_table(first))
                return std::unexpected(fmt::format("--table is for check_file, batch_dir and list_specs, not {}", first));
            if (cl.table) return std::unexpected("--table is given twice");
            cl.table = true;
            continue;
        }
        // "ship-args" stands for the key "args" in commands that take it; elsewhere it is
        // converted like any other name and becomes "shipArgs".
        const std::string camel = name == kShipArgsWord && spec && find_key(*spec, "args") ? "args" : camel_case_key(name);
        const CommandKey* key = spec ? find_key(*spec, camel) : nullptr;
        // A true-or-false key stands alone as true: --write, as --write true.
        if (!value && key && key->type == ArgType::Flag && (i + 1 >= words.size() || words[i + 1].starts_with("-"))) {
            // The next word is missing or starts with a hyphen, so it cannot be this key's true or
            // false. Any other word is taken as the value: "--write yes" ends in an error instead
            // of leaving "yes" over.
            if (auto s = once(camel, shown); !s) return std::unexpected(s.error());
            keyed.emplace_back(camel, true);
            continue;
        }
        if (!value) {
            if (i + 1 >= words.size()) return std::unexpected(fmt::format("{} needs a value", word_text(shown)));
            // The next word is taken whatever it looks like, so "--path -q" sets the path to "-q"
            // and does not silence the progress.
            value = words[++i];
        }
        // This comes before the test for an unknown key, since "args" as the whole object is in no
        // command's key list. For a command that does have a key "args", the plain word still
        // means the whole object.
        if (name == "args") {
            if (whole) return std::unexpected("--args is given twice");
            auto parsed = json_object_value("--args", *value);
            if (!parsed) return std::unexpected(parsed.error());
            whole = std::move(*parsed);
            continue;
        }
        if (!spec) {
            // Passed on as text; the dispatcher answers for the name.
            if (auto s = once(camel, shown); !s) return std::unexpected(s.error());
            keyed.emplace_back(camel, std::string(*value));
            continue;
        }
        // The command is known from here on, so a null key means that it takes no such key.
        if (!key) return unknown(shown);
        if (auto s = once(camel, shown); !s) return std::unexpected(s.error());
        auto v = typed_value(*key, word_text(shown), *value);
        if (!v) return std::unexpected(v.error());
        keyed.emplace_back(camel, std::move(*v));
    }
    if (whole) {
        // Names must match the table exactly here: "stereoRef" is found, "stereo-ref" is not. The
        // values keep the types they have in the JSON; typed_value is not applied to them.
        for (const auto& [k, v] : whole->items()) {
            if (spec && !find_key(*spec, k)) return unknown(fmt::format("{} (in --args)", quoted_head(k)));
            if (seen.contains(k))
                return std::unexpected(fmt::format("--{} is given twice (in --args and on its own)", option_word(k)));
        }
        // This replaces the whole object, so it has to come before the single keys are added, or
        // they would be lost.
        cl.args = std::move(*whole);
    }
    // No value is overwritten here, as a key given both ways was refused above. Without --args the
    // keys go into the empty object that CommandLine starts with.
    for (auto& [k, v] : keyed) cl.args[k] = std::move(v);
    // An absent switch is off: ship_execute --write alone writes, allowing no failure.
    if (spec)
        for (const auto& k : spec->keys)
            if (k.type == ArgType::Flag && k.required && !cl.args.contains(k.name)) cl.args[std::string(k.name)] = false;
    // A required key of another type may still be missing at this point; no error is raised for it
    // here.
    return cl;
}

std::string command_help_text(const CommandSpec& spec) {
    std::string out = fmt::format("usage: tavik-qc-cli {}", spec.name);
    for (const auto& k : spec.keys) {
        const std::string key = fmt::format("--{} {}", option_word(k.name), type_word(k.type));
        // Square brackets mark a key that may be left out.
        out += k.required ? " " + key : " [" + key + "]";
    }
    // --table is a switch of the command line and no key of the table, so the loop above does not
    // show it.
    if (has_table(spec.name)) out += " [--table]";
    out += fmt::format("\n\n{}.\n", spec.purpose);
    if (!spec.keys.empty()) {
        out += "\nKeys:\n";
        for (const auto& k : spec.keys)
            out += fmt::format("  --{:<22} {:<10} {}\n", option_word(k.name), type_word(k.type),
                               k.required ? "required" : "optional");
    }
    if (spec.name == "list_specs") out += "\n--table prints the targets' ids and names instead of the JSON answer.\n";
    if (has_verdict(spec.name))
        out += "\n--table prints the check rows as a table instead of the JSON answer; a folder's ends with\n"
               "one line counting its files by where each stands (pass, warn, fail, could not be read, ...).\n"
               "Exit status 3: a check row failed or the check is incomplete (batch_dir: for some file,\n"
               "or a file could not be analysed).\n";
    // Both the key and the command name are tested: another command with a key "args" would not
    // get this list of delivery fields.
    if (find_key(spec, "args") && (spec.name == "ship_plan" || spec.name == "ship_execute")) {
        out += "\n--ship-args is a JSON object of the delivery's fields (keys as written here):\n";
        for (const auto& f : ship_args_fields())
            out += fmt::format("  {:<22} {:<10} {}\n", f.name, f.type, f.required ? "required" : "optional");
        out += "  profile is one of these, each needing the fields after it non-empty:\n";
        // Profiles and their required fields come from the catalogue, so a profile added there
        // shows up here without a change.
        for (const auto& p : ship::all_profiles()) {
            // The catalogue names its fields in kebab case; the record's keys, the one
            // spelling this text uses, are the same words in snake case.
            std::string fields;
            for (ship::NamingField f : p.required_fields) {
                std::string key(ship::naming_field_text(f));
                std::ranges::replace(key, '-', '_');
                fields += (fields.empty() ? "" : ", ") + key;
            }
            // The width pads a short name but does not cut a long one: a name over 22 characters
            // pushes its fields to the right.
            out += fmt::format("    {:<22} {}\n", ship::profile_id_name(p.id), fields);
        }
    }
    if (has_flag_key(spec))
        out += "\nA true|false key given bare is true; one left out is false.\n";
    if (spec.name == "album_measure")
        out += "\nExit status 3: a track of the album was not measured: a file could not be read or\n"
               "measured, or a sub-folder could not be listed (the answer's skipped files and notes say\n"
               "which).\n";
    if (spec.name == "export_batch_report")
        out += "\nExit status 3: the report was written and a file of the folder failed a check row, was\n"
               "checked incompletely or could not be checked.\n";
    if (spec.name == "ship_plan" || spec.name == "ship_execute")
        out += "\nWithout an analysis of the master in this process, the master is checked first\n"
               "(as check_file does, against the profile's delivery target); its progress goes to\n"
               "standard error.\n";
    out += "--args JSON gives the whole argument object instead of the keys.\n";
    return out;
}

std::string command_list_text() {
    // A first pass finds the longest name, so that the purposes line up in one column.
    std::size_t width = 0;
    for (const auto& c : command_table()) width = std::max(width, c.name.size());
    std::string out;
    // The inner braces take the column width from the argument after the name, so the order name,
    // width, purpose must stay.
    for (const auto& c : command_table()) out += fmt::format("{:<{}}  {}\n", c.name, width, c.purpose);
    return out;
}

std::string version_text() {
    return fmt::format("tavik-qc-cli {}\n", app_config::semver_text(app_config::builtin_app_identity().version));
}

// version_text already ends its line, so the format has no line break between the two parts.
std::string build_info_text() { return fmt::format("{}processor tier: {}\n", version_text(), cpu_tier_text()); }

}  // namespace tavik::cli
