/*
 * Follows the menu's texts from JSON to what the toolkit is given. deserialize_menu_labels turns
 * an object or array into MenuLabels or an error text, menu_model places those labels in a fixed
 * structure of items, stock entries and separators, and toolkit_label, toolkit_accelerator and
 * mnemonic_labels rewrite texts for display. Words for stock entries come from predefined_label by
 * language code instead. Labels stay unescaped until the toolkit step, so an & must not be doubled
 * earlier.
 */
#include "app/menu.hpp"

#include <gtest/gtest.h>

#include "core/json_fields.hpp"

namespace tavik::app {
namespace TAVIK_UNITY_ID {

using nlohmann::json;

json labels_object() {
    json o = json::object();
    // Each value is made from its own key, so a label read into the wrong field shows up in a
    // comparison.
    for (auto f : kMenuLabelFields) o[std::string(f)] = "L:" + std::string(f);
    return o;
}

TEST(Menu, DefaultsAreTheEnglishTexts) {
    const auto l = default_menu_labels();
    EXPECT_EQ(l.settings, "Settings\u2026");
    EXPECT_EQ(l.open_file, "Open File\u2026");
    EXPECT_EQ(l.manual, "TAVIK QC Manual");
    EXPECT_EQ(l.home, "Go to Start");
    EXPECT_EQ(l.toggle_theme, "Toggle Light / Dark");
    EXPECT_EQ(l.report_problem, "Report a Problem\u2026");
}

TEST(Menu, ReadsTheObjectAndTheArrayForm) {
    json o = labels_object();
    o["lang"] = 7;  // other keys are skipped whatever their type
    o["Settings"] = nullptr;  // keys are compared exactly
    const auto from_object = deserialize_menu_labels(o);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->check_updates, "L:check_updates");
    EXPECT_EQ(from_object->report_problem, "L:report_problem");

    json a = json::array();
    // The array has no keys: position alone decides the field, in the order of kMenuLabelFields,
    // so reordering that list changes what an array means.
    for (auto f : kMenuLabelFields) a.push_back("L:" + std::string(f));
    const auto from_array = deserialize_menu_labels(a);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, *from_object);

    // An empty text is a value, not a missing field; toolkit_label is what puts a fallback in its
    // place.
    json empty = json::object();
    for (auto f : kMenuLabelFields) empty[std::string(f)] = "";
    const auto blank = deserialize_menu_labels(empty);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->file, "");
}

TEST(Menu, ReadingErrorsNameWhatIsWrong) {
    // Takes keys out of a complete object. With both edit and settings gone the error names
    // settings alone, so one call reports one missing field.
    auto without = [](std::initializer_list<const char*> keys) {
        json o = labels_object();
        for (auto k : keys) o.erase(k);
        return o;
    };
    auto with = [](const char* key, json v) {
        json o = labels_object();
        o[key] = std::move(v);
        return o;
    };
    // Lengths other than 15 fail with two wordings: 0 and 14 are too short for the struct, 16 has
    // an element left over.
    auto array_of = [](std::size_t n) {
        json a = json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back("x");
        return a;
    };
    // Right length, wrong type: one boolean at index 3 is enough to refuse the whole array.
    json bad_element = array_of(15);
    bad_element[3] = false;
    const struct {
        json value;
        std::string error;
    } cases[] = {
        {without({"edit", "settings"}), "missing field `settings`"},
        {without({"report_problem"}), "missing field `report_problem`"},
        {with("manual", nullptr), "invalid type: null, expected a string"},
        {with("manual", 5), "invalid type: integer `5`, expected a string"},
        {with("file", json::object()), "invalid type: map, expected a string"},
        {array_of(14), "invalid length 14, expected struct MenuLabels with 15 elements"},
        {array_of(16), "invalid length 16, expected fewer elements in array"},
        {array_of(0), "invalid length 0, expected struct MenuLabels with 15 elements"},
        {bad_element, "invalid type: boolean `false`, expected a string"},
        {json("File"), "invalid type: string \"File\", expected struct MenuLabels"},
        {json(nullptr), "invalid type: null, expected struct MenuLabels"},
        {*parse_request_json(R"({"file":"F","file":"G"})"), "duplicate field `file`"},
    };
    // The duplicate row needs parse_request_json: a json object holds one value per key, so the
    // repeat of file must be carried through parsing to be reported at all.
    for (const auto& c : cases) {
        const auto r = deserialize_menu_labels(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
}

TEST(Menu, TheStructureIsFixed) {
    const auto model = menu_model(default_menu_labels());
    ASSERT_EQ(model.size(), 5u);
    std::vector<std::string> titles, ids, accelerated;
    int items = 0, stock = 0, separators = 0;
    for (const auto& m : model) {
        titles.push_back(m.title);
        for (const auto& e : m.entries) {
            switch (e.kind) {
                case EntryKind::item:
                    ++items;
                    ids.push_back(e.id);
                    if (!e.accelerator.empty()) accelerated.push_back(e.id + "=" + e.accelerator);
                    break;
                case EntryKind::stock: ++stock; break;
                case EntryKind::separator: ++separators; break;
            }
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"open-file", "open-folder", "export-report", "settings", "home",
                                             "toggle-theme", "help-manual", "help-tutorial", "check-updates",
                                             "report-problem"}));
    // The 28 entries are 10 items, 11 stock entries and 7 separators; moving an entry from one
    // kind to another breaks two counts at once.
    EXPECT_EQ(items, 10);
    EXPECT_EQ(stock, 11);
    EXPECT_EQ(separators, 7);
    EXPECT_EQ(accelerated, (std::vector<std::string>{"open-file=CmdOrCtrl+O", "open-folder=CmdOrCtrl+Shift+O",
                                                     "export-report=CmdOrCtrl+E", "settings=CmdOrCtrl+,",
                                                     "home=CmdOrCtrl+Shift+H"}));
    // Texts go to their items unchanged.
    MenuLabels l = default_menu_labels();
    l.export_report = "Exporter & envoyer";
    // Index 3, not 2, although export-report is the third id: one entry that is no item stands
    // before it. The & is still single, as doubling it is left to the toolkit step.
    EXPECT_EQ(menu_model(l)[0].entries[3].text, "Exporter & envoyer");
    EXPECT_EQ(model[4].entries.back().stock, StockEntry::about);
}

TEST(Menu, ToolkitLabelsShowTheTextAsGiven) {
    EXPECT_EQ(toolkit_label("Save & Export", "x"), "Save && Export");
    // Each & is doubled by itself, since a single one would mark a mnemonic: two become four. The
    // fallback for an empty text is escaped the same way.
    EXPECT_EQ(toolkit_label("&&", "x"), "&&&&");
    EXPECT_EQ(toolkit_label("", "Help"), "Help");
    EXPECT_EQ(toolkit_label("", "A&B"), "A&&B");
    EXPECT_EQ(toolkit_accelerator("CmdOrCtrl+Shift+O"), "Ctrl+Shift+O");
    EXPECT_EQ(toolkit_accelerator("CmdOrCtrl+,"), "Ctrl+,");
}

// Each label of a menu gets a letter of its own for Alt; a label in a script without Latin
// letters takes its English letter in brackets, as those desktops show it.
TEST(Menu, MnemonicsAreOnePerLabelInEveryScript) {
    const std::vector<std::string> english = {"Open File…", "Open Folder…", "Export Report…", "Settings…", "Quit"};
    // Initials come first: Open File takes O, so Open Folder moves on to the initial of its second
    // word, F.
    EXPECT_EQ(mnemonic_labels(english, english),
              (std::vector<std::string>{"&Open File…", "Open &Folder…", "&Export Report…", "&Settings…", "&Quit"}));
    // O is again taken by the first label; un is passed over as a small word, which leaves the d
    // of dossier. The empty third label is replaced by its English text and gets that text's E.
    EXPECT_EQ(mnemonic_labels(std::vector<std::string>{"Ouvrir & vérifier…", "Ouvrir un dossier…", "", "Réglages…", "Quitter"},
                              english),
              (std::vector<std::string>{"&Ouvrir && vérifier…", "Ouvrir un &dossier…", "&Export Report…", "&Réglages…",
                                        "&Quitter"}));
    // A label holding Chinese, Japanese or Korean takes the bracket at its end though it
    // holds a Latin name, and the letter of an English word it does not keep.
    EXPECT_EQ(mnemonic_labels(std::vector<std::string>{"ファイルを開く…", "フォルダを開く…", "TAVIK QC マニュアル", "TAVIK QC について"},
                              std::vector<std::string>{"Open File…", "Open Folder…", "TAVIK QC Manual", "About TAVIK QC"}),
              (std::vector<std::string>{"ファイルを開く(&O)…", "フォルダを開く(&F)…", "TAVIK QC マニュアル(&M)",
                                        "TAVIK QC について(&A)"}));
    // Both labels look to the word About: the first takes A, so the second gets the next letter of
    // that word, B.
    EXPECT_EQ(mnemonic_labels(std::vector<std::string>{"關於 TAVIK QC", "TAVIK QC 정보"},
                              std::vector<std::string>{"About TAVIK QC", "About TAVIK QC"}),
              (std::vector<std::string>{"關於 TAVIK QC(&A)", "TAVIK QC 정보(&B)"}));
    // Small words give no letter; a word that starts with a letter beyond ASCII gives its next.
    EXPECT_EQ(mnemonic_labels(std::vector<std::string>{"Über TAVIK QC", "À propos de TAVIK QC", "Acerca de TAVIK QC"},
                              std::vector<std::string>{"About", "About", "About"}),
              (std::vector<std::string>{"Ü&ber TAVIK QC", "À &propos de TAVIK QC", "&Acerca de TAVIK QC"}));
    // A label whose letters are all taken keeps its text.
    EXPECT_EQ(mnemonic_labels(std::vector<std::string>{"ab", "ba", "파일"}, std::vector<std::string>{"ab", "ba", "ab"}),
              (std::vector<std::string>{"&ab", "&ba", "파일"}));
}

TEST(Menu, PredefinedEntriesFollowThePageLanguage) {
    struct Case {
        StockEntry entry;
        std::string_view lang;
        std::string_view text;
    };
    for (const Case& c : std::initializer_list<Case>{
             {StockEntry::quit, "en", "Quit"},
             {StockEntry::close_window, "de", "Fenster schlie\u00dfen"},
             {StockEntry::select_all, "fr", "Tout s\u00e9lectionner"},
             {StockEntry::undo, "es", "Deshacer"},
             {StockEntry::copy, "ja", "\u30b3\u30d4\u30fc"},
             {StockEntry::paste, "ko", "\ubd99\uc5ec\ub123\uae30"},
             // The GNOME and Windows words, not the macOS ones.
             {StockEntry::undo, "ja", "\u5143\u306b\u623b\u3059"},
             {StockEntry::redo, "ko", "\ub2e4\uc2dc \uc2e4\ud589"},
             {StockEntry::minimize, "zh-Hans", "\u6700\u5c0f\u5316"},
             {StockEntry::about, "zh-Hant", "\u95dc\u65bc TAVIK QC"},
             // An unknown or missing code keeps English; codes are matched exactly.
             {StockEntry::redo, "", "Redo"},
             {StockEntry::cut, "pt", "Cut"},
             {StockEntry::maximize, "DE", "Maximize"},
         }) {
        EXPECT_EQ(predefined_label(c.entry, c.lang), c.text) << c.lang;
    }
    // Every language has a text of its own for every entry.
    for (std::string_view lang : {"de", "fr", "es", "ja", "ko", "zh-Hant", "zh-Hans"}) {
        // Counts through the enum from 0, which works while its values run without gaps and about
        // stays last; an entry added after about would not be reached.
        for (int e = 0; e <= static_cast<int>(StockEntry::about); ++e) {
            const auto entry = static_cast<StockEntry>(e);
            EXPECT_FALSE(predefined_label(entry, lang).empty());
            // A language without a text gets the English one, so equality with English is how a
            // forgotten translation shows itself. A translation that is rightly the same word
            // would fail here too.
            EXPECT_NE(predefined_label(entry, lang), predefined_label(entry, "en")) << lang << " " << e;
        }
    }
}

TEST(Menu, AboutSpeaksThePageLanguage) {
    // Codes behave as in predefined_label: pt has no texts of its own and gets the English ones.
    EXPECT_EQ(about_texts("de").close, "Schlie\u00dfen");
    EXPECT_EQ(about_texts("zh-Hans").version, "\u7248\u672c");
    EXPECT_EQ(about_texts("pt").close, "Close");
    EXPECT_EQ(predefined_label(StockEntry::about, "de"), "\u00dcber TAVIK QC");
}

}  // namespace
}  // namespace tavik::app
