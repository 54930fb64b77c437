#include "encode/encode_run.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik::encode {
namespace {

namespace fs = std::filesystem;

TEST(CaptureTempPath, RunIdStaysInsideTheFolder) {
    const fs::path dir = "/t";
    struct Case {
        const char* id;
        const char* name;
    };
    const Case cases[] = {{"enc-lx3k9-1", "tavik-encode-enc-lx3k9-1.f32"},
                          {"../../etc/x", "tavik-encode-.._.._etc_x.f32"},
                          {"a\\b\nc", "tavik-encode-a_b_c.f32"},
                          {"", "tavik-encode-.f32"}};
    for (const auto& c : cases) {
        const fs::path p = capture_temp_path(c.id, dir);
        EXPECT_EQ(p.parent_path(), dir) << c.id;
        EXPECT_EQ(p.filename(), c.name) << c.id;
    }
}

TEST(CaptureTempFiles, RemovesTheCaptureAndBothSidecarPlacesBeforeAndAfter) {
    tavik::test::TempDir t;
    const fs::path capture = t / "tavik-encode-enc-1.f32";
    const fs::path places[] = {capture, t / "tavik-encode-enc-1.f32.json", t / "tavik-encode-enc-1.json"};
    auto write_all = [&] {
        for (const auto& p : places) std::ofstream(p) << "x";
    };
    write_all();  // left by an interrupted run
    std::ofstream(t / "other.json") << "x";
    {
        CaptureTempFiles files(capture);
        for (const auto& p : places) EXPECT_FALSE(fs::exists(p)) << p;
        write_all();
    }
    for (const auto& p : places) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(t / "other.json"));
}

TEST(EncodeRunBlocking, OwnershipIsTestedBeforeAnyWork) {
    tavik::test::TempDir t;
    auto session = std::make_shared<EncodeSession>();
    EncodeRunEnv env;
    env.temp_dir = t.path();
    const std::string missing = (t / "missing.wav").string();

    auto run = std::make_shared<EncodeRun>();
    ASSERT_TRUE(begin_encode_run(*session, run));
    EXPECT_TRUE(encode_cancel(*session));
    auto cancelled = encode_run_blocking(EncodeRunGuard(session, run), "enc-1", missing, "e", "d", env);
    EXPECT_EQ(cancelled.error(), "capture cancelled");
    EXPECT_FALSE(is_capture_running(*session));  // the guard let go

    // A run that never began owns nothing; the master is not even opened.
    auto stray = std::make_shared<EncodeRun>();
    auto lost = encode_run_blocking(EncodeRunGuard(session, stray), "enc-2", missing, "e", "d", env);
    EXPECT_EQ(lost.error(), "capture ownership lost");

    auto owner = std::make_shared<EncodeRun>();
    ASSERT_TRUE(begin_encode_run(*session, owner));
    auto failed = encode_run_blocking(EncodeRunGuard(session, owner), "enc-3", missing, "e", "d", env);
    EXPECT_TRUE(failed.error().starts_with("open master " + missing + ": ")) << failed.error();
    EXPECT_TRUE(fs::is_empty(t.path()));
}

}  // namespace
}  // namespace tavik::encode
