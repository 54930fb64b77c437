#include "app/bridge_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::app {
namespace TAVIK_UNITY_ID {

TEST(BridgeText, StringLiteralsAreValidUtf8AndInert) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"bad \xff\xfe end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"</script><!--", R"("\u003c/script>\u003c!--")"},
        {"é 漢 🎧", "\"é 漢 🎧\""},
    };
    for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out);
}

TEST(BridgeText, AnswersAndEventsCarryJsonTexts) {
    EXPECT_EQ(settle_script(7, true, R"({"a":[1,2]})"),
              R"(window.__tavik&&window.__tavik.settle(7,true,"{\"a\":[1,2]}");)");
    EXPECT_EQ(settle_script("q-1", false, "\"failed to read /x\xff\""),
              "window.__tavik&&window.__tavik.settle(\"q-1\",false,\"\\\"failed to read /x\xEF\xBF\xBD\\\"\");");
    EXPECT_EQ(emit_script("menu", "\"open-file\""), R"(window.__tavik&&window.__tavik.emit("menu","\"open-file\"");)");
    // A text answer is a JSON string of the valid form: a broken name still parses.
    EXPECT_EQ(json_string("a \"b\"\n/x\xff"), "\"a \\\"b\\\"\\n/x\xEF\xBF\xBD\"");
    // A refusal is its text alone, or with a kind the page words it by, an object of both.
    EXPECT_EQ(rejection_json("run QC first", ""), R"("run QC first")");
    EXPECT_EQ(rejection_json("io error on /v/x\xff (write): No space left on device (os error 28)", "disk_full"),
              "{\"error\":\"io error on /v/x\xEF\xBF\xBD (write): No space left on device (os error 28)\",\"kind\":"
              "\"disk_full\"}");
    // One that asks the user to act on a file names it too.
    EXPECT_EQ(rejection_json("/out/A/x.wav was not written by this delivery; refusing to replace it", "not_ours",
                             "/out/A/x.wav"),
              R"({"error":"/out/A/x.wav was not written by this delivery; refusing to replace it","kind":"not_ours",)"
              R"("path":"/out/A/x.wav"})");
    // One that waits for work names the commands at work, as a list.
    const std::vector<std::string> running{"batch_dir", "ship_execute"};
    EXPECT_EQ(rejection_json("update:busy: batch_dir, ship_execute are running; install the update once they are done",
                             "busy", {}, running),
              R"({"error":"update:busy: batch_dir, ship_execute are running; install the update once they are done",)"
              R"("kind":"busy","running":["batch_dir","ship_execute"]})");
}

}  // namespace
}  // namespace tavik::app
