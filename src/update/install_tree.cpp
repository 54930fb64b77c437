#include "update/install_tree.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersions = "versions";
constexpr std::string_view kCurrent = "current";

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

bool has_dot_dot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// The entry's name without leading "./"; empty for the archive's root.
std::string clean_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name == ".") return {};
    while (name.ends_with('/')) name.remove_suffix(1);
    return std::string(name);
}

std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{}-{:08x}", ::getpid(), rd());
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

Error read_only(const fs::path& where, std::string_view why) {
    return Error(fmt::format("this copy of TAVIK QC cannot update itself (read-only file system): it runs from {}, {}",
                             where.string(), why));
}

}  // namespace

Result<InstallLayout> locate_install(const fs::path& running_program) {
    std::error_code ec;
    const fs::path program = fs::weakly_canonical(running_program, ec);
    if (ec) return fail(read_only(running_program, "which cannot be resolved"));
    const fs::path bin = program.parent_path();
    const fs::path release = bin.parent_path();
    const fs::path versions = release.parent_path();
    const fs::path prefix = versions.parent_path();
    if (bin.filename() != "bin" || versions.filename() != kVersions || prefix.empty())
        return fail(read_only(program.parent_path(), "not from a release folder of an install folder"));
    if (!fs::is_symlink(prefix / kCurrent, ec))
        return fail(read_only(prefix, "an install folder without a `current` link"));
    if (!writable(prefix) || !writable(versions))
        return fail(read_only(prefix, "an install folder this user may not write to"));
    return InstallLayout{prefix, fs::path("bin") / program.filename()};
}

Result<InstallLayout> locate_running_install() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(read_only("an unknown place", "which this system does not tell"));
    return locate_install(self);
}

Status unpack_release(std::span<const std::uint8_t> tar_gz, const fs::path& dest) {
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return fail("unpack: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Names are checked here and then made absolute under `dest`, so the library's own
    // refusal of absolute names stays off; it still refuses to write through a link.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(in.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK)
        return fail("unpack: the update package is not a .tar.gz archive", Error(archive_text(in.get())));
    std::error_code ec;
    if (!fs::create_directory(dest, ec) || ec)
        return fail(fmt::format("unpack: create_dir {}", dest.string()), Error(ec ? ec.message() : "it exists"));

    std::uint64_t entries = 0, bytes = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail("unpack: the update package is damaged", Error(archive_text(in.get())));
        if (++entries > kMaxArchiveEntries) return failf("unpack: the update package has more than {} entries", kMaxArchiveEntries);
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = clean_name(raw_name ? raw_name : "");
        if (name.empty()) continue;
        const fs::path rel(name);
        if (rel.is_absolute() || has_dot_dot(rel))
            return failf("unpack: the update package names a path outside its folder: {}", name);
        if (archive_entry_hardlink(entry)) return failf("unpack: the update package holds a hard link: {}", name);
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            const fs::path t(target ? target : "");
            // Without "..", a link can only point at or below where it stands.
            if (t.empty() || t.is_absolute() || has_dot_dot(t))
                return failf("unpack: the update package holds a link that leaves its folder: {} -> {}", name, t.string());
        } else if (type == AE_IFREG) {
            const auto size = archive_entry_size(entry);
            bytes += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (bytes > kMaxUnpackedBytes) return failf("unpack: the update package unpacks to more than {} bytes", kMaxUnpackedBytes);
            archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        } else if (type == AE_IFDIR) {
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
        } else {
            return failf("unpack: the update package holds an entry that is neither a file, a folder nor a link: {}", name);
        }
        const std::string target = (dest / rel).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail(fmt::format("unpack: write {}", target), Error(archive_text(out.get())));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return fail(fmt::format("unpack: write {}", target), Error(archive_text(out.get())));
            }
            if (rc != ARCHIVE_EOF) return fail("unpack: the update package is damaged", Error(archive_text(in.get())));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(fmt::format("unpack: write {}", target), Error(archive_text(out.get())));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("unpack: finish", Error(archive_text(out.get())));
    return {};
}

Result<fs::path> install_release(const InstallLayout& layout, std::string_view version_folder,
                                 std::span<const std::uint8_t> package) {
    const fs::path folder_name(version_folder);
    if (version_folder.empty() || folder_name.has_parent_path() || version_folder == "." || version_folder == "..")
        return failf("install: `{}` cannot name a release folder", version_folder);
    const fs::path versions = layout.prefix / kVersions;
    const fs::path incoming = versions / fmt::format(".incoming-{}-{}", version_folder, random_suffix());
    const fs::path final_dir = versions / folder_name;
    std::error_code ec;
    auto discard = [&](const fs::path& p) {
        std::error_code ignored;
        fs::remove_all(p, ignored);
    };

    if (auto unpacked = unpack_release(package, incoming); !unpacked) {
        discard(incoming);
        return fail("install", unpacked.error());
    }
    const fs::path program = incoming / layout.program;
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
        discard(incoming);
        return failf("install: the update package holds no program {}", layout.program.string());
    }
    // A folder of this version that is not the running release is what an interrupted
    // install left behind; the release that runs is never touched.
    const fs::path current_target = fs::read_symlink(layout.prefix / kCurrent, ec);
    if (!ec && current_target.filename() == folder_name) {
        discard(incoming);
        return failf("install: version {} is already the current release", version_folder);
    }
    if (fs::exists(fs::symlink_status(final_dir, ec))) discard(final_dir);
    fs::rename(incoming, final_dir, ec);
    if (ec) {
        discard(incoming);
        return fail(fmt::format("install: rename {}", final_dir.string()), Error(ec.message()));
    }
    const fs::path new_link = layout.prefix / fmt::format(".current-{}", random_suffix());
    fs::create_symlink(fs::path(kVersions) / folder_name, new_link, ec);
    if (!ec) fs::rename(new_link, layout.prefix / kCurrent, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(new_link, ec);
        discard(final_dir);
        return fail(fmt::format("install: make {} current", final_dir.string()), Error(why));
    }
    return layout.prefix / kCurrent / layout.program;
}

}  // namespace tavik::update
