/*
 * Pins the exact text the JSON writer gives for numbers, strings, objects and free values. The
 * number tests fix where plain digits give way to an exponent and then confirm with random values
 * that nothing is lost on reading back. The writer tests compare whole documents, so separators,
 * nulls and key order count too.
 */
#include "core/json_writer.hpp"

#include "core/text.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace tavik::json {
namespace TAVIK_UNITY_ID {

TEST(JsonNumbers, DoubleForms) {
    // Plain digits hold up to 1e15 and down to 0.00001; 1e16 and 1e-6 already take an exponent.
    // Whole numbers keep `.0`, and zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {3.0, "3.0"},
        {100.0, "100.0"},
        {-12.5, "-12.5"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.2345678901234568e+20, "1.2345678901234568e+20"},
        {1.2345e-6, "1.2345e-6"},
        {2.5e-300, "2.5e-300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-23.0, "-23.0"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(format_f64(v), want) << v;
    // JSON has no form for NaN or infinity, so they become null.
    EXPECT_EQ(format_f64(std::nan("")), "null");
    EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumbers, FloatFormsAreNotWidened) {
    // Floats switch at other points than doubles: 1e13 takes an exponent, while 0.000001 does not.
    // Widened to double first, 0.1f would print as 0.10000000149011612.
    const std::pair<float, const char*> cases[] = {
        {0.1f, "0.1"},
        {0.000001f, "0.000001"},
        {1e13f, "1e+13"},
        {1e12f, "1000000000000.0"},
        {16777216.0f, "16777216.0"},
        {-0.0f, "-0.0"},
        {0.7f, "0.7"},
        {1e-7f, "1e-7"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(format_f32(v), want) << v;
    EXPECT_EQ(format_f32(std::nanf("")), "null");
}

TEST(JsonNumbers, RandomValuesReadBackExactly) {
    // Any bit pattern that is a finite number must read back to itself at its own width.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        float f;
        const auto bits32 = static_cast<std::uint32_t>(bits >> 32);
        std::memcpy(&f, &bits32, sizeof f);
        if (std::isfinite(d)) {
            const auto text = format_f64(d);
            auto back = parse_f64(text);
            ASSERT_TRUE(back) << text;
            // Comparing bytes rather than values also catches a lost sign on zero, since -0.0 ==
            // 0.0.
            EXPECT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << text;
        }
        if (std::isfinite(f)) {
            const auto text = format_f32(f);
            auto back = parse_f64(text);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(static_cast<float>(*back), f) << text;
        }
    }
}

TEST(JsonText, EscapesExactlyTheControlBytes) {
    std::string out;
    // Quotes and backslashes are escaped as well, while the slash, 0x7f and the two-byte character
    // pass through unchanged.
    append_string(out, std::string("q\"b\\t\tx\x01y\x1f/\x7f\xc3\xa9\n\r\b\f", 18));
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\tx\\u0001y\\u001f/\x7f\xc3\xa9\\n\\r\\b\\f\"");
}

TEST(JsonWriter, ObjectsArraysAndOptionals) {
    Writer w;
    {
        // No call in this block closes the object, so `o` must end with the block before take()
        // collects the finished text.
        auto o = w.object();
        serialize_field_u32(o, "a", 3);
        serialize_field_opt_f64(o, "b", std::nullopt);
        serialize_field_f32(o, "c", 3.0f);
        std::vector<float> fs{1.0f, std::numeric_limits<float>::infinity()};
        serialize_field_vec_f32(o, "d", fs);
        serialize_field_vec_string(o, "e", std::vector<std::string>{});
        serialize_field_opt_i32(o, "f", -4);
        serialize_field_position(o, "g", 0.5f, NAN, -1.0f);
        serialize_field_opt_bytes(o, "h", std::vector<std::uint8_t>{0, 255});
    }
    EXPECT_EQ(w.take(), R"({"a":3,"b":null,"c":3.0,"d":[1.0,null],"e":[],"f":-4,"g":[0.5,null,-1.0],"h":[0,255]})");
}

TEST(JsonWriter, FreeValueSortsKeys) {
    auto v = nlohmann::json::parse(R"({"b":1,"a":[2.5,true,null],"C":"x"})");
    Writer w;
    write_json_value(w, v);
    // Keys sort by byte value, which puts the capital `C` before `a`.
    EXPECT_EQ(w.take(), R"({"C":"x","a":[2.5,true,null],"b":1})");
}

}  // namespace
}  // namespace tavik::json
