#!/usr/bin/env python3
"""make lint: clang-tidy over a build's compile database, with a cache of passes.

The invariant: a unit's key is a function of everything clang-tidy reads
and every setting that decides its verdict, as clang-tidy's own frontend
reads them. Where that cannot be established, nothing is stored.

The key holds:
  - the versions of clang-tidy, the dependency scanner and the driver
    (each names its default target and the host CPU);
  - clang-tidy's arguments, the header filter among them;
  - each .clang-tidy file on the unit's path: its path and bytes;
  - each compile command as clang-tidy runs it: its folder, its file, and
    its arguments split as clang's database splits a command, response
    files expanded (GNU quoting, nested files too); each response file is
    a file read;
  - the frontend's resolved settings of each command: the Clang driver's
    -cc1 command line for it (-###, run under the compiler's name, as
    clang-tidy's database infers target and mode from it), which shows the
    language, target, CPU and its features, macros and include paths;
  - each file the unit reads, as Clang's dependency scanner lists it (one
    clang-scan-deps run over all units, the source and every header,
    system headers too): its real path and a SHA-256 of its bytes.
    clang-tidy reads NOLINT comments from these bytes, so every byte
    counts.
The checkout's folder is left out of paths and arguments (each spelling of
it the database uses, through a symlink too), never out of a file's bytes:
another clone of the tree, in any folder, reuses every verdict, and a file
whose bytes hold the folder is simply not reused across clones.

Nothing is stored, and the unit is checked every time, when:
  - clang-tidy reports anything, or fails;
  - the scanner fails on any of the unit's commands, or lists fewer of them
    than the database holds;
  - a file the scanner lists, or a response file, cannot be read;
  - the files clang-tidy itself read in that run (its frontend lists them:
    -header-include-file with -sys-header-deps; the source added) differ,
    compared by real path, from those the key was built from: C against
    C++, another target, a header found elsewhere, a scanner that reads a
    source differently;
  - anything the key read (the files, response files, .clang-tidy files,
    the database) changed between the first stamps, taken after the scan,
    and the end of the run (mtime_ns, ctime_ns, size, device, inode: a
    change undone with the old mtime shows in the ctime), or was modified
    in the 2 s before the scan started (a later change within the same
    timestamp tick could go unseen).
A header that appears ahead of one the unit read while the run is on is
seen in clang-tidy's list, if clang-tidy read it, and so stores nothing.
Without the scanner, or when clang-tidy's list cannot be had, every unit is
checked afresh, and the run says so once.

Knowingly outside the key:
  - the checkout's folder. A check whose verdict depends on it (a header
    guard derived from the path, a __FILE__ length) would need it in the
    key; the project's -ffile-prefix-map and today's checks keep verdicts
    free of it;
  - in a checkout whose folder's name holds a " or a \\, an argument that
    holds the folder as it is and one that holds it as a C string literal
    spells it (in a macro's value) are alike in the key;
  - the path through which a header is reached, when two search folders
    lead to one file (a symlink): the key names files by real path, since
    the scanner names a file by whichever spelling of it met first;
  - two edits of one file that both keep its old mtime within one kernel
    timestamp tick of the first stamps.

What runs: clang-tidy (the checks in .clang-tidy) over every translation
unit of the database, in parallel; any finding fails. Clang's lock analysis
(-Wthread-safety, see src/common/thread_annotations.h) runs along, so this
is also where the Python bindings' annotations are checked.

Usage: scripts/lint.py [BUILD_DIR] [FILE_REGEX]   (default build/release, all)
CLANG_TIDY, CLANG_SCAN_DEPS and CLANG_DRIVER override the tools, JOBS the
parallelism. Exit status: 0 every unit passes, 1 clang-tidy found problems,
2 nothing could be checked (no tool, no database, an invalid FILE_REGEX, or
no unit selected).

Units: every entry whose file the database places in the checkout (through
the path as written or through its real path), outside build/ and the
database's own folder. A relative `file` is taken in its entry's
`directory`, and `..` segments are dropped as clang-tidy's database drops
them. The entries left out are counted in one line on stderr. A unit is a
source file with every compile command the database holds for it.

Only passes are kept, as empty files named by the key, under QEL_LINT_CACHE
(default ~/.cache/qel-lint, outside every clone like ccache's cache); an
entry unused for 60 days is deleted. QEL_LINT_CACHE=off checks every unit.
"""

import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

fs = os.fsencode
KEY_FORMAT = b"qel-lint key 3"
# No path or argument holds a NUL byte, so the token stands for the
# checkout's folder and for nothing else.
TOKEN = b"\0checkout\0"
# The checkout's folders whose headers are checked, below the checkout.
HEADER_FOLDERS = "(src|tests|bench)/"
TIDY_ARGS = ["--quiet", "--extra-arg=-Wthread-safety"]
# No pass is stored while a file had changed this shortly before the scan.
RACY_NS = 2 * 10**9
PRUNE_AFTER_S = 60 * 86400


class LintError(Exception):
    """A run that can check nothing (exit status 2)."""


# --- The compile database -------------------------------------------------

def split_command(command):
    """A database's "command" string split as clang's JSON compilation
    database splits it (GNU syntax): only a space separates arguments; a
    backslash takes the next character as it is, outside quotes and in
    double quotes; single quotes take everything up to the next one."""
    args, at, end = [], 0, len(command)
    while True:
        while at < end and command[at] == " ":
            at += 1
        if at == end:
            return args
        arg = []
        while at < end and command[at] != " ":
            char = command[at]
            if char == "'":
                close = command.find("'", at + 1)
                if close < 0:
                    raise ValueError("unterminated single quote")
                arg.append(command[at + 1:close])
                at = close + 1
            elif char == '"':
                at += 1
                while True:
                    if at >= end:
                        raise ValueError("unterminated double quote")
                    if command[at] == '"':
                        at += 1
                        break
                    if command[at] == "\\":
                        at += 1
                        if at >= end:
                            raise ValueError("unterminated double quote")
                    arg.append(command[at])
                    at += 1
            else:
                if char == "\\":
                    at += 1
                    if at >= end:
                        raise ValueError("backslash at the end")
                arg.append(command[at])
                at += 1
        args.append("".join(arg))


def split_response_file(text):
    """A response file's text split as LLVM's GNU tokenizer splits it: a
    space, tab or line break separates; a backslash takes the next character
    as it is, in quotes too; quotes group."""
    args, arg, at, in_arg = [], [], 0, False
    while at < len(text):
        char = text[at]
        if char in " \t\r\n":
            if in_arg:
                args.append("".join(arg))
                arg, in_arg = [], False
            at += 1
            continue
        in_arg = True
        if char == "\\" and at + 1 < len(text):
            arg.append(text[at + 1])
            at += 2
        elif char in "'\"":
            at += 1
            while at < len(text) and text[at] != char:
                if text[at] == "\\" and at + 1 < len(text):
                    at += 1
                arg.append(text[at])
                at += 1
            at += 1
        else:
            arg.append(char)
            at += 1
    if in_arg:
        args.append("".join(arg))
    return args


def expand_response_files(args, directory, depth=0):
    """(args with each @FILE that exists replaced by its arguments, nested
    ones too, taken from directory as clang-tidy's database takes them;
    the response files read). An @FILE that does not exist stays as it is,
    as LLVM leaves it."""
    if depth > 20:
        raise ValueError("response files nest too deep")
    expanded, read = [], []
    for arg in args:
        if not arg.startswith("@") or len(arg) == 1:
            expanded.append(arg)
            continue
        path = os.path.join(directory, arg[1:])
        try:
            with open(path, "rb") as file:
                text = file.read().decode("utf-8", "surrogateescape")
        except FileNotFoundError:
            expanded.append(arg)
            continue
        inner, inner_read = expand_response_files(split_response_file(text), directory, depth + 1)
        expanded += inner
        read += [path, *inner_read]
    return expanded, read


@dataclasses.dataclass
class Entry:
    directory: str
    file: str  # absolute, without . and .. segments
    arguments: list = None  # response files expanded; None when they can't be
    response_files: list = dataclasses.field(default_factory=list)


def read_entry(raw, database_folder):
    """An Entry from a database entry. A relative directory is taken in the
    database's folder (clang-tidy itself finds no command for such an
    entry, which fails the unit: see Lint.check)."""
    directory = os.path.join(database_folder, raw["directory"])
    entry = Entry(directory, os.path.normpath(os.path.join(directory, raw["file"])))
    try:
        args = raw["arguments"] if "arguments" in raw else split_command(raw["command"])
        entry.arguments, entry.response_files = expand_response_files(list(args), directory)
    except (OSError, ValueError, UnicodeError):
        pass
    return entry


def checkout_spelling(path, root, known):
    """The ancestor of path that is the checkout (its real path is root), or
    None; known caches folders' real paths."""
    folder = os.path.dirname(path)
    while True:
        if folder not in known:
            known[folder] = os.path.realpath(folder)
        if known[folder] == root:
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


@dataclasses.dataclass
class Selection:
    units: dict  # file (as the database spells it) -> [Entry], database order
    spellings: list  # the checkout's folder as the database spells it, root first
    outside: int = 0
    built: int = 0
    filtered: int = 0

    def left_out(self, database):
        parts = [f"{count} {what}" for count, what in [
            (self.outside, "outside the checkout"), (self.built, "in a build folder"),
            (self.filtered, "not matching FILE_REGEX")] if count]
        if not parts:
            return None
        total = self.outside + self.built + self.filtered
        return f"lint: {total} entries of {database} left out: {', '.join(parts)}"


def select_units(entries, root, database, only=None):
    """The units among the database's entries (see the module's text)."""
    database_folder = os.path.dirname(os.path.abspath(database))
    pattern = None
    if only:
        try:
            pattern = re.compile(only)
        except re.error as error:
            raise LintError(f"lint: invalid FILE_REGEX {only!r}: {error}")
    build_folder = os.path.realpath(database_folder)
    excluded = ["build"]
    if build_folder.startswith(root + "/"):
        excluded.append(build_folder[len(root) + 1:])
    selection = Selection({}, [root])
    known = {}
    for at, raw in enumerate(entries):
        try:
            entry = read_entry(raw, database_folder)
        except (KeyError, TypeError, AttributeError):
            raise LintError(f"lint: entry {at} of {database} lacks a directory or a file")
        # The file's part below the checkout, through the path as written or
        # through its real path (a source symlinked in from outside).
        spelling, inside = checkout_spelling(entry.file, root, known), None
        if spelling is not None:
            inside = entry.file[len(spelling) + 1:]
            if spelling not in selection.spellings:
                selection.spellings.append(spelling)
        elif (real := os.path.realpath(entry.file)).startswith(root + "/"):
            inside = real[len(root) + 1:]
        if inside is None:
            selection.outside += 1
        elif any(inside == folder or inside.startswith(folder + "/") for folder in excluded):
            selection.built += 1
        elif pattern and not pattern.search(entry.file):
            selection.filtered += 1
        else:
            selection.units.setdefault(entry.file, []).append(entry)
    return selection


# --- What the key is made of ----------------------------------------------

def regex_literal(path):
    """path as a POSIX extended regular expression matching just itself."""
    return re.sub(r"([\\^$.|?*+()\[\]{}])", r"\\\1", path)


def header_filter(folders):
    return "--header-filter=^(" + "|".join(folders) + ")/" + HEADER_FOLDERS


class Portable:
    """Leaves the checkout's folder out of paths and arguments."""

    def __init__(self, spellings):
        # Longest first, so that none is replaced inside a longer one.
        self.spellings = sorted({fs(spelling) for spelling in spellings}, key=len, reverse=True)
        # In arguments, also as a C string literal spells it, in a macro
        # defined on the command line (a plain folder's two spellings are
        # one, so a clone in a folder with a quote could not reuse a verdict
        # otherwise).
        forms = {spelling.replace(b"\\", b"\\\\").replace(b'"', b'\\"') for spelling in self.spellings}
        self.forms = sorted(forms | set(self.spellings), key=len, reverse=True)

    def path(self, path):
        path = fs(path)
        for spelling in self.spellings:
            if path == spelling or path.startswith(spelling + b"/"):
                return TOKEN + path[len(spelling):]
        return path

    def arg(self, arg):
        arg = fs(arg)
        for form in self.forms:
            arg = arg.replace(form, TOKEN)
        return arg


class Key:
    """A SHA-256 over length-prefixed fields, so no two sequences of fields
    run together alike."""

    def __init__(self):
        self.digest = hashlib.sha256()

    @staticmethod
    def field(data):
        data = fs(data) if isinstance(data, str) else data
        return b"%d\0" % len(data) + data

    def add(self, *fields):
        for field in fields:
            self.digest.update(Key.field(field))
        return self

    def hexdigest(self):
        return self.digest.hexdigest()


def config_paths(path):
    """Where clang-tidy looks for .clang-tidy files for path, nearest first."""
    folder = os.path.dirname(path)
    while True:
        yield os.path.join(folder, ".clang-tidy")
        parent = os.path.dirname(folder)
        if parent == folder:
            return
        folder = parent


@dataclasses.dataclass
class Scan:
    """What the dependency scanner reported for each unit."""
    files: dict  # unit -> the real paths of the files it reads, sorted


def scanner_database(units):
    """The database the scanner reads: the selected units' commands, their
    response files expanded (the scanner takes @FILE from its own folder)."""
    return [{"directory": entry.directory, "file": entry.file, "arguments": entry.arguments}
            for entries in units.values() for entry in entries if entry.arguments is not None]


def absolute(paths, entries):
    """A unit's paths as a tool spells them, each relative one taken in the
    commands' folder; None when they have more than one folder to take it
    in."""
    folders = {entry.directory for entry in entries}
    if len(folders) > 1 and any(not path.startswith(b"/") for path in paths):
        return None
    folder = fs(next(iter(folders)))
    return [os.path.join(folder, path) for path in paths]


def parse_scan(output, errors, units):
    """A Scan from clang-scan-deps' experimental-full output; a unit is left
    out when any of its commands was not scanned."""
    data = json.loads(output)
    failed = {os.fsdecode(name) for name in re.findall(rb"^Error while scanning dependencies for (.*):$", errors, re.M)}
    files, counts = {}, {}
    for unit in data["translation-units"]:
        name = unit["input-file"]
        files.setdefault(name, set()).update(unit["file-deps"])
        counts[name] = counts.get(name, 0) + 1
    scan = Scan({})
    # A file's real path: the scanner, which shares what it learnt of the
    # file system among its threads, names a file by whichever spelling of
    # it a thread met first (src/a/../b.h or src/b.h), so a spelling is no
    # name to key by. clang-tidy names it by its own include paths.
    real = {}
    for name, entries in units.items():
        if name in failed or counts.get(name) != len(entries) or any(e.arguments is None for e in entries):
            continue
        read = absolute(list(map(fs, files[name])), entries)
        if read is not None:
            for path in read:
                if path not in real:
                    real[path] = os.path.realpath(path)
            scan.files[name] = sorted({real[path] for path in read})
    return scan


def start_scanner(scanner, units, jobs, folder):
    """The running scanner over every unit (its database written in folder),
    or the reason it cannot run."""
    path = os.path.join(folder, "compile_commands.json")
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as file:
        json.dump(scanner_database(units), file)
    try:
        return subprocess.Popen([scanner, f"-compilation-database={path}", "-format=experimental-full", f"-j={jobs}"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE), None
    except OSError as error:
        return None, str(error)


def finish_scanner(process, units):
    """The Scan of every unit, or None and the reason there is none."""
    output, errors = process.communicate()
    try:
        return parse_scan(output, errors, units), None
    except (ValueError, KeyError, TypeError):
        return None, f"{process.args[0]} printed no dependency list (exit status {process.returncode})"


def driver_shape(entry):
    """What the driver resolves an entry's settings from: its folder, its
    compiler's name (the driver takes the target and mode from it, as
    clang-tidy's database does), its arguments without the output (which
    clang-tidy drops: every argument that begins with -o) and the source,
    and the source's extension."""
    args, skip = [], False
    for arg in entry.arguments[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif not arg.startswith("-o") and os.path.normpath(os.path.join(entry.directory, arg)) != entry.file:
            args.append(arg)
    return entry.directory, entry.arguments[0], tuple(args), os.path.splitext(entry.file)[1]


def resolve_settings(driver, shape, folder):
    """The frontend's resolved settings of a shape (the driver's -### text:
    the language, target, CPU and its features, macros and include paths of
    the -cc1 command line), with a placeholder source in folder; None when
    the driver cannot resolve them."""
    directory, compiler, args, extension = shape
    source = os.path.join(folder, "source" + extension)
    if not os.path.exists(source):
        open(source, "w").close()
    try:
        run = subprocess.run([compiler, *args, "-###", source], executable=driver, cwd=directory,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError:
        return None
    if run.returncode != 0:
        return None
    return parse_driver_output(run.stderr.replace(fs(folder), b"\0source\0"))


DRIVER_ARG = re.compile(rb'"((?:[^"\\]|\\.)*)"')


def parse_driver_output(text):
    """The lines of the driver's -### text; each command line split into its
    arguments, unescaped (the driver quotes each, with a backslash before
    each ", \\ and $), so that the checkout's folder can be left out of
    each argument however the driver escaped it."""
    lines = []
    for line in text.splitlines():
        if line.startswith(b' "'):
            lines.append([re.sub(rb"\\(.)", rb"\1", arg, flags=re.S) for arg in DRIVER_ARG.findall(line)])
        else:
            lines.append([line])
    return lines


def stamp(path):
    """What a change to the file changes (None for a missing one); ctime
    too, which no restored mtime (touch -r, cp -p, rsync -t) turns back."""
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return (stat.st_mtime_ns, stat.st_ctime_ns, stat.st_size, stat.st_dev, stat.st_ino)


class Files:
    """Each file the keys read: its first stamp, then what the key holds of
    it (its path, the checkout's folder left out, and the SHA-256 of its
    bytes; None when it cannot be read). Stamped before it is read, so that
    a change after the read shows when the stamps are taken again."""

    def __init__(self, portable):
        self.portable = portable
        self.stamps, self.records = {}, {}

    def add(self, paths):
        new = [path for path in paths if path not in self.stamps]
        for path in new:
            self.stamps[path] = stamp(path)
        for path in new:
            try:
                with open(path, "rb") as file:
                    digest = hashlib.sha256(file.read()).digest()
            except OSError:
                self.records[path] = None
                continue
            self.records[path] = Key.field(self.portable.path(path)) + Key.field(digest)


@dataclasses.dataclass
class UnitKey:
    key: str
    reads: list  # the real paths of the files clang-tidy must read
    stamped: list  # everything the key read, and the .clang-tidy files that could apply


def unit_key(unit, entries, scan, settings, files, common):
    """The unit's UnitKey, or None when what clang-tidy reads cannot be
    established."""
    if unit not in scan.files:
        return None
    candidates = [fs(path) for path in config_paths(unit)]
    response_files = [fs(path) for entry in entries for path in entry.response_files]
    reads = scan.files[unit]
    files.add(candidates + response_files + reads)
    configs = [path for path in candidates if files.stamps[path] is not None]
    key = Key().add(common)
    for entry in entries:
        key.add(b"command", files.portable.path(entry.directory), files.portable.path(entry.file))
        key.add(b"%d" % len(entry.arguments), *map(files.portable.arg, entry.arguments))
    resolved = [settings.get(driver_shape(entry)) for entry in entries]
    if None in resolved:
        return None
    for lines in resolved:
        for line in lines:
            key.add(b"%d" % len(line), *map(files.portable.arg, line))
    records = [files.records[path] for path in configs + response_files + reads]
    if None in records:
        return None
    # The files read in the order of what the key holds of them: their real
    # paths' order moves with the checkout's folder among the others.
    records[len(configs) + len(response_files):] = sorted(records[len(configs) + len(response_files):])
    key.add(b"%d %d %d" % (len(configs), len(response_files), len(reads)))
    key.digest.update(b"".join(records))
    return UnitKey(key.hexdigest(), reads, candidates + response_files + reads)


def parse_header_list(data):
    """The files of clang-tidy's -header-include-file list, one a line."""
    return [line for line in data.split(b"\n") if line]


def same_files(expected, listed):
    """Whether two lists name the same files, compared by real path."""
    return {os.path.realpath(path) for path in expected} == {os.path.realpath(path) for path in listed}


# --- The run ----------------------------------------------------------------

def tool(variable, *names):
    chosen = os.environ.get(variable)
    if chosen:
        return chosen
    return next((found for found in map(shutil.which, names) if found), None)


def version(command):
    try:
        return subprocess.run([command, "--version"], capture_output=True).stdout
    except OSError:
        return b""


class Lint:
    def __init__(self, root, build, only, cache, clang_tidy, scanner, driver, jobs):
        self.clang_tidy, self.jobs = clang_tidy, jobs
        self.database = os.path.join(build, "compile_commands.json")
        self.build = build
        self.notes = []
        self.started = time.time_ns()
        self.database_stamp = stamp(self.database)  # before it is read
        try:
            with open(self.database, encoding="utf-8", errors="surrogateescape") as file:
                entries = json.load(file)
        except (OSError, ValueError) as error:
            raise LintError(f"lint: {self.database} cannot be read: {error}")
        self.selection = select_units(entries, root, self.database, only)
        if not self.selection.units:
            what = f"matches {only!r}" if only else f"is in the checkout ({root})"
            raise LintError(f"lint: no translation unit of {self.database} {what}: nothing checked")
        spellings = self.selection.spellings
        self.portable = Portable(spellings)
        self.tidy_args = TIDY_ARGS + [header_filter(sorted(regex_literal(spelling) for spelling in spellings))]
        self.cache = cache
        self.keys = {}
        if cache and not (scanner and driver):
            self.notes.append("lint: no dependency scanner or Clang driver (clang-scan-deps-14 and clang-14, Debian "
                              "packages clang-tools-14 and clang-14): every unit is checked afresh")
            self.cache = None
        if self.cache:
            self.compose_keys(scanner, driver)

    def compose_keys(self, scanner, driver):
        """Each unit's key, from one scan of every unit and the driver's
        settings of each shape of command, run side by side."""
        units = self.selection.units
        with tempfile.TemporaryDirectory(prefix="qel-lint-") as folder:
            process, problem = start_scanner(scanner, units, self.jobs, folder)
            shapes = {driver_shape(entry) for entries in units.values() for entry in entries
                      if entry.arguments is not None}
            with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
                settings = dict(zip(shapes, pool.map(lambda shape: resolve_settings(driver, shape, folder), shapes)))
            scan = None
            if process:
                scan, problem = finish_scanner(process, units)
        if scan is None:
            self.notes.append(f"lint: the dependency scan failed ({problem}): every unit is checked afresh")
            self.cache = None
            return
        common = Key().add(KEY_FORMAT, version(self.clang_tidy), version(scanner), version(driver))
        # The header filter as the checkout's folder, however many spellings
        # of it the database uses: each stands for the one folder.
        common.add(*TIDY_ARGS, header_filter([TOKEN.decode("latin-1")]))
        common = fs(common.hexdigest())
        self.files = Files(self.portable)
        for unit, entries in units.items():
            self.keys[unit] = unit_key(unit, entries, scan, settings, self.files, common)

    def check(self, unit):
        """(passed, clang-tidy's output or None when the pass was remembered)."""
        known = self.keys.get(unit)
        entry = None
        if known:
            entry = os.path.join(self.cache, known.key[:2], known.key)
            try:
                os.utime(entry)  # kept in use (see prune)
                return True, None
            except FileNotFoundError:
                pass
        with tempfile.TemporaryDirectory(prefix="qel-lint-") as folder:
            listing = os.path.join(folder, "headers")
            list_args = [f"--extra-arg={arg}" for arg in
                         ["-Xclang", "-header-include-file", "-Xclang", listing, "-Xclang", "-sys-header-deps"]]
            run = subprocess.run([self.clang_tidy, "-p", self.build, *self.tidy_args, *(list_args if known else []),
                                  unit], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = run.stdout.decode("utf-8", "surrogateescape")
            passed = run.returncode == 0
            if passed and "Compile command not found." in output:
                return False, output + f"{unit}: error: clang-tidy found no compile command for it\n"
            if not (passed and known):
                return passed, output
            try:
                with open(listing, "rb") as file:
                    listed = parse_header_list(file.read())
            except OSError:
                self.notes.append("lint: clang-tidy wrote no list of the headers it read: no pass is stored")
                return passed, output
        listed = absolute(listed, self.selection.units[unit])
        if listed is not None and self.steady(known) and same_files(known.reads, [fs(unit), *listed]):
            os.makedirs(os.path.dirname(entry), exist_ok=True)
            open(entry, "w").close()
        return passed, output

    def steady(self, known):
        """Whether nothing the key read changed since it was first stamped,
        nor in the moments before the scan, and no .clang-tidy file came or
        went."""
        if stamp(self.database) != self.database_stamp:
            return False
        for path in known.stamped:
            first = self.files.stamps[path]
            if stamp(path) != first or (first is not None and first[0] >= self.started - RACY_NS):
                return False
        return True

    def run(self):
        """Each unit's verdict. Threads: each waits on its clang-tidy."""
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            return dict(zip(self.selection.units, pool.map(self.check, self.selection.units)))


def prune(cache):
    """Deletes verdicts unused for two months: they belong to trees long gone."""
    old = time.time() - PRUNE_AFTER_S
    for folder, _, names in os.walk(cache):
        for name in names:
            try:
                if os.stat(os.path.join(folder, name)).st_mtime < old:
                    os.unlink(os.path.join(folder, name))
            except OSError:
                pass


def report(verdicts, spellings):
    """The summary line (stdout) or the findings and the failure line
    (stderr); the exit status."""
    failed = [unit for unit, (passed, _) in verdicts.items() if not passed]
    if failed:
        # Each header's findings once, however many units include it.
        finding = re.compile(r"^/.*: (warning|error): ")
        prefixes = tuple(spelling + "/" for spelling in spellings)
        lines = set()
        for _, output in verdicts.values():
            for line in (output or "").splitlines():
                if finding.match(line):
                    lines.add(line[len(next((p for p in prefixes if line.startswith(p)), "")):])
        sys.stderr.write("".join(line + "\n" for line in sorted(lines)))
        print(f"lint: clang-tidy found problems in {len(failed)} of {len(verdicts)} translation units", file=sys.stderr)
        return 1
    cached = sum(output is None for _, output in verdicts.values())
    print(f"lint: {len(verdicts)} translation units pass clang-tidy ({cached} unchanged since an earlier pass)")
    return 0


def main(argv):
    root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    os.chdir(root)
    build = argv[1] if len(argv) > 1 else "build/release"
    only = argv[2] if len(argv) > 2 else None
    clang_tidy = tool("CLANG_TIDY", "clang-tidy-14", "clang-tidy")
    if not clang_tidy:
        print("lint: clang-tidy not found (Debian package clang-tidy)", file=sys.stderr)
        return 2
    if not os.path.isfile(os.path.join(build, "compile_commands.json")):
        print(f"lint: {build}/compile_commands.json is missing; configure the build first", file=sys.stderr)
        return 2
    cache = os.environ.get("QEL_LINT_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "qel-lint")
    cache = None if cache == "off" else os.path.abspath(cache)
    if cache:
        os.makedirs(cache, exist_ok=True)
    jobs = int(os.environ.get("JOBS") or os.cpu_count() or 1)
    scanner = tool("CLANG_SCAN_DEPS", "clang-scan-deps-14", "clang-scan-deps")
    driver = tool("CLANG_DRIVER", "clang-14", "clang")
    try:
        lint = Lint(root, build, only, cache, clang_tidy, scanner, driver, jobs)
    except LintError as error:
        print(error, file=sys.stderr)
        return 2
    left_out = lint.selection.left_out(lint.database)
    if left_out:
        print(left_out, file=sys.stderr)
    verdicts = lint.run()
    for note in dict.fromkeys(lint.notes):
        print(note, file=sys.stderr)
    if lint.cache:
        prune(lint.cache)
    return report(verdicts, lint.selection.spellings)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
