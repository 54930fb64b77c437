/*
 * Feeds uri-lists to paths_from_uri_list, and paths or a position to the payload builders,
 * comparing each result with exact paths or exact JSON text.
 */
#include "app/drop.hpp"

#include <gtest/gtest.h>

namespace tavik::app {
namespace TAVIK_UNITY_ID {

using Paths = std::vector<std::string>;

TEST(Drop, UriListsBecomeLocalPaths) {
    const struct {
        const char* list;
        Paths paths;
    } cases[] = {
        {"file:///home/u/Song.wav\r\n", {"/home/u/Song.wav"}},
        {"file:///a%20b/M%C3%A9lodie.wav\r\nfile:///c.wav", {"/a b/Mélodie.wav", "/c.wav"}},
        {"file://localhost/x.wav\n", {"/x.wav"}},
        {"FILE:///x.wav\n", {"/x.wav"}},
        {"# a comment\r\nfile:///x.wav\r\n", {"/x.wav"}},
        {"https://example.com/x.wav\nfile:///y.wav\n", {"/y.wav"}},
        {"file://otherhost/x.wav\n", {}},
        {"file:///bad%zz\nfile:///cut%2\nfile:///nul%00x\n", {}},
        {"file:///percent%25sign\n", {"/percent%sign"}},
        {"", {}},
        {"\r\n\r\n", {}},
    };
    // A bad escape costs the whole entry: %zz, a cut-off %2 and %00 leave that list without a
    // path, while %25 decodes to a plain percent sign.
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(Drop, PayloadsAreTheEventsRecords) {
    EXPECT_EQ(drop_paths_payload({"/a.wav", "/b \"c\".wav"}), R"({"paths":["/a.wav","/b \"c\".wav"]})");
    EXPECT_EQ(drop_paths_payload({"/bad\xff.wav"}), "{\"paths\":[\"/bad\xEF\xBF\xBD.wav\"]}");
    EXPECT_EQ(drop_paths_payload({}), R"({"paths":[]})");
    // The whole number 12 goes out as 12.0, in floating-point form like 30.5.
    EXPECT_EQ(drag_position_payload(12, 30.5), R"({"position":{"x":12.0,"y":30.5}})");
}

}  // namespace
}  // namespace tavik::app
