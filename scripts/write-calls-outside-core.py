#!/usr/bin/env python3
"""Every file the program writes or removes goes through core's write layer
(core/write_file.hpp), so that the tests' write seam can fail each write of each writer.

The check that holds it looks at what the compiler made, not at the text: the calls each
compiled library of src leaves to the system's libraries (its undefined symbols, by `nm`).
Outside core, none may open a file or a folder by name, write, rename, link, remove, make a
folder, change a file's size, mode or times, flush, map for writing, copy between
descriptors, write through a C++ file stream, std::filesystem or the window's toolkit, unpack
an archive to disk, start another program (which writes what it likes), reach a call the
symbols hide (by its number, or looked up by name) or write through a descriptor handed over
(a clone, an asynchronous write, another descriptor moved onto it). Whatever the spelling in
the source (a qualified or unqualified name, a macro, a header of any suffix, a template, a
path built by fmt::format), the call is there in the object. Reads that must open a file go
through core too (ReadFile), so that `open` itself is one of the calls. Inside core only the
layer's own files may make these calls (LAYER), compiled apart from the rest of core for
this (src/core/CMakeLists.txt); elsewhere each real use is named in ALLOWED.

The text is read for what no object shows: a system call by its number (the window's
objects call `syscall` for the standard library's own wait, so the symbol cannot tell),
inline assembly, and the toolkit's virtual SaveFile. Beside each call the objects show, the
text names the lines of the folder that spell it, as a hint where to look.

    write-calls-outside-core.py --nm NM SRC_DIR FOLDER=FILE[|FILE...]...
        the check over each folder's libraries or objects (core's by object), and the text's
        calls by number over SRC_DIR; exit 1 when either finds a call
    write-calls-outside-core.py --self-test --nm NM --cc CC --cxx CXX
        compiles each spelling of SPELLINGS with CC or CXX: each must be found, each read and
        each allowance must not
"""
import collections
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# ---- what may not be called outside the layer ------------------------------------------------

# The files of core that are the write layer (each compiled to an object of its own name):
# the write calls beneath the seam, WriteFile and Folder, ReadFile's opens, the child
# processes (their pipes, /dev/null and the program started), and the removal of a partial
# file when a signal ends the process.
LAYER = {"write_calls", "write_file", "io", "process", "interrupt_cleanup"}
# Their headers, and the seam the tests reach the layer by.
LAYER_TEXT = LAYER | {"write_seam", "read_seam"}

# Each kind of call: the C symbols that make it (glibc's 64-bit and fortified names too), and
# the C++ calls that make it, by their demangled names.
FS = r"std::(?:__\w+::)*filesystem::(?:__cxx11::)?"
CALLS = [
    ("a file or folder opened",
     "open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 creat creat64 open_by_handle_at "
     "fopen fopen64 freopen freopen64 fdopen tmpfile tmpfile64 mkstemp mkstemp64 mkostemp mkostemp64 mkstemps "
     "mkostemps mkdtemp", []),
    ("a write", "write pwrite pwrite64 writev pwritev pwritev64 pwritev2 pwritev64v2", []),
    ("a copy between descriptors", "copy_file_range sendfile sendfile64 splice tee vmsplice", []),
    ("a map of a file", "mmap mmap64", []),
    ("a rename", "rename renameat renameat2", []),
    ("a link made", "link linkat symlink symlinkat", []),
    ("a removal", "unlink unlinkat remove rmdir", []),
    ("a folder or node made", "mkdir mkdirat mkfifo mkfifoat mknod mknodat", []),
    ("a change of size", "truncate truncate64 ftruncate ftruncate64 fallocate fallocate64 posix_fallocate "
                         "posix_fallocate64", []),
    ("a flush", "fsync fdatasync sync syncfs sync_file_range", []),
    ("a change of mode, owner or times",
     "chmod fchmod fchmodat lchmod chown fchown lchown fchownat utime utimes futimes lutimes futimens utimensat "
     "futimesat setxattr lsetxattr fsetxattr removexattr lremovexattr fremovexattr", []),
    ("a C++ file stream", "",
     [r"std::(?:__\w+::)*basic_(?:i|o)?fstream<", r"std::(?:__\w+::)*basic_filebuf<.*>::open\("]),
    ("a std::filesystem call that writes", "",
     [FS + r"(?:copy|copy_file|copy_symlink|create_directory|create_directories|create_directory_symlink|"
           r"create_hard_link|create_symlink|permissions|remove|remove_all|rename|resize_file)\(",
      FS + r"last_write_time\([^)]*,\s*std::chrono::time_point"]),
    ("a file opened through fmt", "",
     [r"^fmt::(?:\w+::)*(?:file::file|file::open|buffered_file::buffered_file|output_file|ostream::ostream)\b"]),
    # An archive library's disk writer makes folders, files and links by itself.
    ("an archive unpacked or written to disk",
     "archive_write_disk_new archive_read_extract archive_read_extract2 archive_write_open_filename "
     "archive_write_open_filename_w archive_write_open_file archive_write_open_fd", []),
    ("a file written through the window's toolkit",
     "gdk_pixbuf_save gdk_pixbuf_savev gdk_pixbuf_save_utf8 gdk_pixbuf_savev_utf8 "
     "g_file_set_contents g_file_set_contents_full g_mkdir g_mkdir_with_parents g_rename g_unlink g_remove g_rmdir "
     "g_creat g_open g_fopen g_freopen g_mkstemp g_mkstemp_full g_mkdtemp g_mkdtemp_full g_file_open_tmp "
     "g_file_replace_contents g_file_replace_contents_async g_file_replace_contents_bytes_async g_file_replace "
     "g_file_replace_readwrite g_file_create g_file_create_readwrite g_file_append_to g_file_open_readwrite "
     "g_file_copy g_file_copy_async g_file_move g_file_delete g_file_trash g_file_make_directory "
     "g_file_make_directory_with_parents g_file_make_symbolic_link g_file_set_attribute g_file_set_attributes_from_info",
     [r"^wx(?:CopyFile|RenameFile|RemoveFile|Mkdir|Rmdir|Touch)\(", r"^wxFile::(?:wxFile|Create|Open)\(",
      r"^wxFFile::(?:wxFFile|Open)\(", r"^wx(?:File|FFile|Temp|TempFile)OutputStream::", r"^wxTempFile::",
      r"^wx(?:TextFile|TextBuffer)::Write\(", r"^wxFileConfig::(?:wxFileConfig|Flush|Save)\(",
      r"^wx(?:Image|Bitmap)::SaveFile\(", r"^wxFileName::(?:Mkdir|Rmdir|Touch|SetTimes|SetPermissions)\(",
      r"^wxConfigBase::(?:Get|Create|Set)\("]),
    # Another program writes what it likes, and no seam of ours reaches it.
    ("another program started",
     "system popen posix_spawn posix_spawnp fork vfork _Fork clone clone3 execl execlp execle execv execvp execvpe "
     "execve execveat fexecve g_spawn_async g_spawn_async_with_fds g_spawn_async_with_pipes "
     "g_spawn_async_with_pipes_and_fds g_spawn_sync g_spawn_command_line_async g_spawn_command_line_sync "
     "g_subprocess_new g_subprocess_newv g_subprocess_launcher_spawn g_subprocess_launcher_spawnv g_app_info_launch "
     "g_app_info_launch_uris g_app_info_launch_uris_async g_app_info_launch_default_for_uri "
     "g_app_info_launch_default_for_uri_async gtk_show_uri gtk_show_uri_on_window",
     [r"^wx(?:Execute|Shell|LaunchDefaultApplication|LaunchDefaultBrowser)\("]),
    # Calls the symbols do not name: by the system call's number, or looked up by name.
    ("a call hidden from this check", "syscall dlsym dlvsym dlopen dlmopen", []),
    # A descriptor core opened, written by other means than core's.
    ("a write through a descriptor handed over", "ioctl aio_write aio_write64 lio_listio lio_listio64 dup2 dup3", []),
    # The calls beneath the layer's seam, which only the layer calls.
    ("a call beneath the write layer", "", [r"^tavik::sys::"]),
]
C_SYMBOLS = {name: what for what, names, _ in CALLS for name in names.split()}
CXX_CALLS = [(re.compile(p), what) for what, _, patterns in CALLS for p in patterns]

# Where a folder outside core makes one of these calls all the same, and why: each
# (folder, call) named, nothing wider. A C++ call is named as nm gives it, up to its
# arguments.
ALLOWED = {
    # The window asks whether a GPU render node can be opened; the node is a device, opened
    # and closed again without a byte written.
    ("app", "open"): "the window's look at a GPU render node",
    ("app", "open64"): "the window's look at a GPU render node",
    # A folder or a link the user asked to see opens in the program the desktop has for it.
    ("app", "g_app_info_launch_default_for_uri"): "the window's opener of a folder or a link",
    # The standard library's own wait on a futex, inlined into the window's objects; a call by
    # number of the window's own is still found in its text.
    ("app", "syscall"): "the standard library's wait in the window",
    # The updater replaces itself by the release it installed, every descriptor marked
    # close-on-exec first (close_range, by its number).
    ("update", "execv"): "the updater's start of the new release",
    ("update", "syscall"): "the updater's close-on-exec of every descriptor before it starts the new release",
}


def call_name(symbol):
    """The call of a symbol as ALLOWED names it: a C++ one up to its arguments."""
    depth = 0
    for i, ch in enumerate(symbol):
        depth += ch == "<"
        depth -= ch == ">"
        if ch == "(" and depth == 0:
            return symbol[:i]
    return symbol


def what_call(symbol):
    if symbol in C_SYMBOLS:
        return C_SYMBOLS[symbol]
    for pattern, what in CXX_CALLS:
        if pattern.search(symbol):
            return what
    return None


# ---- the compiled check -----------------------------------------------------------------------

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
                    if what and (folder, call_name(symbol)) not in ALLOWED:
                        where = f"{os.path.basename(path)}({member})" if path.endswith(".a") else os.path.basename(path)
                        found.append((folder, where, symbol, what))
    return found


# ---- the text ---------------------------------------------------------------------------------

SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c", ".cxx", ".hh", ".hxx", ".inl", ".ipp", ".tpp", ".tcc")
# The system calls that write, by the names of their numbers.
WRITING_NUMBERS = ("open|openat|openat2|creat|p?writev?|pwrite64|pwritev2|rename|renameat2?|link|linkat|symlink|"
                   "symlinkat|unlink|unlinkat|rmdir|mkdir|mkdirat|mknod|mknodat|truncate|ftruncate|fsync|fdatasync|"
                   "copy_file_range|sendfile|splice|tee|fallocate|chmod|fchmod|fchmodat|execve|execveat|fork|vfork|"
                   "clone|clone3|io_uring_setup|io_uring_enter|ioctl|dup2|dup3")
# What only the text shows: a system call made by its number, named after one that writes or
# given as a number or an expression (the numbers of waits and of close_range pass), inline
# assembly, and a picture saved by the window's toolkit, whose SaveFile is virtual and so
# named by no object.
TEXT_CALLS = [
    (re.compile(r"\bsyscall\s*\(\s*(?:(?:SYS|__NR)_(?:" + WRITING_NUMBERS + r")\b|(?!(?:SYS|__NR)_\w))"),
     "a system call by its number"),
    (re.compile(r"\b(?:asm|__asm|__asm__)\b\s*(?:volatile\b|__volatile__\b|goto\b|inline\b|\s)*\("), "inline assembly"),
    (re.compile(r"\bSaveFile\s*\("), "a file written through the window's toolkit"),
]


def code_of(path):
    """The file's code: comments, strings and preprocessor lines blanked, lines kept."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    def blank(m):
        s = m.group(0)
        if s[0] in "\"'":
            return s[0] + re.sub(r"[^\n]", " ", s[1:-1]) + s[-1]
        return re.sub(r"[^\n]", " ", s)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', blank, text, flags=re.S)
    return "\n".join("" if line.lstrip().startswith("#") else line for line in text.split("\n"))


def source_files(src_dir, folder=None):
    """(path relative to src_dir, code) of each source file, of one folder or of all."""
    for top in sorted(os.listdir(src_dir)) if folder is None else [folder]:
        root_dir = os.path.join(src_dir, top)
        if not os.path.isdir(root_dir):
            continue
        for root, _, files in sorted(os.walk(root_dir)):
            for name in sorted(files):
                if name.endswith(SUFFIXES) and not (top == "core" and name.split(".")[0] in LAYER_TEXT):
                    path = os.path.join(root, name)
                    yield os.path.relpath(path, src_dir), code_of(path)


def find_text(src_dir):
    """[(file, line, what, text)] for each call only the text shows."""
    found = []
    for rel, code in source_files(src_dir):
        for pattern, what in TEXT_CALLS:
            for m in pattern.finditer(code):
                line = code.count("\n", 0, m.start()) + 1
                found.append((rel, line, what, code.split("\n")[line - 1].strip()[:120]))
    return found


def spelled(symbol):
    """The word a call is written with: `open` of `__open64_2`, `ofstream` of a
    `std::basic_ofstream<...>::basic_ofstream(...)`, `wxCopyFile` of `wxCopyFile(...)`."""
    name, before = call_name(symbol), None
    while name != before:  # template arguments, the innermost first
        name, before = re.sub(r"<[^<>]*>", "", name), name
    word = name.split("::")[-1]
    if word.startswith("basic_"):
        word = word[len("basic_"):]
    return re.sub(r"(?:64)?(?:_2)?$", "", word.lstrip("_")) or word


def hints(src_dir, folder, symbol, most=3):
    """The first lines of the folder that spell the call: "src/ship/x.cpp:12"."""
    pattern = re.compile(r"\b" + re.escape(spelled(symbol)) + r"\b")
    out = []
    for rel, code in source_files(src_dir, folder):
        for number, line in enumerate(code.split("\n"), 1):
            if pattern.search(line):
                out.append(f"src/{rel}:{number}")
                if len(out) == most:
                    return out
    return out


# ---- the self-test ----------------------------------------------------------------------------

# The headers each spelling's source starts with, by the letters of its kind: C calls (c),
# C++ streams (s), std::filesystem (f), fmt (m), the standard output (o), a spawn (p),
# wxWidgets (w), GIO (g). wxWidgets and GIO are compiled with their own flags.
HEADERS = {
    "c": "#include <fcntl.h>\n#include <stdio.h>\n#include <sys/mman.h>\n#include <sys/sendfile.h>\n"
         "#include <sys/stat.h>\n#include <unistd.h>\n#include <cstdio>\n"
         "namespace tavik { struct WriteFile { int fd() const; }; }\n",
    "s": "#include <fstream>\n",
    "f": "#include <filesystem>\nnamespace fs = std::filesystem;\n",
    "m": "#include <string>\n#include <fmt/format.h>\n",
    "o": "#include <iostream>\n#include <string>\n",
    "p": "#include <spawn.h>\n",
    "w": "#include <wx/wx.h>\n#include <wx/file.h>\n#include <wx/ffile.h>\n#include <wx/wfstream.h>\n"
         "#include <wx/textfile.h>\n#include <wx/fileconf.h>\n#include <wx/image.h>\n#include <wx/filefn.h>\n",
    "g": "#include <gio/gio.h>\n",
}
TOOLKIT_FLAGS = {"w": ["wx-config", "--cxxflags"], "g": ["pkg-config", "--cflags", "gio-2.0"]}
# Each spelling of a write (or of a read or an allowance, which must not be found): the
# headers it needs, its source, and whether the check (its objects, or its text for what only
# the text shows) must find it. The folder ("ship") is where its object lies; an object of
# core's (`core/...`) is named after its source. One ending in ".c" is C.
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
    # Other programs started, which write what they like: a shell, a spawn, a fork and an exec.
    "ship/system": ("m", '#include <cstdlib>\nint f(const std::string& d) { return std::system(fmt::format("cat > \'{}.txt\' <<EOF\\nx\\nEOF", d).c_str()); }', True),
    "ship/popen": ("c", 'int f() { FILE* p = ::popen("cp a b", "r"); return p ? ::pclose(p) : -1; }', True),
    "ship/posix_spawnp": ("p", 'int f(char* const* argv, char* const* env) { pid_t pid; return posix_spawnp(&pid, "cp", nullptr, nullptr, argv, env); }', True),
    "ship/posix_spawn": ("p", 'int f(char* const* argv, char* const* env) { pid_t pid; return posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, env); }', True),
    "ship/fork_execlp": ("c", 'int f(const char* a) { if (::fork() == 0) ::execlp("cp", "cp", a, "b", (char*)nullptr); return 0; }', True),
    "ship/vfork_execve": ("c", 'int f(const char* p, char* const* argv, char* const* env) { if (::vfork() == 0) ::execve(p, argv, env); return 0; }', True),
    # Callees hidden from the symbols: a system call by its number, one looked up by name, one
    # made by inline assembly (which only the text shows).
    "ship/syscall_number": ("c", '#include <sys/syscall.h>\nlong f(const char* p) { return ::syscall(257, -100, p, 0101, 0644); }', True),
    "ship/syscall_name": ("c", '#include <sys/syscall.h>\nlong f(const char* p) { return ::syscall(SYS_openat, AT_FDCWD, p, O_WRONLY | O_CREAT, 0644); }', True),
    "ship/dlsym": ("c", '#include <dlfcn.h>\nusing Open = int (*)(const char*, int, ...);\n'
                        'int f(const char* p) { auto o = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "open")); return o(p, 0101, 0644); }', True),
    "ship/asm": ("", 'long f(long nr, const char* p) { long r; asm volatile("syscall" : "=a"(r) : "a"(nr), "D"(p) : "rcx", "r11", "memory"); return r; }', True),
    # Writes through a descriptor handed over: a clone of a file, an asynchronous write, the
    # standard output moved onto a file.
    "ship/ficlone": ("c", '#include <linux/fs.h>\n#include <sys/ioctl.h>\nint f(int in, const tavik::WriteFile& out) { return ::ioctl(out.fd(), FICLONE, in); }', True),
    "ship/aio_write": ("", '#include <aio.h>\nint f(struct aiocb* cb) { return aio_write(cb); }', True),
    "ship/dup2_printf": ("c", 'int f(const tavik::WriteFile& out) { ::dup2(out.fd(), 1); return printf("x"); }', True),
    # The window's toolkit: each of wxWidgets' and GIO's ways to write a file.
    "app/wxCopyFile": ("w", 'bool f(const wxString& a, const wxString& b) { return wxCopyFile(a, b); }', True),
    "app/wxRenameFile": ("w", 'bool f(const wxString& a, const wxString& b) { return wxRenameFile(a, b); }', True),
    "app/wxRemoveFile": ("w", 'bool f(const wxString& a) { return wxRemoveFile(a); }', True),
    "app/wxFile": ("w", 'bool f(const wxString& p) { wxFile out(p, wxFile::write); return out.Write("x", 1) == 1; }', True),
    "app/wxFFile": ("w", 'bool f(const wxString& p) { wxFFile out(p, "w"); return out.Write("x"); }', True),
    "app/wxFileOutputStream": ("w", 'bool f(const wxString& p) { wxFileOutputStream out(p); return out.IsOk(); }', True),
    "app/wxTextFile": ("w", 'bool f(const wxString& p) { wxTextFile t(p); t.AddLine("x"); return t.Write(); }', True),
    "app/wxFileConfig": ("w", 'bool f(const wxString& p) { wxFileConfig c("a", "b", p); c.Write("k", 1L); return c.Flush(); }', True),
    "app/wxImage_SaveFile": ("w", 'bool f(const wxImage& i, const wxString& p) { return i.SaveFile(p, wxBITMAP_TYPE_PNG); }', True),
    "app/g_file_replace_contents": ("g", 'gboolean f(GFile* g) { return g_file_replace_contents(g, "x", 1, nullptr, FALSE, '
                                         'G_FILE_CREATE_NONE, nullptr, nullptr, nullptr); }', True),
    "app/g_file_copy": ("g", 'gboolean f(GFile* a, GFile* b) { return g_file_copy(a, b, G_FILE_COPY_NONE, nullptr, nullptr, nullptr, nullptr); }', True),
    # The allowances, each passing in its own folder: the window's opener of a folder or a
    # link and its look at a GPU node, the standard library's wait in the window, the
    # updater's start of the new release (its descriptors marked close-on-exec by number
    # first), and core's process layer.
    "app/opener": ("g", 'gboolean f(const char* u) { return g_app_info_launch_default_for_uri(u, nullptr, nullptr); }', False),
    "app/gpu_node": ("c", 'bool f() { int fd = ::open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC); return fd >= 0 && ::close(fd) == 0; }', False),
    "app/wait": ("", '#include <atomic>\nvoid f(std::atomic<int>& a) { a.wait(0); }', False),
    "update/exec_release": ("c", '#include <sys/syscall.h>\nint f(const char* p, char* const* argv) { ::syscall(SYS_close_range, 3u, ~0u, 4); return ::execv(p, argv); }', False),
    "core/process": ("c", '#include <spawn.h>\nint f(const char* p, char* const* argv, char* const* env, int out) {'
                          ' if (::fork() == 0) { ::dup2(out, 1); ::execve(p, argv, env); } return 0; }', False),
    # The same calls where no allowance is named: the updater's exec in the window, the
    # window's opener in the updater.
    "app/execv": ("c", 'int f(const char* p, char* const* argv) { return ::execv(p, argv); }', True),
    "update/opener": ("g", 'gboolean f(const char* u) { return g_app_info_launch_default_for_uri(u, nullptr, nullptr); }', True),
}
INCLUDED = "#include <unistd.h>\nint put(int fd) { return (int)::write(fd, \"x\", 1); }\n"


def toolkit_flags(kinds):
    """The compiler flags of the toolkits a spelling includes; None when one is not installed."""
    flags = []
    for kind in set(kinds) & set(TOOLKIT_FLAGS):
        tool = TOOLKIT_FLAGS[kind]
        if not shutil.which(tool[0]):
            return None
        out = subprocess.run(tool, capture_output=True, text=True)
        if out.returncode != 0:
            return None
        flags += shlex.split(out.stdout)
    return flags


def compile_spelling(tool, d, name, kinds, source, level, flags, pch=None):
    folder, stem = name.split("/")
    is_c = stem.endswith(".c")
    src = os.path.join(d, folder, stem if is_c else stem + ".cpp")
    obj = os.path.join(d, folder, f"{stem.split('.')[0]}.cpp{level}.o")
    # With a precompiled header the headers come in by -include, the same text ahead of the
    # spelling's own.
    with open(src, "w") as f:
        f.write(("" if pch else "".join(HEADERS[k] for k in kinds)) + source + "\n")
    lang = ["-x", "c"] if is_c else ["-x", "c++", "-std=c++2b"]
    included = ["-include", pch] if pch else []
    out = subprocess.run([tool] + lang + flags + ["-O" + level, "-w"] + included + ["-c", src, "-o", obj, "-I", d],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"self-test: {name} did not compile:\n{out.stderr[:2000]}")
    return obj


def precompiled_suffix(tool):
    """GCC reads a header's precompiled form from NAME.gch, clang from NAME.pch."""
    version = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
    return ".pch" if "clang" in version else ".gch"


def precompile_headers(tool, suffix, p, kinds, level, flags):
    """The headers of `kinds` precompiled for `level`, where several C++ spellings include them:
    the toolkit's headers cost seconds each time they are read. The path to -include, or None
    when the compiler would not make it (the spellings then include the headers themselves)."""
    folder = os.path.join(p, f"{kinds}-O{level}")
    os.makedirs(folder, exist_ok=True)
    header = os.path.join(folder, "headers.h")
    with open(header, "w") as f:
        f.write("".join(HEADERS[k] for k in kinds))
    out = subprocess.run([tool, "-x", "c++-header", "-std=c++2b"] + flags + ["-O" + level, "-w", header,
                          "-o", header + suffix], capture_output=True, text=True)
    return header if out.returncode == 0 else None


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
        planned = []
        flags_of = {}  # by kinds: the toolkits' flags, asked of their tools once
        for name, (kinds, source, want) in SPELLINGS.items():
            if kinds not in flags_of:
                flags_of[kinds] = toolkit_flags(kinds)
            flags = flags_of[kinds]
            if flags is None:
                print(f"self-test: {name} not compiled: its toolkit's headers are not installed (nor is the window built)")
                continue
            for level in ("0", "2") if set(kinds) & set("sfm") else ("2",):
                planned.append((name, kinds, source, want, level, flags))
        # Each set of headers that several C++ spellings share is precompiled once.
        uses = collections.Counter((kinds, level) for name, kinds, _, _, level, _ in planned
                                   if kinds and not name.endswith(".c"))
        suffix = precompiled_suffix(cxx)
        with tempfile.TemporaryDirectory() as p, concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            pch_jobs = {(kinds, level): pool.submit(precompile_headers, cxx, suffix, p, kinds, level, flags_of[kinds])
                        for (kinds, level), n in uses.items() if n > 1}
            pchs = {key: job.result() for key, job in pch_jobs.items()}
            # A spelling's levels are compiled one after the other, in one job: each writes the
            # spelling's one source file, which a level compiled meanwhile would be reading.
            def compile_levels(steps):
                return [compile_spelling(*step) for step in steps]
            by_name = collections.defaultdict(list)
            for name, kinds, source, want, level, flags in planned:
                tool = cc if name.endswith(".c") else cxx
                pch = None if name.endswith(".c") else pchs.get((kinds, level))
                by_name[name].append((want, level, (tool, d, name, kinds, source, level, flags, pch)))
            jobs = [(name, steps, pool.submit(compile_levels, [step for _, _, step in steps]))
                    for name, steps in by_name.items()]
            objects = [(name, want, level, obj) for name, steps, job in jobs
                       for (want, level, _), obj in zip(steps, job.result())]
        # (What no object shows is found in the spelling's text.)
        text = find_text(d)
        for name, want, level, obj in objects:
            hits = [h[2] for h in find_compiled(nm, [(name.split("/")[0], [obj])])]
            hits += [h[2] for h in text if h[0].split(".")[0] == name.split(".")[0]]
            print(f"self-test: -O{level}: {name}: {'found ' + ', '.join(hits) if hits else 'not found'}")
            if bool(hits) != want:
                bad.append(f"-O{level}: {name}: {'missed' if want else 'wrongly found ' + ', '.join(hits)}")
        # An archive of two objects: the one that writes is named.
        archive = os.path.join(d, "libtavik_ship.a")
        objs = [o for n, _, l, o in objects if l == "2" and n in ("ship/ofstream", "readers/reads")]
        subprocess.run(["ar", "qc", archive] + objs, check=True)
        hits = find_compiled(nm, [("ship", [archive])])
        if [h[1] for h in hits if "ofstream" in h[1]] == [] or any("reads" in h[1] for h in hits):
            bad.append(f"the archive's writing member not named alone: {hits}")
        # A find's hint names the line that spells it.
        got = hints(d, "ship", "std::basic_ofstream<char, std::char_traits<char> >::basic_ofstream(char const*)")
        with open(os.path.join(d, "ship", "ofstream.cpp")) as f:
            line = next(i for i, text in enumerate(f, 1) if "std::ofstream" in text)
        if got != [f"src/ship/ofstream.cpp:{line}"]:
            bad.append(f"the hint of ship/ofstream names {got}")
    bad += text_self_test()
    for line in bad:
        print(f"self-test: {line}")
    return 1 if bad else 0


def text_self_test():
    """What only the text shows is found in it, and not in comments, strings or other names."""
    cases = {
        "update/sys.ipp": ("syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 0);\n", True),
        "ship/number.cpp": ("long r = ::syscall(\n    257, AT_FDCWD, p, 0101);\n", True),
        "ship/variable.cpp": ("long r = syscall(nr, p);\n", True),
        "encode/asm.c": ('__asm__ __volatile__ ("syscall" : "=a"(r) : "a"(n));\n', True),
        "readers/waits.cpp": ("syscall(SYS_futex, &w, FUTEX_WAIT, 0, nullptr);\n::syscall(SYS_close_range, 3u, ~0u, 0);\n"
                              "// syscall(SYS_openat, ...) and asm(\"syscall\") would be wrong here\n"
                              'const char* t = "syscall(2) and asm(";\nint asmx(int); int y = asmx(1);\n', False),
        "core/write_calls.cpp": ("::syscall(SYS_openat, d, p, 0);\n", False),
    }
    with tempfile.TemporaryDirectory() as d:
        for rel, (text, _) in cases.items():
            os.makedirs(os.path.join(d, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(d, rel), "w") as f:
                f.write(text)
        hits = {h[0] for h in find_text(d)}
    return [f"text: {rel}: {'missed' if want else 'wrongly found'}" for rel, (_, want) in cases.items()
            if (rel in hits) != want]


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
    if not args or "nm" not in opts:
        print(__doc__)
        return 2
    src_dir, pairs = args[0], args[1:]
    folders = []
    for pair in pairs:
        folder, _, files = pair.partition("=")
        # A clang build lists a library's precompiled header among its objects; it holds no
        # code of ours.
        folders.append((folder, [f for f in files.split("|") if f and not f.endswith((".pch", ".gch"))]))
    compiled = find_compiled(opts["nm"], folders)
    for folder, obj, symbol, what in compiled:
        seen = hints(src_dir, folder, symbol)
        print(f"src/{folder}: {obj} calls {symbol} ({what}) outside core's write layer"
              + (f"; spelled at {', '.join(seen)}" if seen else ""))
    text = find_text(src_dir)
    for rel, line, what, code in text:
        print(f"src/{rel}:{line}: {what} outside core's write layer: {code}")
    if compiled or text:
        print("write through WriteFile and Folder (core/write_file.hpp), read through ReadFile (core/io.hpp) and "
              "start programs through core's process layer (core/process.hpp), so that the write-fault sweep "
              "can fail every write and removal")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
