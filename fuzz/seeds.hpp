#pragma once
// The seed generator's pieces: each writes the seed inputs of some targets into
// `out`/<target>/, built by the test fixture builders.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace tavik::fuzz {

// One seed file `out`/`target`/`name`.
void write_seed(const std::filesystem::path& out, std::string_view target, std::string_view name,
                std::span<const std::byte> bytes);

void write_container_seeds(const std::filesystem::path& out);
void write_adm_seeds(const std::filesystem::path& out);
void write_text_seeds(const std::filesystem::path& out);
void write_iamf_seeds(const std::filesystem::path& out);
void write_ship_seeds(const std::filesystem::path& out);
void write_capture_seeds(const std::filesystem::path& out);

// Seeds made from the third-party sample files in `samples`, when that folder exists.
void write_sample_seeds(const std::filesystem::path& out, const std::filesystem::path& samples);

}  // namespace tavik::fuzz
