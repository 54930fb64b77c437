/*
 * Builds check rows, condenses a report into one status, removes rows by name and writes rows and
 * reports as JSON. Rows are found by comparing their text with the rows constants, so one spelled
 * differently escapes both the removals and the special cases of the overall status. Dropping bit
 * depth rows before asking for that status can change it, since only rows still in the list count.
 */
#include "qc/check_items.hpp"

#include <algorithm>

#include "qc/check_names.hpp"

namespace tavik {

std::string_view check_status_word(CheckStatus s) {
    switch (s) {
        case CheckStatus::Pass: return "Pass";
        case CheckStatus::Warn: return "Warn";
        case CheckStatus::Fail: return "Fail";
        case CheckStatus::Skip: return "Skip";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "Skip";
}

CheckItem make_check_item(std::string_view name, CheckStatus status, std::string_view expected,
                          std::string_view actual, std::string_view note) {
    return CheckItem{std::string(name), status, std::string(expected), std::string(actual), std::string(note)};
}

CheckStatus spec_report_overall(const SpecReport& report) {
    const auto& items = report.items;
    auto any = [&](auto pred) { return std::any_of(items.begin(), items.end(), pred); };
    // The order of these tests is the precedence: a report with one Warn and a skipped channel
    // count is Warn, because the skip rule comes later.
    if (any([](const CheckItem& i) { return i.status == CheckStatus::Fail; })) return CheckStatus::Fail;
    if (any([](const CheckItem& i) { return i.status == CheckStatus::Warn; })) return CheckStatus::Warn;
    if (items.empty()) return CheckStatus::Skip;
    // Without a channel count nothing was really judged.
    if (any([](const CheckItem& i) { return i.name == rows::kChannelCount && i.status == CheckStatus::Skip; }))
        return CheckStatus::Skip;
    // A file whose only passing rows are about its name and package has not passed QC.
    const bool substantive_pass = any([](const CheckItem& i) {
        return i.status == CheckStatus::Pass && i.name != rows::kDamfPackage && i.name != rows::kFileNaming;
    });
    // Only Pass and Skip rows get this far, so a single passing "Sample rate" row among skipped
    // ones gives Pass, while a lone passing "File naming" row gives Skip.
    return substantive_pass ? CheckStatus::Pass : CheckStatus::Skip;
}

void drop_bit_depth_rows(std::vector<CheckItem>& items) {
    std::erase_if(items, [](const CheckItem& i) { return i.name == rows::kBitDepth; });
}

void drop_skipped_sync_rows(std::vector<CheckItem>& items) {
    // The status is tested too, unlike in drop_bit_depth_rows, so a sync row that warned or failed
    // stays and still counts.
    std::erase_if(items, [](const CheckItem& i) {
        return i.status == CheckStatus::Skip && (i.name == rows::kDurationMatch || i.name == rows::kStereoAlignment);
    });
}

void serialize_check_status(json::Writer& w, CheckStatus s) { w.string(check_status_word(s)); }

void serialize_field_check_status(json::ObjectWriter& o, std::string_view key, CheckStatus s) {
    serialize_check_status(o.key(key), s);
}

void serialize_check_item(json::Writer& w, const CheckItem& item) {
    auto o = w.object();
    json::serialize_field_string(o, "name", item.name);
    serialize_field_check_status(o, "status", item.status);
    json::serialize_field_string(o, "expected", item.expected);
    json::serialize_field_string(o, "actual", item.actual);
    json::serialize_field_string(o, "note", item.note);
}

void serialize_spec_report(json::Writer& w, const SpecReport& report) {
    auto o = w.object();
    json::serialize_field_string(o, "spec_id", report.spec_id);
    json::serialize_field_string(o, "spec_name", report.spec_name);
    json::serialize_field_vec_record(o, "items", report.items, serialize_check_item);
}

}  // namespace tavik
