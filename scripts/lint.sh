#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every translation unit of a
# build's compile_commands.json, in parallel, and fails on any finding. Clang's
# lock analysis (-Wthread-safety, see src/common/thread_annotations.h) runs
# along, so this is also where the Python bindings' annotations are checked.
# Usage: scripts/lint.sh [BUILD_DIR] [FILE_REGEX]   (default build/release, all files)
# CLANG_TIDY overrides the binary; JOBS the parallelism. A run that selects no
# unit (none of the database's files is in the checkout, or none matches
# FILE_REGEX) fails: it checked nothing.
#
# The units are the database's files inside the checkout (outside its build
# folder), compared by their real paths, so a checkout reached through a
# symlink, or a database written through one, lints the same units.
# Headers: findings are reported in the checkout's src/, tests/ and bench/
# (a --header-filter anchored at the checkout, under each spelling of its
# folder the database uses), so a folder named src above the checkout
# changes nothing.
#
# A translation unit (a source file, with every compile command the database
# holds for it: clang-tidy checks it under each) that passed once is not
# checked again while its key is unchanged. The key is a hash of:
#   - for each distinct compile command of the file (its folder and
#     arguments, the output file left out): the command, and the unit's text
#     as Clang's preprocessor prints it under that command with every #define
#     and #undef (-dD: the predefined and command-line macros, and those of
#     the source and every header it includes, expanded or not, since checks
#     judge definitions);
#   - every byte of every file the unit reads under any of its commands (the
#     files the preprocessor's line markers name, their names decoded from
#     Clang's escapes to the bytes of the path: the source and each header
#     it includes, system headers too), each under its path. clang-tidy reads
#     NOLINT, NOLINTNEXTLINE and NOLINTBEGIN/END from these files as they
#     are, comments the preprocessor drops included (one on a directive line,
#     the lines of an #if 0 block), so the key holds the files themselves:
#     every comment is there, and the preprocessed text needs none;
#   - the .clang-tidy files that apply (their paths and text), clang-tidy's
#     arguments (the header filter among them), and the --version of
#     clang-tidy and of the preprocessor.
# The checkout's folder, as each spelling the database uses and as the line
# markers escape it, is left out of everything the key holds (replaced by a
# token no path can hold), so another clone of the same tree, wherever it
# lives, reuses the verdicts.
# The files read are those the markers enter: the main file (the first
# marker) and each one whose marker has the flag 1; a name that only a
# #line directive gives is no file clang-tidy reads.
# Nothing is stored, and the unit is checked, when the script cannot account
# for what clang-tidy read: a preprocessing fails; a marker's name does not
# decode; the unit's own source is not the first file its markers name (so
# flags such as -P or -fuse-line-directives, under which no marker is
# printed, store nothing); a file that a marker enters cannot be opened; or
# the preprocessor's -v log shows no include search list.
# A pass is stored only under the key of the text clang-tidy checked: the
# files the unit reads, the folders where a header could appear ahead of
# one it read (each include search folder and the folder of each file read,
# under every subfolder a read header's path has below one of them; the
# nearest existing folder where that one is missing), the .clang-tidy files
# that may apply, and compile_commands.json (this one before it is read) are
# stamped (mtime_ns, ctime_ns, size, device, inode) after the first
# preprocessing, before clang-tidy starts; after a pass the key is computed
# again and everything stamped again, and the pass is stored only when both
# keys and both stamps are equal and nothing stamped had been modified in the
# 2 s before the first stamps (a later change within the same timestamp tick
# could go unseen). An edit during the run, even one undone before it ends
# with the old mtime, or a header created ahead of another and removed
# again, so stores nothing; the unit still reports the verdict clang-tidy
# gave.
# Only passes are kept, as empty files named by the key, under QEL_LINT_CACHE
# (default ~/.cache/qel-lint, outside every clone like ccache's cache); a unit
# that fails is always checked afresh; an entry unused for 60 days is
# deleted. QEL_LINT_CACHE=off checks every unit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
build=${1:-build/release}
only=${2:-}

clang_tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}
if [ -z "$clang_tidy" ]; then
  echo "lint: clang-tidy not found (Debian package clang-tidy)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; configure the build first" >&2
  exit 2
fi

# The checkout's folders whose headers are checked, below the checkout.
headers='(src|tests|bench)/'
tidy_args=(--quiet --extra-arg=-Wthread-safety)
cache=${QEL_LINT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qel-lint}
preprocessor=$(command -v clang++-14 || command -v clang++ || true)
[ "$cache" = off ] || [ -z "$preprocessor" ] && cache=""
[ -z "$cache" ] || mkdir -p "$cache"

exec python3 - "$build" "$root" "$only" "$cache" "$clang_tidy" "$preprocessor" \
  "${JOBS:-$(nproc)}" "$headers" "${tidy_args[@]}" <<'PY'
import concurrent.futures, concurrent.futures.process, hashlib, json, multiprocessing, os, re, shlex, \
    subprocess, sys, tempfile, time
build, root, only, cache, clang_tidy, preprocessor, jobs, headers = sys.argv[1:9]
tidy_args = sys.argv[9:]
fs = os.fsencode

def stamp(stat):
    """What a change to the file or folder changes; ctime too, which no
    restored mtime (touch -r, cp -p, rsync -t) turns back."""
    return (stat.st_mtime_ns, stat.st_ctime_ns, stat.st_size, stat.st_dev, stat.st_ino)

def stamps(paths):
    """The stamp of each path (None for a missing one)."""
    seen = {}
    for path in paths:
        try:
            seen[path] = stamp(os.stat(path))
        except OSError:
            seen[path] = None
    return seen

database = os.path.join(build, "compile_commands.json")
database_stamp = stamps([database])  # before it is read; clang-tidy reads it too

# Each of the project's own sources (not files generated into a build folder)
# with its compile commands, in the database's order: files whose real path
# is in the checkout, whatever spelling of its folder the database uses.
# Each such spelling is kept: clang-tidy names the headers through it.
units = {}
spellings = {fs(root)}
with open(database, encoding="utf-8", errors="surrogateescape") as file:
    entries = json.load(file)
for entry in entries:
    path = entry["file"]
    full = os.path.join(entry["directory"], path)
    real = os.path.realpath(full)
    if not real.startswith(root + "/") or real.startswith(root + "/build/"):
        continue
    if only and not re.search(only, path):
        continue
    units.setdefault(path, []).append(entry)
    inside = real[len(root):]
    if full.endswith(inside):
        spellings.add(fs(full[:-len(inside)]))

if not units:
    what = f"matches {only!r}" if only else f"is in the checkout ({root})"
    print(f"lint: no translation unit of {database} {what}: nothing checked", file=sys.stderr)
    sys.exit(2)

def escaped(path):
    """path as Clang's line markers print it (llvm::raw_ostream::write_escaped)."""
    out = bytearray()
    for byte in path:
        if byte in b'\\"':
            out += b"\\" + bytes([byte])
        elif byte == 9:
            out += b"\\t"
        elif byte == 10:
            out += b"\\n"
        elif 0x20 <= byte < 0x7F:
            out.append(byte)
        else:
            out += b"\\%03o" % byte
    return bytes(out)

def unescape(name):
    """A marker's name decoded to the path's bytes; ValueError for an escape
    Clang does not write."""
    if b"\\" not in name:
        return name
    simple = {b"\\": b"\\", b'"': b'"', b"t": b"\t", b"n": b"\n"}
    def one(escape):
        if len(escape[1]) == 3:
            return bytes([int(escape[1], 8)])
        return simple[escape[1]]  # KeyError for anything else
    try:
        return re.sub(rb"\\([0-7]{3}|[\\\"tn]|)", one, name)
    except (KeyError, ValueError):
        raise ValueError(name)

def regex_literal(path):
    """path as a POSIX extended regular expression matching just itself."""
    return re.sub(rb"([\\^$.|?*+()\[\]{}])", rb"\\\1", path)

# The header filter, anchored at every spelling of the checkout's folder. The
# key holds it with those spellings left out, as it holds every path.
TOKEN = b"\0checkout\0"
def header_filter(folders):
    return b"--header-filter=^(" + b"|".join(folders) + b")/" + fs(headers)
tidy_args.append(header_filter(sorted(regex_literal(spelling) for spelling in spellings)))
key_args = [fs(arg) for arg in tidy_args[:-1]] + [header_filter([TOKEN] * len(spellings))]
# Each spelling as it is and as markers escape it, longest first, so that
# none is replaced inside a longer one.
forms = sorted({form for spelling in spellings for form in (spelling, escaped(spelling))}, key=len, reverse=True)

def portable(data):
    """data with the checkout's folder left out."""
    data = fs(data) if isinstance(data, str) else data
    for form in forms:
        data = data.replace(form, TOKEN)
    return data

def version(tool):
    return subprocess.run([tool, "--version"], capture_output=True, text=True).stdout

tools = version(clang_tidy) + version(preprocessor) if cache else ""

def config_paths(path):
    """Where clang-tidy looks for .clang-tidy files for path, nearest first."""
    folder = os.path.dirname(path)
    while True:
        yield os.path.join(folder, ".clang-tidy")
        if folder == "/":
            return
        folder = os.path.dirname(folder)

def commands(entries):
    """The distinct (folder, arguments) pairs, the output file left out."""
    distinct = []
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" in args:
            at = args.index("-o")
            args = args[:at] + args[at + 2:]
        if (entry["directory"], args) not in distinct:
            distinct.append((entry["directory"], args))
    return distinct

# The line marker the preprocessor prints at a file's first line (# 1 "NAME"
# FLAGS, the name escaped as in a C string): one names every file read, with
# the flag 1 where it enters a file, and none at the main file's first line.
# Matched anywhere and then kept only at a line's start, which scans the text
# several times faster than a multi-line ^.
MARKER = re.compile(rb'# 1 "((?:[^"\\\n]|\\.)*)"([ 0-9]*)')

def files_read(directory, text):
    """(the main file, the files the markers enter: the main file and each
    one with the flag 1), the main file None when the markers name none;
    ValueError for a name that does not decode. A name a #line directive
    gives is no file clang-tidy reads, and is left out."""
    main, entered = None, set()
    for marker in MARKER.finditer(text):
        name = marker[1]
        if (marker.start() == 0 or text[marker.start() - 1] == 10) and not name.startswith(b"<"):
            # Not <built-in> nor <command line>.
            if main is None or b"1" in marker[2].split():
                path = os.path.join(directory, unescape(name))
                main = main or path
                entered.add(path)
    return main, entered

def search_folders(directory, log):
    """The include search folders of the preprocessor's -v log, those it
    ignored as missing too (a header created there would be found);
    ValueError when the log shows no search list."""
    start, end = log.find(b" search starts here:\n"), log.find(b"\nEnd of search list.")
    if start < 0 or end < start:
        raise ValueError("no search list")
    start = log.index(b"\n", start)
    folders = {os.path.join(directory, missing)
               for missing in re.findall(rb'^ignoring nonexistent directory "(.*)"$', log, re.M)}
    for line in log[start:end].splitlines():
        if line.startswith(b" "):
            folders.add(os.path.join(directory, re.sub(rb" \((framework directory|headermap)\)$", b"", line[1:])))
    return folders

def unit_key(path):
    """(the unit's key, the files it reads, the folders headers are searched
    in), or None when what clang-tidy reads cannot be accounted for."""
    digest = hashlib.sha256()
    def add(data):
        data = portable(data)
        digest.update(b"%d\0" % len(data))
        digest.update(data)
    add(tools)
    for arg in key_args:
        add(arg)
    for config in config_paths(path):
        if os.path.isfile(config):
            add(config)
            add(open(config, "rb").read())
    read, search = set(), set()
    for directory, args in commands(units[path]):
        # -v lists the include search folders on stderr, kept in a file: a
        # second pipe would cost a read loop over the text's megabytes.
        with tempfile.TemporaryFile() as log:
            run = subprocess.run([preprocessor, *args[1:], "-E", "-dD", "-v", "-o", "-"], cwd=directory,
                                 stdout=subprocess.PIPE, stderr=log)
            if run.returncode != 0:
                return None
            log.seek(0)
            run.stderr = log.read()
        for part in (directory, *args):
            add(part)
        add(run.stdout)
        try:
            main, entered = files_read(fs(directory), run.stdout)
            search |= search_folders(fs(directory), run.stderr)
        except ValueError:
            return None
        if main is None or os.path.realpath(main) != os.path.realpath(fs(os.path.join(directory, path))):
            return None  # no markers, or not of this source
        read |= entered
    # The files as they are, in an order no checkout's folder changes.
    for name in sorted(read, key=portable):
        add(name)
        try:
            with open(name, "rb") as file:
                add(file.read())
        except OSError:
            return None  # read by the preprocessor, gone or unreadable now
    return digest.hexdigest(), read, search

def lookup_folders(read, search):
    """The folders where a header could appear ahead of one the unit read: in
    each search folder or folder of a file read, each subfolder that a read
    file's path has below one of those, or its nearest existing ancestor
    (creating the missing one changes that ancestor)."""
    folders = search | {os.path.dirname(name) for name in read}
    below = set()
    for name in read:
        folder, sub = os.path.dirname(name), b""
        while True:
            if folder in folders:
                below.add(sub)
            parent = os.path.dirname(folder)
            if parent == folder:
                break
            sub = os.path.join(os.path.basename(folder), sub) if sub else os.path.basename(folder)
            folder = parent
    watched = set()
    for folder in folders:
        for sub in below:
            candidate = os.path.join(folder, sub) if sub else folder
            while not os.path.isdir(candidate) and os.path.dirname(candidate) != candidate:
                candidate = os.path.dirname(candidate)
            watched.add(candidate)
    return watched

# No pass is stored while a file had changed this shortly before its first
# stamp: a change within the same timestamp tick would leave it as it was.
RACY_NS = 2 * 10**9

def lint(path):
    """(passed, clang-tidy's output or None when the pass was remembered)."""
    known = unit_key(path) if cache else None
    if known:
        key, read, search = known
        entry = os.path.join(cache, key[:2], key)
        try:
            os.utime(entry)  # kept in use (see the pruning below)
            return True, None
        except FileNotFoundError:
            pass
        watched = [*read, *lookup_folders(read, search), *map(fs, config_paths(path))]
        looked = time.time_ns()
        before = stamps(watched)
    run = subprocess.run([clang_tidy, "-p", build, *tidy_args, path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="surrogateescape")
    if run.returncode == 0 and known:
        again = unit_key(path)
        after = stamps(watched)
        steady = all(seen is None or seen[0] < looked - RACY_NS for seen in before.values())
        if again and again[0] == key and after == before and steady and stamps([database]) == database_stamp:
            os.makedirs(os.path.dirname(entry), exist_ok=True)
            open(entry, "w").close()
    return run.returncode == 0, run.stdout

def lint_all():
    """Each unit's verdict. Worker processes, not threads: a key's scans and
    hashing hold the interpreter's lock, and threads handing it to one another
    left the cores idle. Threads where processes can't be had (no POSIX
    semaphores, no fork, or a worker that can't start)."""
    try:
        with concurrent.futures.ProcessPoolExecutor(int(jobs), mp_context=multiprocessing.get_context("fork")) as pool:
            return list(pool.map(lint, units))
    except (ImportError, NotImplementedError, OSError, ValueError, concurrent.futures.process.BrokenProcessPool):
        pass
    with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
        return list(pool.map(lint, units))

verdicts = dict(zip(units, lint_all()))

if cache:
    # Verdicts unused for two months belong to trees long gone.
    old = time.time() - 60 * 86400
    for folder, _, names in os.walk(cache):
        for name in names:
            try:
                if os.stat(os.path.join(folder, name)).st_mtime < old:
                    os.unlink(os.path.join(folder, name))
            except OSError:
                pass

failed = [path for path, (passed, _) in verdicts.items() if not passed]
if failed:
    # Each header's findings once, however many files include it.
    finding = re.compile(r"^/.*: (warning|error): ")
    prefixes = tuple(os.fsdecode(spelling) + "/" for spelling in spellings)
    lines = set()
    for _, output in verdicts.values():
        for line in (output or "").splitlines():
            if finding.match(line):
                lines.add(line[len(next((p for p in prefixes if line.startswith(p)), "")):])
    sys.stderr.write("".join(line + "\n" for line in sorted(lines)))
    print(f"lint: clang-tidy found problems in {len(failed)} of {len(units)} translation units", file=sys.stderr)
    sys.exit(1)
cached = sum(output is None for _, output in verdicts.values())
print(f"lint: {len(units)} translation units pass clang-tidy ({cached} unchanged since an earlier pass)")
PY
