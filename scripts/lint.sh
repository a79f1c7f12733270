#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every translation unit of a
# build's compile_commands.json, in parallel, and fails on any finding. Clang's
# lock analysis (-Wthread-safety, see src/common/thread_annotations.h) runs
# along, so this is also where the Python bindings' annotations are checked.
# Usage: scripts/lint.sh [BUILD_DIR] [FILE_REGEX]   (default build/release, all files)
# CLANG_TIDY overrides the binary; JOBS the parallelism.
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
#     files the preprocessor's line markers name: the source and each header
#     it includes, system headers too), each under its path. clang-tidy reads
#     NOLINT, NOLINTNEXTLINE and NOLINTBEGIN/END from these files as they
#     are, comments the preprocessor drops included (one on a directive line,
#     the lines of an #if 0 block), so the key holds the files themselves:
#     every comment is there, and the preprocessed text needs none;
#   - the .clang-tidy files that apply (their paths and text), clang-tidy's
#     arguments, and the --version of clang-tidy and of the preprocessor.
# Paths under the checkout enter the key with the checkout's folder left out,
# so another clone of the same tree reuses the verdicts.
# A pass is stored only under the key of the text clang-tidy checked: the
# files the unit reads (those the preprocessor's line markers name, the
# .clang-tidy files that may apply, and compile_commands.json, this one before
# it is read) are stamped (mtime_ns, size, inode) after the first
# preprocessing, before clang-tidy starts; after a pass the key is computed
# again and the files stamped again, and the pass is stored only when both
# keys and both stamps are equal and no stamped file had been modified in the
# 2 s before the first stamps (a later change within the same timestamp tick
# could go unseen). An edit during the run, even one undone before it ends,
# so stores nothing; the unit still reports the verdict clang-tidy gave.
# Only passes are kept, as empty files named by the key, under QEL_LINT_CACHE
# (default ~/.cache/qel-lint, outside every clone like ccache's cache); a unit
# that fails, or whose preprocessing fails, is always checked afresh; an entry
# unused for 60 days is deleted. QEL_LINT_CACHE=off checks every unit.
set -euo pipefail
cd "$(dirname "$0")/.."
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

tidy_args=(--quiet --extra-arg=-Wthread-safety)
cache=${QEL_LINT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qel-lint}
preprocessor=$(command -v clang++-14 || command -v clang++ || true)
[ "$cache" = off ] || [ -z "$preprocessor" ] && cache=""
[ -z "$cache" ] || mkdir -p "$cache"

exec python3 - "$build" "$PWD" "$only" "$cache" "$clang_tidy" "$preprocessor" \
  "${JOBS:-$(nproc)}" "${tidy_args[@]}" <<'PY'
import concurrent.futures, hashlib, json, multiprocessing, os, re, shlex, subprocess, sys, time
build, root, only, cache, clang_tidy, preprocessor, jobs = sys.argv[1:8]
tidy_args = sys.argv[8:]

def stamp(stat):
    """mtime_ns, size and inode: what a change to the file changes."""
    return (stat.st_mtime_ns, stat.st_size, stat.st_ino)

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
# with its compile commands, in the database's order.
units = {}
for entry in json.load(open(database)):
    path = entry["file"]
    if not path.startswith(root + "/") or path.startswith(root + "/build"):
        continue
    if only and not re.search(only, path):
        continue
    units.setdefault(path, []).append(entry)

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

# The line marker the preprocessor prints as it enters a file, at the file's
# first line (# 1 "NAME" FLAGS, the name escaped as in a C string): one names
# every file read. Matched anywhere and then kept only at a line's start,
# which scans the text several times faster than a multi-line ^.
MARKER = re.compile(rb'# 1 "((?:[^"\\\n]|\\.)*)"')

def unit_key(path):
    """The unit's key (None when a preprocessing fails) and the files it
    reads (as far as the preprocessing got)."""
    digest = hashlib.sha256()
    def add(data):
        if isinstance(data, str):
            data = data.replace(root, "<checkout>").encode()
        else:
            data = data.replace(root.encode(), b"<checkout>")
        digest.update(b"%d\0" % len(data))
        digest.update(data)
    add(tools)
    for arg in tidy_args:
        add(arg)
    for config in config_paths(path):
        if os.path.isfile(config):
            add(config)
            add(open(config, "rb").read())
    read = set()
    for directory, args in commands(units[path]):
        run = subprocess.run([preprocessor, *args[1:], "-E", "-dD", "-o", "-"], cwd=directory,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if run.returncode != 0:
            return None, read
        for part in (directory, *args):
            add(part)
        add(run.stdout)
        read |= files_read(directory, run.stdout)
    # The files as they are, in an order no checkout's folder changes.
    for name in sorted(read, key=lambda name: name.replace(root, "<checkout>")):
        add(name)
        try:
            with open(name, "rb") as file:
                data = file.read()
        except OSError:
            add("-")  # gone since the preprocessor read it
            continue
        add("+")
        add(data)
    return digest.hexdigest(), read

def files_read(directory, text):
    """The files the preprocessor's line markers name."""
    names = set()
    for marker in MARKER.finditer(text):
        name = marker[1]
        if (marker.start() == 0 or text[marker.start() - 1] == 10) and not name.startswith(b"<"):
            # Not <built-in> nor <command line>.
            names.add(os.path.join(directory, os.fsdecode(re.sub(rb"\\(.)", rb"\1", name))))
    return names

# No pass is stored while a file had changed this shortly before its first
# stamp: a change within the same timestamp tick would leave it as it was.
RACY_NS = 2 * 10**9

def lint(path):
    """(passed, clang-tidy's output or None when the pass was remembered)."""
    key = None
    if cache:
        key, read = unit_key(path)
        if key:
            entry = os.path.join(cache, key[:2], key)
            try:
                os.utime(entry)  # kept in use (see the pruning below)
                return True, None
            except FileNotFoundError:
                pass
            watched = read | set(config_paths(path))
            looked = time.time_ns()
            before = stamps(watched)
    run = subprocess.run([clang_tidy, "-p", build, *tidy_args, path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace")
    if run.returncode == 0 and key:
        again, _ = unit_key(path)
        after = stamps(watched)
        steady = all(seen is None or seen[0] < looked - RACY_NS for seen in before.values())
        if again == key and after == before and steady and stamps([database]) == database_stamp:
            os.makedirs(os.path.dirname(entry), exist_ok=True)
            open(entry, "w").close()
    return run.returncode == 0, run.stdout

def workers():
    """Processes, not threads: a key's scans and hashing hold the interpreter's
    lock, and threads handing it to one another left the cores idle. Threads
    still where processes can't share a queue (no POSIX semaphores)."""
    try:
        return concurrent.futures.ProcessPoolExecutor(int(jobs), mp_context=multiprocessing.get_context("fork"))
    except (ImportError, OSError):
        return concurrent.futures.ThreadPoolExecutor(int(jobs))

with workers() as pool:
    verdicts = dict(zip(units, pool.map(lint, units)))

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
    lines = {line.removeprefix(root + "/") for _, output in verdicts.values() if output
             for line in output.splitlines() if finding.match(line)}
    sys.stderr.write("".join(line + "\n" for line in sorted(lines)))
    print(f"lint: clang-tidy found problems in {len(failed)} of {len(units)} translation units", file=sys.stderr)
    sys.exit(1)
cached = sum(output is None for _, output in verdicts.values())
print(f"lint: {len(units)} translation units pass clang-tidy ({cached} unchanged since an earlier pass)")
PY
