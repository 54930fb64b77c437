#include "app/bridge_text.hpp"

#include <gtest/gtest.h>

namespace tavik::app {
namespace {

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
    EXPECT_EQ(bytes_as_json(std::string("\x00\x7f\x80\xff", 4)), "[0,127,128,255]");
    EXPECT_EQ(bytes_as_json(""), "[]");
}

TEST(BridgeText, RequestsAreObjectsWithACommand) {
    auto r = parse_bridge_request(R"({"id":3,"cmd":"check_file","args":{"path":"/m.wav"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 3);
    EXPECT_EQ(r->cmd, "check_file");
    EXPECT_EQ(r->args["path"], "/m.wav");
    r = parse_bridge_request(R"({"id":"a","cmd":"list_specs"})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->args.is_object());
    r = parse_bridge_request(R"({"cmd":"list_specs","args":null})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->id.is_null());
    for (const char* bad : {"", "[]", "{\"id\":1}", "{\"cmd\":5}", "not json", "{\"cmd\":\"x\""}) {
        EXPECT_FALSE(parse_bridge_request(bad)) << bad;
    }
}

}  // namespace
}  // namespace tavik::app
