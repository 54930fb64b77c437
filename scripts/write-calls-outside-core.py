#!/usr/bin/env python3
"""Every file the program writes or removes goes through core's write layer
(core/write_file.hpp), so that the tests' write seam can fail each write of each writer.

The check that holds it looks at what the compiler made, not at the text: the calls each
compiled library of src leaves to the system's libraries (its undefined symbols, by `nm`).
Outside core, none may open a file or a folder by name, write, rename, link, remove, make a
folder, change a file's size, mode or times, flush, map for writing, copy between
descriptors, write through a C++ file stream or std::filesystem, or unpack an archive to
disk: whatever the spelling in the source (a qualified or unqualified name, a macro, a
header of any suffix, a template, a path built by fmt::format), the call is there in the
object. Reads that must open a file go through core too (ReadFile), so that `open` itself is
one of the calls. A raw system call by its number (`syscall`) is left to the text finder:
the standard library's own inline code makes one to wait on a futex. Inside core only the layer's own files may make these calls (LAYER); they
are compiled apart from the rest of core for this (src/core/CMakeLists.txt).

The text finder beside it names the file and line of a call it recognises, as a hint where
the compiled check found one, and catches what no object shows yet (a call in a template
nobody instantiates, a raw system call by number).

    write-calls-outside-core.py --nm NM SRC_DIR FOLDER=FILE[|FILE...]...
        the compiled check over each folder's libraries or objects (core's by object), then
        the text finder over SRC_DIR; exit 1 when either finds a call
    write-calls-outside-core.py SRC_DIR
        the text finder alone
    write-calls-outside-core.py --self-test --nm NM --cc CC --cxx CXX
        checks both on made-up files: each spelling compiled by CC or CXX must be found, and
        reads must not
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

# ---- the compiled check ---------------------------------------------------------------------

# The files of core that are the write layer (each compiled to an object of its own name):
# the write calls beneath the seam, WriteFile and Folder, ReadFile's opens, the child
# processes' pipes and /dev/null, and the removal of a partial file when a signal ends the
# process.
LAYER = {"write_calls", "write_file", "io", "process", "interrupt_cleanup"}
# Their headers, and the seam the tests reach the layer by.
LAYER_TEXT = LAYER | {"write_seam", "read_seam"}

# The C calls that write, remove or open by name, by their symbol (glibc's 64-bit and
# fortified names too).
C_CALLS = {
    "a file or folder opened": "open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 "
                               "creat creat64 open_by_handle_at fopen fopen64 freopen freopen64 fdopen "
                               "tmpfile tmpfile64 mkstemp mkstemp64 mkostemp mkostemp64 mkstemps "
                               "mkostemps mkdtemp popen",
    "a write": "write pwrite pwrite64 writev pwritev pwritev64 pwritev2 pwritev64v2",
    "a copy between descriptors": "copy_file_range sendfile sendfile64 splice tee vmsplice",
    "a map of a file": "mmap mmap64",
    "a rename": "rename renameat renameat2",
    "a link made": "link linkat symlink symlinkat",
    "a removal": "unlink unlinkat remove rmdir",
    "a folder or node made": "mkdir mkdirat mkfifo mkfifoat mknod mknodat",
    "a change of size": "truncate truncate64 ftruncate ftruncate64 fallocate fallocate64 posix_fallocate "
                        "posix_fallocate64",
    "a flush": "fsync fdatasync sync syncfs sync_file_range",
    "a change of mode, owner or times": "chmod fchmod fchmodat lchmod chown fchown lchown fchownat utime "
                                        "utimes futimes lutimes futimens utimensat futimesat setxattr "
                                        "lsetxattr fsetxattr removexattr lremovexattr fremovexattr",
    # An archive library's disk writer makes folders, files and links by itself.
    "an archive unpacked or written to disk": "archive_write_disk_new archive_read_extract archive_read_extract2 "
                                              "archive_write_open_filename archive_write_open_filename_w "
                                              "archive_write_open_file archive_write_open_fd",
    "a picture saved to disk": "gdk_pixbuf_save gdk_pixbuf_savev gdk_pixbuf_save_utf8 gdk_pixbuf_savev_utf8",
    "a file written through GLib": "g_file_set_contents g_file_set_contents_full g_mkdir g_mkdir_with_parents "
                                   "g_rename g_unlink g_remove g_rmdir g_creat g_open g_fopen g_freopen "
                                   "g_mkstemp g_mkstemp_full g_mkdtemp g_mkdtemp_full g_file_open_tmp",
}
C_SYMBOLS = {name: what for what, names in C_CALLS.items() for name in names.split()}

# C++ calls, by their demangled names.
FS = r"std::(?:__\w+::)*filesystem::(?:__cxx11::)?"
CXX_CALLS = [
    (re.compile(r"std::(?:__\w+::)*basic_(?:i|o)?fstream<|std::(?:__\w+::)*basic_filebuf<.*>::open\("),
     "a C++ file stream"),
    (re.compile(FS + r"(?:copy|copy_file|copy_symlink|create_directory|create_directories|create_directory_symlink|"
                r"create_hard_link|create_symlink|permissions|remove|remove_all|rename|resize_file)\("),
     "a std::filesystem call that writes"),
    (re.compile(FS + r"last_write_time\([^)]*,\s*std::chrono::time_point"), "a std::filesystem call that writes"),
    (re.compile(r"^fmt::(?:\w+::)*(?:file::file|file::open|buffered_file::buffered_file|output_file|ostream::ostream)\b"),
     "a file opened through fmt"),
    # The calls beneath the layer's seam, which only the layer calls.
    (re.compile(r"^tavik::sys::"), "a call beneath the write layer"),
]

# Where a folder outside core may make one of these calls all the same, and why: each
# (folder, symbol) named, nothing wider.
ALLOWED = {
    # The window asks whether a GPU render node can be opened; the node is a device, opened
    # and closed again without a byte written.
    ("app", "open"): "the window's look at a GPU render node",
    ("app", "open64"): "the window's look at a GPU render node",
}


def undefined_symbols(nm, path):
    """{object name: {symbol}} of an archive or an object file, demangled."""
    out = subprocess.run([nm, "-A", "-C", "-u", path], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{nm} {path}: {out.stderr.strip()}")
    found = {}
    for line in out.stdout.splitlines():
        # "lib.a:member.o:                 U symbol" or "file.o:                 U symbol"
        head, sep, symbol = line.partition(" U ")
        if not sep:
            continue
        where = head.strip().rstrip(":")
        member = where.split(":")[-1] if path.endswith(".a") else os.path.basename(path)
        found.setdefault(member, set()).add(symbol.strip().split("@")[0])
    return found


def what_call(symbol):
    if symbol in C_SYMBOLS:
        return C_SYMBOLS[symbol]
    for pattern, what in CXX_CALLS:
        if pattern.search(symbol):
            return what
    return None


def in_layer(member):
    """Whether a core object is one of the layer's ("write_file.cpp.o")."""
    return member.split(".")[0] in LAYER and not member.startswith("unity_")


def find_compiled(nm, folders):
    """folders: [(folder, [file])]. [(folder, object, symbol, what)] for each call found."""
    found = []
    for folder, files in folders:
        for path in files:
            for member, symbols in sorted(undefined_symbols(nm, path).items()):
                if folder == "core" and in_layer(member):
                    continue
                for symbol in sorted(symbols):
                    what = what_call(symbol)
                    if what and (folder, symbol) not in ALLOWED:
                        where = f"{os.path.basename(path)}({member})" if path.endswith(".a") else os.path.basename(path)
                        found.append((folder, where, symbol, what))
    return found


# ---- the text finder ------------------------------------------------------------------------

# The folder of src whose text is not searched: the window's shell, which writes through its
# toolkit. Of core, the layer's own files are not searched.
TEXT_SKIPPED = {"app"}
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c", ".cxx", ".hh", ".hxx", ".inl", ".ipp", ".tpp", ".tcc")


class CallOf:
    """A call of one of `names` by `::name` or `std::name`, or (with `bare`) by the name alone:
    never a member call (`x.write(`, `p->remove(`), a name of another scope
    (`Folder::remove(`) or a declaration (`Status write(`). The bare forms of names the
    program also gives its own functions (write, open, rename, remove, link) are left to the
    compiled check, which tells them apart."""

    BEFORE_CALL = set("(,=!?{};|&+-)")
    KEYWORDS = {"return", "co_return", "else", "do", "case"}

    def __init__(self, names, bare=True):
        self.pattern = re.compile(r"\b(?:" + names + r")\s*\(")
        self.bare = bare

    def search(self, text):
        for m in self.pattern.finditer(text):
            before = text[:m.start()].rstrip()
            if before.endswith("::"):
                word = re.search(r"(\w*)$", before[:-2])
                scope = word.group(1)
                if scope in ("", "std") or scope in self.KEYWORDS:
                    if scope == "std" and before[:-2 - len(scope)].endswith("::"):
                        continue  # a std nested in another scope
                    return True
                continue
            if not self.bare:
                continue
            if not before or before[-1] in self.BEFORE_CALL or re.search(r"\b(?:" + "|".join(self.KEYWORDS) + r")$", before):
                return True
        return False


TEXT_CALLS = [
    (CallOf(r"write|writev", bare=False), "a write of a descriptor"),
    (CallOf(r"pwrite|pwritev|pwrite64|pwritev2"), "a write of a descriptor"),
    (CallOf(r"fsync|fdatasync|sync_file_range|syncfs|ftruncate|fallocate|posix_fallocate"),
     "a flush or a change of size"),
    (CallOf(r"truncate|rename|mkdir|link|symlink|remove|open|creat", bare=False), "a call by name that writes"),
    (CallOf(r"renameat2?"), "a rename"),
    (CallOf(r"mkdirat|mkfifo|mknod"), "a folder made"),
    (CallOf(r"linkat|symlinkat"), "a link made"),
    (CallOf(r"unlink|unlinkat|rmdir"), "a removal"),
    (CallOf(r"copy_file_range|sendfile|splice|fdopen|mkstemp|mkostemp|mkdtemp|tmpfile"),
     "a file written or opened by a call of its own"),
    (CallOf(r"chmod|fchmod|fchmodat|chown|fchown|lchown|futimens|utimensat|utimes"),
     "a change of mode, owner or times"),
    (re.compile(r"\bmmap(?:64)?\s*\([^;]*\bPROT_WRITE\b"), "a file mapped for writing"),
    (re.compile(r"\b(?:std::)?(?:basic_)?(?:i|o)?(?:fstream|filebuf)\b"), "a file stream"),
    (re.compile(r"\b(?:fs|filesystem)::(?:copy|copy_file|copy_symlink|rename|create_directory|create_directories|"
                r"create_symlink|create_directory_symlink|create_hard_link|resize_file|remove|remove_all|"
                r"permissions)\s*\("), "a file-system call"),
    (CallOf(r"f(?:re)?open(?:64)?|openat(?:64)?|open64|creat64"), "a file opened by itself"),
    (re.compile(r"\bsyscall\s*\(\s*(?:SYS|__NR)_(?:open|openat|creat|p?writev?|pwrite64|rename|renameat2?|link|linkat|"
                r"symlink|symlinkat|unlink|unlinkat|rmdir|mkdir|mkdirat|truncate|ftruncate|fsync|fdatasync|"
                r"copy_file_range|sendfile|splice|fallocate|chmod|fchmod|fchmodat)\b"),
     "a write by the system call's number"),
    (re.compile(r"\bsys::\w+\s*\("), "a call beneath the write layer"),
    (re.compile(r"\barchive_(?:write_disk_\w+|read_extract\w*)\s*\("), "an archive unpacked to disk"),
]

STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def strip_comments(text):
    # Comments go; strings stay (an fopen mode is one), each kept on its own line numbers.
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    out, pos = [], 0
    for m in re.finditer(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', text, re.S):
        out.append(text[pos:m.start()])
        out.append(m.group(0) if m.group(0)[0] in "\"'" else blank(m))
        pos = m.end()
    out.append(text[pos:])
    return "".join(out)


def statements(text):
    """Each statement (up to its `;`, `{` or `}` outside strings) with the line it starts on."""
    line, start, buf = 1, 1, []
    quote = None
    escaped = False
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
        if quote:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == quote or ch == "\n":
                quote = None
            continue
        if ch in "\"'":
            quote = ch
        elif ch in ";{}":
            yield start, "".join(buf)
            buf = []
    if buf:
        yield start, "".join(buf)


def find_text(src_dir):
    found = []
    for folder in sorted(os.listdir(src_dir)):
        top = os.path.join(src_dir, folder)
        if not os.path.isdir(top) or folder in TEXT_SKIPPED:
            continue
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SUFFIXES) or (folder == "core" and name.split(".")[0] in LAYER_TEXT):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
                # Preprocessor lines (an #include <fstream>) are no calls.
                text = "\n".join("" if l.lstrip().startswith("#") else l for l in strip_comments(raw).split("\n"))
                for line, stmt in statements(text):
                    # Only the code: a string's content is no call.
                    code = STRING.sub('""', stmt)
                    for pattern, what in TEXT_CALLS:
                        if pattern.search(code):
                            found.append((os.path.relpath(path, src_dir), line, what, " ".join(stmt.split())[:120]))
                            break
    return found


# ---- the self-test --------------------------------------------------------------------------

# The headers each spelling's source starts with, by the letters of its kind: C calls (c),
# C++ streams (s), std::filesystem (f), fmt (m), the standard output (o).
HEADERS = {
    "c": "#include <fcntl.h>\n#include <stdio.h>\n#include <sys/mman.h>\n#include <sys/sendfile.h>\n"
         "#include <sys/stat.h>\n#include <unistd.h>\n#include <cstdio>\n"
         "namespace tavik { struct WriteFile { int fd() const; }; }\n",
    "s": "#include <fstream>\n",
    "f": "#include <filesystem>\nnamespace fs = std::filesystem;\n",
    "m": "#include <string>\n#include <fmt/format.h>\n",
    "o": "#include <iostream>\n#include <string>\n",
}
# Each spelling of a write (or of a read, which must not be found): the headers it needs, its
# source, and whether the compiled check must find it. The folder ("ship") is where its object
# lies; an object of core's (`core/...`) is named after its source. One ending in ".c" is C.
SPELLINGS = {
    # The checksum list written by a stream whose failures nobody reads.
    "ship/ofstream": ("sf", 'void f(const fs::path& d) { std::ofstream(d / "SHA256SUMS") << "x"; }', True),
    # A path built by fmt::format: its "{" once ended the text finder's statement.
    "ship/fopen_format": ("cm", 'int f(const std::string& d) { FILE* o = std::fopen(fmt::format("{}/SHA256SUMS", d).c_str(), "w");'
                                ' return o ? fclose(o) : -1; }', True),
    "ship/open_format": ("cm", 'int f(const std::string& d) { return ::open(fmt::format("{}/x", d).c_str(), O_WRONLY | O_CREAT, 0644); }', True),
    "ship/unqualified_open": ("c", 'int f(const char* p) { return open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644); }', True),
    "ship/unqualified_write": ("c", 'long f(int fd, const char* b) { return write(fd, b, 4); }', True),
    "ship/unqualified_rename": ("c", 'int f(const char* a, const char* b) { return rename(a, b); }', True),
    "ship/renameat2": ("c", 'int f(const char* a, const char* b) { return renameat2(AT_FDCWD, a, AT_FDCWD, b, 1); }', True),
    "ship/fdopen": ("c", 'int f(int fd) { FILE* o = fdopen(fd, "w"); return o ? fputs("x", o) : -1; }', True),
    "ship/copy_file_range": ("c", 'long f(int in, const tavik::WriteFile& out) { return copy_file_range(in, nullptr, out.fd(), nullptr, 9, 0); }', True),
    "ship/sendfile": ("c", 'long f(int in, const tavik::WriteFile& out) { return sendfile(out.fd(), in, nullptr, 9); }', True),
    "ship/mmap_write": ("c", 'void* f(int fd) { return mmap(nullptr, 9, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); }', True),
    "ship/filebuf": ("s", 'bool f(const char* p) { std::filebuf b; return b.open(p, std::ios::out) != nullptr; }', True),
    "ship/truncate": ("c", 'int f(const char* p) { return truncate(p, 0); }', True),
    "ship/ftruncate": ("c", 'int f(int fd) { return ::ftruncate(fd, 0); }', True),
    "ship/fsync": ("c", 'int f(int fd) { return ::fsync(fd) | ::fdatasync(fd); }', True),
    "ship/link": ("c", 'int f(const char* a, const char* b) { return ::link(a, b) | ::symlink(a, b); }', True),
    "ship/mkdir": ("c", 'int f(const char* p) { return ::mkdir(p, 0755); }', True),
    "ship/chmod": ("c", 'int f(int fd) { return ::fchmod(fd, 0600); }', True),
    "ship/pwrite": ("c", 'long f(int fd, const char* b) { return ::pwrite(fd, b, 4, 0); }', True),
    "ship/fs_create_directories": ("f", 'bool f(const fs::path& p) { return fs::create_directories(p); }', True),
    "ship/fs_copy_file": ("f", 'bool f(const fs::path& a, const fs::path& b) { return fs::copy_file(a, b); }', True),
    "ship/fs_rename": ("f", 'void f(const fs::path& a, const fs::path& b) { fs::rename(a, b); }', True),
    # Removals, each way.
    "strip/unlink": ("c", 'int f(const char* p) { return ::unlink(p); }', True),
    "strip/unlinkat": ("c", 'int f(int d, const char* p) { return ::unlinkat(d, p, 0); }', True),
    "strip/remove": ("c", 'int f(const char* p) { return std::remove(p); }', True),
    "strip/fs_remove": ("f", 'bool f(const fs::path& p) { std::error_code ec; return fs::remove(p, ec); }', True),
    "strip/fs_remove_all": ("f", 'long f(const fs::path& p) { std::error_code ec; return (long)fs::remove_all(p, ec); }', True),
    "strip/rmdir": ("c", 'int f(const char* p) { return ::rmdir(p); }', True),
    # A call hidden behind a macro: no text says "write" where it is made.
    "encode/macro": ("c", '#define PUT(fd, s) ::write(fd, s, sizeof s)\nlong f(int fd) { return PUT(fd, "x"); }', True),
    # The layer's own calls beneath its seam, reached by a using-declaration.
    "pipeline/sys": ("", 'namespace tavik::sys { int rename(const char*, const char*); }\n'
                         'using tavik::sys::rename;\nint f(const char* a, const char* b) { return rename(a, b); }', True),
    # A package unpacked by the archive library's own disk writer.
    "update/archive": ("", '#include <archive.h>\nstruct archive* f() { return archive_write_disk_new(); }', True),
    # A file in C, and C++ files whose call is in an included .inl or .ipp.
    "report/plain.c": ("", '#include <fcntl.h>\n#include <unistd.h>\nint f(const char* p) { int fd = creat(p, 0644); '
                           'return fd < 0 ? -1 : (int)write(fd, "x", 1); }', True),
    "report/inl": ("", '#include "put.inl"\nint g(int fd) { return put(fd); }', True),
    "report/ipp": ("", '#include "put.ipp"\nint g(int fd) { return put(fd); }', True),
    # A read that opens a file by itself rather than through core's ReadFile.
    "readers/ifstream": ("s", 'int f(const char* p) { std::ifstream in(p); return in.get(); }', True),
    "readers/fopen_read": ("c", 'int f(const char* p) { FILE* i = fopen(p, "rb"); return i ? fgetc(i) : -1; }', True),
    # A file of core that is not the layer's.
    "core/json_writer": ("c", 'int f(const char* p) { return ::open(p, O_WRONLY | O_CREAT, 0644); }', True),
    # What must not be found: reads of a descriptor core opened, looks at names, the standard
    # streams, std::filesystem's questions, and the write layer's own calls.
    "readers/reads": ("c", 'long f(int fd, char* b) { struct stat st; if (::fstat(fd, &st) || ::fstatat(fd, "x", &st, 0)) return -1;'
                           ' ::lseek(fd, 0, SEEK_SET); long n = ::read(fd, b, 4) + ::pread(fd, b, 4, 0); ::close(fd); return n; }', False),
    "readers/stdio": ("com", 'void f(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); std::fputs("x", stderr);'
                             ' std::cout << s; fmt::print(stderr, "{}", s); }', False),
    "readers/fs_questions": ("f", 'bool f(const fs::path& p) { std::error_code ec; for (auto& e : fs::directory_iterator(p, ec)) (void)e;'
                                  ' return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !fs::canonical(p, ec).empty(); }', False),
    "readers/layer_calls": ("", 'namespace tavik { int remove_path(const char*); struct Folder { int remove(const char*) const;'
                                ' int rename(const char*, const char*) const; }; }\n'
                                'int f(const tavik::Folder& d) { return d.remove("a") | d.rename("a", "b") | tavik::remove_path("c"); }', False),
    # The layer's own files may call the system.
    "core/write_file": ("c", 'int f(const char* p) { int fd = ::open(p, O_WRONLY | O_CREAT, 0644); return fd < 0 ? -1 : (int)::write(fd, "x", 1); }', False),
    "core/interrupt_cleanup": ("c", 'int f(int d, const char* p) { return ::unlinkat(d, p, 0); }', False),
}
INCLUDED = "#include <unistd.h>\nint put(int fd) { return (int)::write(fd, \"x\", 1); }\n"


def compile_spelling(tool, d, name, kinds, source, level):
    folder, stem = name.split("/")
    is_c = stem.endswith(".c")
    src = os.path.join(d, folder, stem if is_c else stem + ".cpp")
    obj = os.path.join(d, folder, f"{stem.split('.')[0]}.cpp{level}.o")
    with open(src, "w") as f:
        f.write("".join(HEADERS[k] for k in kinds) + source + "\n")
    lang = ["-x", "c"] if is_c else ["-x", "c++", "-std=c++20"]
    out = subprocess.run([tool] + lang + ["-O" + level, "-w", "-c", src, "-o", obj, "-I", d],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"self-test: {name} did not compile:\n{out.stderr[:2000]}")
    return obj


def self_test(nm, cc, cxx):
    bad = []
    with tempfile.TemporaryDirectory() as d:
        for folder in {n.split("/")[0] for n in SPELLINGS}:
            os.makedirs(os.path.join(d, folder), exist_ok=True)
        for suffix in ("inl", "ipp"):
            with open(os.path.join(d, f"put.{suffix}"), "w") as f:
                f.write(INCLUDED)
        # Each spelling as the optimised build compiles it, and a C++ library's (a stream,
        # std::filesystem, fmt) also as a build without optimisation does, where the library's
        # inline code is called rather than inlined: the calls must show in both.
        jobs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            for name, (kinds, source, want) in SPELLINGS.items():
                for level in ("0", "2") if set(kinds) & set("sfm") else ("2",):
                    tool = cc if name.endswith(".c") else cxx
                    jobs.append((name, want, level, pool.submit(compile_spelling, tool, d, name, kinds, source, level)))
            for name, want, level, job in jobs:
                obj = job.result()
                folder = name.split("/")[0]
                hits = find_compiled(nm, [(folder, [obj])])
                if bool(hits) != want:
                    bad.append(f"compiled check, -O{level}: {name}: "
                               f"{'missed' if want else 'wrongly found ' + ', '.join(h[2] for h in hits)}")
        # An archive of two objects: the one that writes is named.
        archive = os.path.join(d, "libtavik_ship.a")
        objs = [o for n, _, l, j in jobs if l == "2" and n in ("ship/ofstream", "readers/reads") for o in [j.result()]]
        subprocess.run(["ar", "qc", archive] + objs, check=True)
        hits = find_compiled(nm, [("ship", [archive])])
        if [h[1] for h in hits if "ofstream" in h[1]] == [] or any("reads" in h[1] for h in hits):
            bad.append(f"compiled check: the archive's writing member not named alone: {hits}")
    bad += text_self_test()
    for line in bad:
        print(f"self-test: {line}")
    return 1 if bad else 0


def text_self_test():
    cases = {
        "ship/sums.cpp": ('void save(const fs::path& sidecar, const std::string& text) {\n'
                          '    std::ofstream(sidecar / "SHA256SUMS") << text;\n}\n', True),
        "ship/format.cpp": ('void save(const std::string& d) {\n'
                            '    FILE* f = std::fopen(fmt::format("{}/SHA256SUMS", d).c_str(), "w");\n}\n', True),
        "ship/format_open.cpp": ('int fd = ::open(fmt::format("{}/x", d).c_str(), O_WRONLY | O_CREAT, 0644);\n', True),
        "strip/raw.cpp": ("Status put(int fd, std::span<const std::byte> b) {\n"
                          "    return ::write(fd, b.data(), b.size()) < 0 ? fail() : Status{};\n}\n", True),
        "strip/rename.cpp": ("if (std::rename(a.c_str(), b.c_str()) != 0) return;\n", True),
        "strip/unlink.cpp": ("if (x) unlink(p.c_str());\n", True),
        "update/open.cpp": ('#include <fstream>\nint fd = ::open(p.c_str(),\n    O_WRONLY | O_CREAT, 0644);\n', True),
        "update/copy.cpp": ("std::error_code ec;\nfs::copy(a, b, ec);\n", True),
        "update/remove.cpp": ("std::error_code ec;\nfs::remove_all(a, ec);\n", True),
        "update/unlink.cpp": ("::unlink(p.c_str());\n", True),
        "update/mk.cpp": ("if (::mkdir(p.c_str(), 0755) != 0) return;\n", True),
        "update/fd.cpp": ('FILE* f = fdopen(fd, "w");\n', True),
        "update/mmap.cpp": ("void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);\n", True),
        "update/buf.inl": ("std::filebuf b;\n", True),
        "update/sys.ipp": ("syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 0);\n", True),
        "encode/f.c": ('FILE* f = fopen(name, "wb");\n', True),
        "report/sys.cpp": ("sys::rename(a, b);\n", True),
        "update/unpack.cpp": ("std::unique_ptr<archive, Free> out(archive_write_disk_new());\n", True),
        # Reads, the layer's own names, declarations of members, comments and texts are not.
        # Reading opens a file too: through core's ReadFile, not by itself.
        "readers/ifstream.cpp": ('#include <fstream>\nstd::ifstream in(p);\n', True),
        "readers/open.cpp": ('int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);\n', True),
        "readers/fopen.cpp": ('FILE* f = fopen(name, "rb");\n', True),
        "readers/read.cpp": ('#include <fstream>\n'
                             '// ::write(fd, buf, n) would be wrong here\n'
                             'auto s = file->write_all(bytes);\n'
                             'folder.rename(a, b, RenameMode::NoReplace);\n'
                             '(void)folder->remove(name);\n'
                             'w.write(x);\n'
                             'OsStatus Folder::remove(std::string_view name) const;\n'
                             'Status write(std::span<const std::byte> b);\n'
                             'OsStatus remove(std::string_view name) const;\n'
                             'auto r = ship::rename(a, b);\n'
                             'if (!x.link(a, b)) return;\n'
                             'archive_read_next_header(in, &entry);\n'
                             'const char* t = "cannot rename( the file {";\n'
                             "const char c = '{';\n"
                             'void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);\n', False),
        "core/write_file.cpp": ("::write(fd, b, n);\n::fsync(fd);\n", False),
        "core/json_writer.cpp": ("::write(fd, b, n);\n", True),
        "app/shell.cpp": ("std::ofstream out(p);\n", False),
    }
    with tempfile.TemporaryDirectory() as d:
        for rel, (text, _) in cases.items():
            os.makedirs(os.path.join(d, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(d, rel), "w") as f:
                f.write(text)
        hits = {h[0] for h in find_text(d)}
    return [f"text finder: {rel}: {'missed' if want else 'wrongly found'}"
            for rel, (_, want) in cases.items() if (rel in hits) != want]


def main(argv):
    args = argv[1:]
    opts = {}
    while args and args[0] in ("--nm", "--cc", "--cxx", "--self-test"):
        if args[0] == "--self-test":
            opts["self-test"] = True
            args = args[1:]
        else:
            opts[args[0][2:]] = args[1]
            args = args[2:]
    if opts.get("self-test"):
        if not all(k in opts for k in ("nm", "cc", "cxx")):
            print(__doc__)
            return 2
        return self_test(opts["nm"], opts["cc"], opts["cxx"])
    if not args:
        print(__doc__)
        return 2
    src_dir, pairs = args[0], args[1:]
    status = 0
    if "nm" in opts:
        folders = []
        for pair in pairs:
            folder, _, files = pair.partition("=")
            # A clang build lists a library's precompiled header among its objects; it holds
            # no code of ours.
            folders.append((folder, [f for f in files.split("|") if f and not f.endswith((".pch", ".gch"))]))
        compiled = find_compiled(opts["nm"], folders)
        for folder, obj, symbol, what in compiled:
            print(f"src/{folder}: {obj} calls {symbol} ({what}) outside core's write layer")
        if compiled:
            status = 1
    text = find_text(src_dir)
    for rel, line, what, stmt in text:
        print(f"src/{rel}:{line}: {what} outside core's write layer: {stmt}")
    if text:
        status = 1
    if status:
        print("write through WriteFile and Folder (core/write_file.hpp) and read through ReadFile (core/io.hpp), "
              "so that the write-fault sweep can fail every write and removal")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
