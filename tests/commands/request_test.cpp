#include "commands/request.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

using Json = nlohmann::json;

TEST(Request, ReadsIdCommandAndArguments) {
    for (const auto dup : {DuplicateArgKeys::refuse, DuplicateArgKeys::last_wins}) {
        auto r = parse_request(R"({"id":3,"cmd":"check_file","args":{"path":"/m.wav"}})", dup);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, Json(3));
        EXPECT_EQ(r->cmd, "check_file");
        EXPECT_EQ(r->args, (Json{{"path", "/m.wav"}}));
        EXPECT_EQ(parse_request(R"({"id":"a","cmd":"list_specs"})", dup)->args, Json::object());
        r = parse_request(R"({"cmd":"list_specs","args":null})", dup);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->id.is_null());
        EXPECT_EQ(r->args, Json::object());
    }
}

// Each refused text keeps the id where it can be read, so the sender gets its one answer.
TEST(Request, RefusedRequestsKeepTheirIdWhereItCanBeRead) {
    // About 60,000 levels in a line of 120 KB: far under the size cap, far over the depth
    // that the value's copies and comparisons could walk on the stack.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    const std::string deepest_allowed = std::string(kMaxRequestDepth - 2, '[') + std::string(kMaxRequestDepth - 2, ']');
    const std::string one_too_deep = "[" + deepest_allowed + "]";
    const std::string too_deep = fmt::format("invalid request: it nests deeper than {} levels", kMaxRequestDepth);
    const struct {
        std::string text;
        Json id;
        std::string error;
    } cases[] = {
        {"", nullptr, "invalid request: an empty line"},
        {"not json", nullptr, "invalid request: not a JSON text"},
        {R"({"cmd":"x")", nullptr, "invalid request: not a JSON text"},
        {"[]", nullptr, "invalid request: not a JSON object"},
        {"\"x\"", nullptr, "invalid request: not a JSON object"},
        {R"({"id":1})", 1, "invalid request: \"cmd\" must be a string"},
        {R"({"id":4,"cmd":5})", 4, "invalid request: \"cmd\" must be a string"},
        {R"({"id":"q","cmd":"path_is_dir","args":[1]})", "q", "invalid request: \"args\" must be an object"},
        {R"({"id":2,"cmd":"path_is_dir","args":"x"})", 2, "invalid request: \"args\" must be an object"},
        {R"({"id":1,"id":2,"cmd":"list_specs"})", nullptr, "invalid request: \"id\" is given twice"},
        {R"({"id":6,"cmd":"list_specs","cmd":"path_is_dir"})", 6, "invalid request: \"cmd\" is given twice"},
        {R"({"id":7,"cmd":"list_specs","args":{},"args":{}})", 7, "invalid request: \"args\" is given twice"},
        // Not UTF-8: the id is read from the text made valid.
        {"{\"id\":9,\"cmd\":\"check_file\",\"args\":{\"path\":\"/m/\xff.wav\"}}", 9,
         "invalid request: not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 46)"},
        {"{\"id\":9,\"cmd\":\"check_file\",\"args\":{\"path\":\"/m/\xe2\x82", 9,
         "invalid request: not valid UTF-8 (incomplete utf-8 byte sequence from index 46)"},
        // Too deep, before or after the id; the id read from the text alone.
        {R"({"id":11,"cmd":"check_file","args":{"path":)" + deep + "}}", 11, too_deep},
        {R"({"cmd":"check_file","args":)" + deep + R"(,"id":{"n":[12]}})", Json{{"n", {12}}}, too_deep},
        {R"({"id":13,"cmd":"check_file","args":{"x":)" + one_too_deep + "}}", 13, too_deep},
        {"{\"id\":14,\"cmd\":\"check_file\",\"args\":{\"path\":\"\xff\"," + deep + "}}", 14,
         "invalid request: not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 44)"},
        // Values nlohmann refuses: a number out of range, a lone escaped surrogate.
        {R"({"cmd":"check_file","args":{"path":1e400},"id":15})", 15, "invalid request: not a JSON text"},
        {R"({"id":"s\"}","cmd":"check_file","args":{"path":"\ud800"}})", "s\"}", "invalid request: not a JSON text"},
        {R"({"id":1e400,"cmd":"check_file"})", nullptr, "invalid request: not a JSON text"},
        {R"({"id":16,"id":17,"cmd":"check_file","args":{"path":1e400}})", nullptr, "invalid request: not a JSON text"},
        {R"([{"id":18}, 1e400])", nullptr, "invalid request: not a JSON text"},
    };
    for (const auto dup : {DuplicateArgKeys::refuse, DuplicateArgKeys::last_wins}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            const auto r = parse_request(c.text, dup);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().id, c.id);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// Brackets inside a text are no depth, and the deepest request allowed is read whole.
TEST(Request, NestingUpToTheLimitIsRead) {
    const std::string brackets(60000, '[');
    auto r = parse_request(R"({"id":1,"cmd":"path_is_dir","args":{"path":")" + brackets + "\"}}",
                           DuplicateArgKeys::refuse);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->args["path"], brackets);
    const std::string deepest = std::string(kMaxRequestDepth - 2, '[') + std::string(kMaxRequestDepth - 2, ']');
    for (const auto dup : {DuplicateArgKeys::refuse, DuplicateArgKeys::last_wins}) {
        r = parse_request(R"({"id":2,"cmd":"x","args":{"a":1,"a":)" + deepest + "}}", dup);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, 2);
    }
}

TEST(Request, AKeyGivenTwiceInsideArgsIsTheNamedOption) {
    const std::string text = R"({"id":1,"cmd":"path_is_dir","args":{"path":"/tmp","path":"/nonexistent"}})";
    // Refused: the member stays a marker that the command's reader names.
    auto refused = parse_request(text, DuplicateArgKeys::refuse);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(is_duplicate_marker(refused->args["path"]));
    // The window's page: the last one kept, as the browser's own parser does.
    auto last = parse_request(text, DuplicateArgKeys::last_wins);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->args, (Json{{"path", "/nonexistent"}}));
    last = parse_request(R"({"id":1,"cmd":"ship_plan","args":{"args":{"path":"a","path":"b"}}})",
                         DuplicateArgKeys::last_wins);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->args, (Json{{"args", {{"path", "b"}}}}));
}

TEST(Request, ATextOverTheLimitIsRefusedUnread) {
    const std::string path(kMaxRequestBytes, 'a');
    const std::string text = R"({"id":1,"cmd":"check_file","args":{"path":")" + path + "\"}}";
    const auto r = parse_request(text, DuplicateArgKeys::refuse);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().id.is_null());
    EXPECT_EQ(r.error().text, fmt::format("invalid request: it holds {} bytes, more than the 1048576 a request may hold",
                                          text.size()));
    // Just under the limit it is read, and a long text shows only its head in a message.
    const std::string under = R"({"id":1,"cmd":")" + std::string(kMaxRequestBytes - 20, 'c') + "\"}";
    ASSERT_TRUE(parse_request(under, DuplicateArgKeys::refuse));
}

TEST(Request, AnswerValues) {
    EXPECT_EQ(answer_value_json("{\"x\":1.10}", AnswerBody::Json), "{\"x\":1.10}");
    EXPECT_EQ(answer_value_json(std::string("\x00\x7f\x80\xff", 4), AnswerBody::Bytes), "[0,127,128,255]");
    EXPECT_EQ(answer_value_json("", AnswerBody::Bytes), "[]");
}

}  // namespace
}  // namespace tavik
