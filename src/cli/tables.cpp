#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "qc/album.hpp"
#include "qc/batch.hpp"
#include "qc/check_items.hpp"

namespace tavik::cli {

namespace {

// Text from files (names, notes) on a terminal: blanks for control characters and runs
// of white space, so it cannot drive the terminal nor break the table's lines.
std::string one_line(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Characters, not bytes: the rows hold "≥", "±" and "—".
std::size_t width_of(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string cut(std::string_view text, std::size_t width) {
    std::string t = one_line(text);
    if (width_of(t) <= width) return t;
    std::size_t chars = 0, at = 0;
    for (; at < t.size(); ++at) {
        if ((static_cast<unsigned char>(t[at]) & 0xC0) != 0x80 && ++chars == width) break;
    }
    return t.substr(0, at) + "…";
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t w = width_of(text); w < width; ++w) out.push_back(' ');
    return out;
}

std::string text_of(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<double> number_of(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

void append_analysis_table(std::string& out, const nlohmann::json& a, bool color) {
    const nlohmann::json probe = a.value("probe", nlohmann::json::object());
    out += fmt::format("\nFile      {}\n", one_line(text_of(probe, "path")));
    out += fmt::format("Format    {}, {} channels, {} Hz, {:.2f} s\n", one_line(text_of(probe, "format")),
                       text_of(probe, "channels"), text_of(probe, "sample_rate"),
                       number_of(probe, "duration_secs").value_or(0.0));
    if (const auto loud = a.find("loudness"); loud != a.end() && loud->is_object()) {
        if (const auto lufs = number_of(*loud, "integrated_lufs")) {
            const auto tp = number_of(*loud, "true_peak_dbtp");
            out += fmt::format("Loudness  {:.1f} LUFS integrated, true peak {} (basis {})\n", *lufs,
                               tp ? fmt::format("{:.2f} dBTP", *tp) : std::string("n/a"), text_of(*loud, "basis"));
        }
    }
    const auto report = a.find("report");
    if (report == a.end() || !report->is_object()) {
        out += "No check rows (no delivery target).\n";
        return;
    }
    out += fmt::format("Target    {} ({})\n\n", one_line(text_of(*report, "spec_name")),
                       one_line(text_of(*report, "spec_id")));
    const nlohmann::json rows = report->value("items", nlohmann::json::array());
    std::size_t wn = width_of("Check");
    for (const auto& r : rows) wn = std::max(wn, width_of(one_line(text_of(r, "name"))));
    constexpr std::size_t we = 44, wa = 40;
    out += fmt::format("{}  {}  {}  Actual\n", pad("Status", 6), pad("Check", wn), pad("Expected", we));
    out += fmt::format("{}  {}  {}  {}\n", std::string(6, '-'), std::string(wn, '-'), std::string(we, '-'),
                       std::string(wa, '-'));
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPaint = {
            {{"Pass", "32"}, {"Warn", "33"}, {"Fail", "31"}, {"Skip", "90"}}};
    std::array<std::size_t, 4> counts{};
    std::string notes;
    for (const auto& r : rows) {
        const std::string status = text_of(r, "status");
        std::string shown = pad(one_line(status), 6);
        for (std::size_t i = 0; i < kPaint.size(); ++i) {
            if (status != kPaint[i].first) continue;
            ++counts[i];
            if (color) shown = fmt::format("\x1b[{}m{}\x1b[0m", kPaint[i].second, shown);
        }
        out += fmt::format("{}  {}  {}  {}\n", shown, pad(one_line(text_of(r, "name")), wn),
                           pad(cut(text_of(r, "expected"), we), we), cut(text_of(r, "actual"), wa));
        const std::string note = one_line(text_of(r, "note"));
        if ((status == "Warn" || status == "Fail") && !note.empty())
            notes += fmt::format("  {}: {}\n", one_line(text_of(r, "name")), note);
    }
    out += fmt::format("\n{} {}: {} Pass, {} Warn, {} Fail, {} Skip\n", rows.size(), rows.size() == 1 ? "check" : "checks",
                       counts[0], counts[1], counts[2], counts[3]);
    if (!notes.empty()) out += "\nNotes on the rows that warn or fail:\n" + notes;
}

// Whether an analysis is not deliverable: its report's overall status, by the one rule the
// reports and packaging use, is Fail, or Skip (INCOMPLETE: a measurement the target needs did
// not run). An analysis without a report (no target) has no verdict.
bool not_deliverable(const nlohmann::json& analysis) {
    if (!analysis.is_object()) return false;
    const auto report = analysis.find("report");
    if (report == analysis.end() || !report->is_object()) return false;
    SpecReport r;
    for (const auto& row : report->value("items", nlohmann::json::array())) {
        if (!row.is_object()) continue;
        CheckItem item;
        item.name = text_of(row, "name");
        const std::string status = text_of(row, "status");
        for (const auto s : {CheckStatus::Pass, CheckStatus::Warn, CheckStatus::Fail})
            if (status == check_status_word(s)) item.status = s;
        r.items.push_back(std::move(item));
    }
    const CheckStatus overall = spec_report_overall(r);
    return overall == CheckStatus::Fail || overall == CheckStatus::Skip;
}

// Where the batch answer says an entry stands; an entry it gives no known word is counted
// as one that could not be read.
BatchStanding entry_standing(const nlohmann::json& e) {
    return batch_standing_of_key(text_of(e, "standing")).value_or(BatchStanding::Unreadable);
}

// The closing line of a batch's table: its files counted by where the batch answer says
// each stands, in the words the batch report counts them with.
std::string batch_count_line(const nlohmann::json& entries) {
    BatchCounts counts{};
    for (const auto& e : entries) ++counts[static_cast<std::size_t>(entry_standing(e))];
    return fmt::format("\n{}\n", batch_count_text(counts));
}

}  // namespace

std::expected<std::string, std::string> check_table_text(std::string_view answer, bool color) {
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    std::string out;
    if (v.is_object()) {
        append_analysis_table(out, v, color);
    } else if (v.is_array()) {
        for (const auto& e : v) {
            if (!e.is_object()) return std::unexpected("not a batch_dir answer");
            if (const auto a = e.find("analysis"); a != e.end() && a->is_object()) {
                append_analysis_table(out, *a, color);
            } else {
                // Why it was not checked, once, in the words of the page and the report.
                out += fmt::format("\nFile      {}\nReason    {}\n", one_line(text_of(e, "path")),
                                   one_line(batch_reason_text(text_of(e, "error"), entry_standing(e))));
            }
        }
        if (v.empty()) out += "No masters in the folder.\n";
        else out += batch_count_line(v);
    } else {
        return std::unexpected("not a check_file or batch_dir answer");
    }
    return out;
}

std::expected<std::string, std::string> spec_table_text(std::string_view answer) {
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    if (!v.is_array()) return std::unexpected("not a list_specs answer");
    std::size_t wi = width_of("Target");
    for (const auto& r : v) {
        if (!r.is_object()) return std::unexpected("not a list_specs answer");
        wi = std::max(wi, width_of(one_line(text_of(r, "id"))));
    }
    std::string out = fmt::format("{}  Name\n{}  {}\n", pad("Target", wi), std::string(wi, '-'), std::string(4, '-'));
    for (const auto& r : v) out += fmt::format("{}  {}\n", pad(one_line(text_of(r, "id")), wi), one_line(text_of(r, "name")));
    return out;
}

namespace {

// Whether an album_measure answer leaves a track unmeasured: a file skipped for another
// reason than that it is no track (it could not be read, nor a sub-folder listed), or a
// track one of whose files could not be measured.
bool album_unmeasured(std::string_view answer) {
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    if (!v.is_object()) return false;
    if (const auto skipped = v.find("skipped"); skipped != v.end() && skipped->is_array())
        for (const auto& s : *skipped)
            if (s.is_object() && !is_no_track_reason(text_of(s, "reason"))) return true;
    const auto table = v.find("table");
    if (table == v.end() || !table->is_object()) return false;
    const auto rows = table->find("rows");
    if (rows == table->end() || !rows->is_array()) return false;
    for (const auto& r : *rows) {
        if (!r.is_object()) continue;
        const std::string note = text_of(r, "note");
        if (note.find(kStereoMeasurementFailed) != std::string::npos ||
            note.find(kAtmosMeasurementFailed) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

int verdict_exit_status(std::string_view command, std::string_view answer) {
    if (command == "ship_verify") {
        const auto v = nlohmann::json::parse(answer, nullptr, false);
        return v.is_object() && v.value("ok", false) ? kExitOk : kExitVerdictFail;
    }
    if (command == "ship_execute") return unwritten_delivery_text(command, answer) ? kExitCommandFailed : kExitOk;
    if (command == "album_measure") return album_unmeasured(answer) ? kExitVerdictFail : kExitOk;
    if (!has_verdict(command)) return kExitOk;
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    if (command == "check_file") return not_deliverable(v) ? kExitVerdictFail : kExitOk;
    if (!v.is_array()) return kExitOk;
    for (const auto& e : v) {
        if (!e.is_object()) continue;
        const auto a = e.find("analysis");
        if (a == e.end() || !a->is_object() || not_deliverable(*a)) return kExitVerdictFail;
    }
    return kExitOk;
}

std::optional<std::string> unwritten_delivery_text(std::string_view command, std::string_view answer) {
    if (command != "ship_execute") return std::nullopt;
    const auto v = nlohmann::json::parse(answer, nullptr, false);
    // A dry run and a delivery that shipped in spite of failed checks (as asked) answered;
    // an incomplete one did not.
    if (!v.is_object() || v.value("manifest_status", "") != "incomplete") return std::nullopt;
    const auto reason = v.find("reason");
    return fmt::format("ship_execute: the delivery was not written: {}",
                       reason != v.end() && reason->is_string() ? reason->get<std::string>() : "no reason given");
}

bool use_color(bool out_is_terminal, const char* no_color) {
    return out_is_terminal && (no_color == nullptr || *no_color == '\0');
}

}  // namespace tavik::cli
