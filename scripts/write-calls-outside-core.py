#!/usr/bin/env python3
"""Every file the program writes goes through core's write layer (core/write_file.hpp), so
that the tests' write seam can fail each write of each writer. This finds the calls that
write, rename, link, make folders, flush or unpack an archive to disk by themselves in the
folders of src other than core (the layer itself) and app (the window's shell, which writes
through its toolkit).

    write-calls-outside-core.py SRC_DIR    names each call found; exit 1 when there is one
    write-calls-outside-core.py --self-test    checks the finder on made-up files
"""
import os
import re
import sys
import tempfile

# The folders of src allowed to write by themselves.
ALLOWED = {"core", "app"}

# Each pattern, and what it does that must go through the layer instead.
CALLS = [
    (re.compile(r"::(?:p?writev?|pwrite64)\s*\("), "a write of a descriptor"),
    (re.compile(r"::(?:fsync|fdatasync|sync_file_range|ftruncate|fallocate)\s*\("), "a flush or a change of size"),
    (re.compile(r"::(?:rename|renameat2?)\s*\("), "a rename"),
    (re.compile(r"::(?:mkdir|mkdirat)\s*\("), "a folder made"),
    (re.compile(r"::(?:link|linkat|symlink|symlinkat)\s*\("), "a link made"),
    (re.compile(r"\b(?:std::)?(?:ofstream|fstream|basic_ofstream|basic_fstream)\b"), "a stream that writes"),
    (re.compile(r"\b(?:fs|filesystem)::(?:copy|copy_file|copy_symlink|rename|create_directory|create_directories|"
                r"create_symlink|create_directory_symlink|create_hard_link|resize_file)\s*\("), "a file-system call"),
    (re.compile(r"\bf(?:re)?open(?:64)?\s*\([^;]*\"[^\"]*[wa+][^\"]*\""), "a file opened for writing"),
    (re.compile(r"::(?:open|openat|creat)(?:64)?\s*\([^;]*\b(?:O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND)\b"),
     "a file opened for writing"),
    (re.compile(r"\bsys::\w+\s*\("), "a call beneath the write layer"),
    # An archive library's disk writer makes folders, files and links by itself.
    (re.compile(r"\barchive_(?:write_disk_\w+|read_extract\w*)\s*\("), "an archive unpacked to disk"),
]

# A statement that writes to a pipe (a child's report to its parent), not to a file, says so
# in a comment on its first line.
PIPE_MARK = "write-layer: a pipe"


STRING = re.compile(r'"(?:\\.|[^"\\])*"')


def strip_comments(text):
    # Comments go; strings stay (an fopen mode is one), each kept on its own line numbers.
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    out, pos = [], 0
    for m in re.finditer(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', text, re.S):
        out.append(text[pos:m.start()])
        out.append(m.group(0) if m.group(0).startswith('"') else blank(m))
        pos = m.end()
    out.append(text[pos:])
    return "".join(out)


def statements(text):
    """Each statement (up to its `;`, `{` or `}`) with the line it starts on."""
    line, start, buf = 1, 1, []
    for ch in text:
        if not buf and ch.isspace():
            if ch == "\n":
                line += 1
            continue
        if not buf:
            start = line
        buf.append(ch)
        if ch == "\n":
            line += 1
        if ch in ";{}":
            yield start, "".join(buf)
            buf = []
    if buf:
        yield start, "".join(buf)


def find(src_dir):
    found = []
    for folder in sorted(os.listdir(src_dir)):
        top = os.path.join(src_dir, folder)
        if not os.path.isdir(top) or folder in ALLOWED:
            continue
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
                raw_lines = raw.split("\n")
                # Preprocessor lines (an #include <fstream>) are no calls.
                text = "\n".join("" if l.lstrip().startswith("#") else l for l in strip_comments(raw).split("\n"))
                for line, stmt in statements(text):
                    if PIPE_MARK in raw_lines[line - 1]:
                        continue
                    # Only the code: a string's content is no call.
                    code = STRING.sub('""', stmt)
                    for pattern, what in CALLS:
                        subject = stmt if "open" in what else code
                        if pattern.search(subject):
                            found.append((os.path.relpath(path, src_dir), line, what, " ".join(stmt.split())[:120]))
                            break
    return found


def self_test():
    cases = {
        # A checksum file written through a stream whose failures nobody reads.
        "ship/sums.cpp": ('void save(const fs::path& sidecar, const std::string& text) {\n'
                          '    std::ofstream(sidecar / "SHA256SUMS") << text;\n}\n', True),
        "strip/raw.cpp": ("Status put(int fd, std::span<const std::byte> b) {\n"
                          "    return ::write(fd, b.data(), b.size()) < 0 ? fail() : Status{};\n}\n", True),
        "update/open.cpp": ('#include <fstream>\nint fd = ::open(p.c_str(),\n    O_WRONLY | O_CREAT, 0644);\n', True),
        "encode/pipe.cpp": ('#include <fstream>\n'
                            '(void)!::write(report, &e, sizeof e);  // write-layer: a pipe to the parent\n', False),
        "update/copy.cpp": ("std::error_code ec;\nfs::copy(a, b, ec);\n", True),
        "update/mk.cpp": ("if (::mkdir(p.c_str(), 0755) != 0) return;\n", True),
        "encode/f.cpp": ('FILE* f = fopen(name, "wb");\n', True),
        "report/sys.cpp": ("sys::rename(a, b);\n", True),
        # A package unpacked by the archive library's own disk writer, or its extract call.
        "update/unpack.cpp": ("std::unique_ptr<archive, Free> out(archive_write_disk_new());\n"
                              "archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM);\n", True),
        "update/extract.cpp": ("if (archive_read_extract2(in, entry, out) != ARCHIVE_OK) return;\n", True),
        # Reads, the layer's own names, comments and texts are not writes.
        "readers/read.cpp": ('#include <fstream>\nstd::ifstream in(p);\n'
                             'int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);\n'
                             'FILE* f = fopen(name, "rb");\n'
                             '// ::write(fd, buf, n) would be wrong here\n'
                             'auto s = file->write_all(bytes);\n'
                             'folder.rename(a, b, RenameMode::NoReplace);\n'
                             'w.write(x);\n'
                             'archive_read_next_header(in, &entry);\n'
                             'archive_read_data_block(in, &block, &size, &offset);\n'
                             'const char* t = "cannot rename( the file";\n', False),
        "core/layer.cpp": ("::write(fd, b, n);\n::fsync(fd);\n", False),
        "app/shell.cpp": ("std::ofstream out(p);\n", False),
    }
    with tempfile.TemporaryDirectory() as d:
        for rel, (text, _) in cases.items():
            os.makedirs(os.path.join(d, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(d, rel), "w") as f:
                f.write(text)
        hits = {h[0] for h in find(d)}
    bad = [rel for rel, (_, want) in cases.items() if (rel in hits) != want]
    for rel in bad:
        print(f"self-test: {rel}: {'missed' if cases[rel][1] else 'wrongly found'}")
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = find(argv[1])
    for rel, line, what, stmt in found:
        print(f"src/{rel}:{line}: {what} outside core's write layer: {stmt}")
    if found:
        print(f"{len(found)} write-side calls outside core's write layer: write through WriteFile and Folder "
              "(core/write_file.hpp), so that the write-fault sweep can fail them")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
