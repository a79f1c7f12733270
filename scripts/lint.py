#!/usr/bin/env python3
"""make lint: clang-tidy over a build's compile database, with a cache of passes.

Every translation unit the database places in the checkout is checked by
clang-tidy with the checks of .clang-tidy, Clang's lock analysis among them
(-Wthread-safety, reported through clang-diagnostic-thread-safety*); any
finding fails. A unit that passed is not checked again while its key is
unchanged. The rule: a unit's key is a function of everything clang-tidy
reads and every setting that decides its verdict, as clang-tidy's own
frontend reads them; where that cannot be established, nothing is stored.

The key holds:
  - the versions of clang-tidy, the dependency scanner and the driver
    (each names its default target and the host CPU);
  - clang-tidy's arguments, the header filter among them;
  - each .clang-tidy file on the unit's path: its path and bytes;
  - each compile command as clang-tidy runs it: its folder, its file and
    its arguments, response files expanded; each response file's path and
    bytes;
  - each command's resolved settings: the Clang driver's -cc1 command line
    for it, which shows the language, target, CPU and its features, macros
    and include paths;
  - each file the unit reads, as Clang's dependency scanner lists it (the
    source and every header, system headers too): its real path and a
    SHA-256 of its bytes. clang-tidy reads NOLINT comments from these
    bytes, so every byte counts.
  The checkout's folder is left out of paths and arguments, never out of a
  file's bytes: a clone of the tree in any other folder reuses every pass.

Nothing is stored, and the unit is checked every time, when:
  - clang-tidy reports anything, or fails;
  - the scanner fails on any of the unit's commands, or lists fewer of them
    than the database holds;
  - a file the key reads cannot be read;
  - a file the unit reads inside the checkout holds __has_include (and so
    __has_include_next), __TIMESTAMP__, __DATE__ or __TIME__: what a probe
    finds missing nobody lists, and a date changes with no byte;
  - the files clang-tidy itself read in that run differ, by real path, from
    those the key was built from;
  - anything the key read changed between the first stamps and the end of
    the run, or was modified in the 2 s before the run began;
  - the cache cannot be created or written (the run says why, once).
Without the scanner or the driver every unit is checked afresh, and the run
says so once.

Knowingly outside the key:
  - the checkout's folder: a check whose verdict depends on it (a header
    guard derived from the path, a __FILE__ length) would need it in the
    key; the project's -ffile-prefix-map and today's checks keep verdicts
    free of it. A macro that holds the folder as a C string literal spells
    it differs from clone to clone only where the folder's name holds a "
    or a \\: such a clone checks those units afresh;
  - the probes and dates of files outside the checkout, the system headers
    among them (libstdc++'s c++config.h, which every unit reads, holds
    __has_include): there only a package change moves the answer;
  - the path through which a header is reached, when two search folders
    lead to one file (a symlink): files are named by real path;
  - two edits of one file that both keep its old mtime within one kernel
    timestamp tick of the first stamps.

Usage: scripts/lint.py [BUILD_DIR] [FILE_REGEX]   (default build/release, all)
CLANG_TIDY, CLANG_SCAN_DEPS and CLANG_DRIVER name the tools, JOBS the
parallelism, QEL_LINT_CACHE the cache's folder (off: no cache). Exit
status: 0 every unit passes, 1 clang-tidy found problems, 2 nothing could be
checked (a missing or broken tool, no database, a bad setting, an invalid
FILE_REGEX, or no unit selected).
"""

import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

# Paths are str throughout, as Python's os functions return them: a byte
# that is not UTF-8 is a lone surrogate (surrogateescape), turned back into
# the byte wherever a path leaves the script.

KEY_FORMAT = "qel-lint key 4"
# No path or argument holds a NUL byte, so the token stands for the
# checkout's folder and for nothing else.
TOKEN = "\0checkout\0"
# The checkout's folders whose headers are checked, below the checkout.
HEADER_FOLDERS = "(src|tests|bench)/"
TIDY_ARGS = ["--quiet", "--extra-arg=-Wthread-safety"]
# What makes a verdict hang on more than the bytes a unit reads.
PROBES = (b"__has_include", b"__TIMESTAMP__", b"__DATE__", b"__TIME__")
# No pass is stored while a file had changed this shortly before the run.
RACY_NS = 2 * 10**9


class LintError(Exception):
    """A run that can check nothing (exit status 2)."""


# --- Settings -------------------------------------------------------------

@dataclasses.dataclass
class Tool:
    program: str
    version: bytes  # what `program --version` printed


@dataclasses.dataclass
class Tools:
    clang_tidy: Tool
    scanner: Tool = None
    driver: Tool = None


def find_tool(environ, variable, names):
    """The tool the variable names, else the first of names on PATH, else
    None. A named tool that does not run is an error; a found one that does
    not run counts as missing."""
    named = environ.get(variable)
    program = named or next((found for found in map(shutil.which, names) if found), None)
    if not program:
        return None
    try:
        run = subprocess.run([program, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        problem = None if run.returncode == 0 else f"`{program} --version` exited with status {run.returncode}"
    except OSError as error:
        problem = error.strerror or str(error)
    if problem is None:
        return Tool(program, run.stdout)
    if named:
        raise LintError(f"lint: {variable} names {program}, which cannot be run: {problem}")
    return None


def find_tools(environ):
    """clang-tidy, the dependency scanner and the Clang driver, asked for
    their versions side by side."""
    wanted = [("CLANG_TIDY", ["clang-tidy-14", "clang-tidy"]),
              ("CLANG_SCAN_DEPS", ["clang-scan-deps-14", "clang-scan-deps"]),
              ("CLANG_DRIVER", ["clang-14", "clang"])]
    with concurrent.futures.ThreadPoolExecutor(len(wanted)) as pool:
        found = [pool.submit(find_tool, environ, variable, names) for variable, names in wanted]
        tools = Tools(*(future.result() for future in found))
    if tools.clang_tidy is None:
        raise LintError("lint: clang-tidy not found (Debian package clang-tidy)")
    return tools


def parse_jobs(value):
    """JOBS as a number of parallel runs (all cores when unset)."""
    if not value:
        return os.cpu_count() or 1
    if not re.fullmatch(r"[0-9]+", value) or int(value) == 0:
        raise LintError(f"lint: JOBS must be a whole number above 0, not {value!r}")
    return int(value)


class Cache:
    """Passes, kept as empty files named by their key (64 lowercase hex
    digits) in a folder named by the key's first two digits, under one
    folder outside every clone (like ccache's). Nothing else under that
    folder is ever written or deleted, so it may be shared with anything.
    An entry's mtime is its last use; one unused for 60 days is deleted, as
    it belongs to a tree long gone."""

    NAME = re.compile(r"[0-9a-f]{64}")
    FOLDER = re.compile(r"[0-9a-f]{2}")
    PRUNE_AFTER_S = 60 * 86400

    def __init__(self, folder):
        self.folder = folder

    @classmethod
    def open(cls, folder):
        """(The cache in folder, created if need be, or None; a note on why
        it cannot be used, or None)."""
        try:
            os.makedirs(folder, exist_ok=True)
            problem = None if os.access(folder, os.W_OK | os.X_OK) else "it cannot be written"
        except OSError as error:
            problem = error.strerror or str(error)
        if problem:
            return None, (f"lint: the cache {folder} cannot be used ({problem}): "
                          "every unit is checked afresh and no pass is stored")
        return cls(folder), None

    def path(self, key):
        assert Cache.NAME.fullmatch(key)
        return os.path.join(self.folder, key[:2], key)

    def holds(self, key):
        """Whether a pass is stored under key; its use is recorded."""
        try:
            os.utime(self.path(key), follow_symlinks=False)
            return True
        except OSError:
            return False

    def store(self, key):
        """Stores a pass under key, never through a symlink; None, or a note
        on why it could not."""
        folder = os.path.dirname(self.path(key))
        try:
            try:
                os.mkdir(folder)
            except FileExistsError:
                if not stat.S_ISDIR(os.lstat(folder).st_mode):
                    raise NotADirectoryError(20, "Not a directory", folder)
            os.close(os.open(self.path(key), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o644))
        except OSError as error:
            return f"lint: no pass can be stored in {self.folder} ({error.strerror or error})"
        return None

    def prune(self):
        old = time.time() - Cache.PRUNE_AFTER_S
        for folder in matching_names(self.folder, Cache.FOLDER, stat.S_ISDIR):
            for name in matching_names(os.path.join(self.folder, folder), Cache.NAME, stat.S_ISREG, old):
                if name.startswith(folder):
                    try:
                        os.unlink(os.path.join(self.folder, folder, name))
                    except OSError:
                        pass


def matching_names(folder, pattern, kind, older_than=None):
    """The names in folder that match pattern whose entries are of kind (not
    through a symlink) and, where given, modified before older_than."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = []
    for name in names:
        if not pattern.fullmatch(name):
            continue
        try:
            info = os.lstat(os.path.join(folder, name))
        except OSError:
            continue
        if kind(info.st_mode) and (older_than is None or info.st_mtime < older_than):
            found.append(name)
    return found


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
    entry, which fails the unit: see check)."""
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
    """The units: every entry whose file the database places in the checkout
    (through the path as written or through its real path), outside build/
    and the database's own folder, and matching the regular expression only.
    A relative `file` is taken in its entry's `directory`, and `..` segments
    are dropped as clang-tidy's database drops them. A unit is a source file
    with every compile command the database holds for it."""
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
    """Leaves the checkout's folder, as each of its spellings, out of paths
    and arguments."""

    def __init__(self, spellings):
        # Longest first, so that none is replaced inside a longer one.
        self.spellings = sorted(set(spellings), key=len, reverse=True)

    def path(self, path):
        for spelling in self.spellings:
            if path == spelling or path.startswith(spelling + "/"):
                return TOKEN + path[len(spelling):]
        return path

    def arg(self, arg):
        for spelling in self.spellings:
            arg = arg.replace(spelling, TOKEN)
        return arg


class Key:
    """A SHA-256 over length-prefixed fields (str, bytes or int), so that no
    two sequences of fields run together alike."""

    def __init__(self, *fields):
        self.digest = hashlib.sha256()
        self.add(*fields)

    def add(self, *fields):
        encoded = []
        for field in fields:
            if isinstance(field, str):
                field = os.fsencode(field)
            elif isinstance(field, int):
                field = b"%d" % field
            encoded += [b"%d\0" % len(field), field]
        self.digest.update(b"".join(encoded))
        return self

    def value(self):
        return self.digest.digest()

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


def absolute(paths, entries):
    """A unit's paths as a tool spells them, each relative one taken in the
    commands' folder; None when they have more than one folder to take it
    in."""
    folders = {entry.directory for entry in entries}
    if len(folders) > 1 and any(not path.startswith("/") for path in paths):
        return None
    folder = next(iter(folders))
    return [os.path.join(folder, path) for path in paths]


def scanner_database(units):
    """The database the scanner reads, as bytes: the units' commands with
    their response files expanded (the scanner takes @FILE from its own
    folder), each path's bytes as they are."""
    rows = [{"directory": entry.directory, "file": entry.file, "arguments": entry.arguments}
            for entries in units.values() for entry in entries if entry.arguments is not None]
    return json.dumps(rows, ensure_ascii=False).encode("utf-8", "surrogateescape")


def parse_scan(output, errors, units, spellings=()):
    """What clang-scan-deps' experimental-full output lists for each unit:
    the real paths of the files it reads, sorted. A unit is left out when
    any of its commands was not scanned."""
    # The scanner prints a byte that is not UTF-8 as U+FFFD: the checkout's
    # folder is put back as it is spelt.
    respell = [(shown, spelling) for spelling in spellings
               if (shown := os.fsencode(spelling).decode("utf-8", "replace")) != spelling]

    def path(name):
        for shown, spelling in respell:
            if name == shown or name.startswith(shown + "/"):
                return spelling + name[len(shown):]
        return name

    data = json.loads(output.decode("utf-8", "surrogateescape"))
    failed = {path(os.fsdecode(name))
              for name in re.findall(rb"^Error while scanning dependencies for (.*):$", errors, re.M)}
    files, counts = {}, {}
    for unit in data["translation-units"]:
        name = path(unit["input-file"])
        files.setdefault(name, set()).update(map(path, unit["file-deps"]))
        counts[name] = counts.get(name, 0) + 1
    scan = {}
    # By real path: the scanner, which shares what it learnt of the file
    # system among its threads, names a file by whichever spelling of it a
    # thread met first (src/a/../b.h or src/b.h), so a spelling is no name
    # to key by. clang-tidy names it by its own include paths.
    real = {}
    for name, entries in units.items():
        if name in failed or counts.get(name) != len(entries) or any(e.arguments is None for e in entries):
            continue
        read = absolute(list(files[name]), entries)
        if read is not None:
            for each in read:
                if each not in real:
                    real[each] = os.path.realpath(each)
            scan[name] = sorted({real[each] for each in read})
    return scan


def scan(scanner, units, spellings, jobs, folder):
    """Runs the scanner over every unit at once (its database written in
    folder): (what parse_scan returns, None), or (None, why there is none)."""
    path = os.path.join(folder, "compile_commands.json")
    with open(path, "wb") as file:
        file.write(scanner_database(units))
    try:
        process = subprocess.run([scanner, f"-compilation-database={path}", "-format=experimental-full", f"-j={jobs}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        return None, f"{scanner}: {error.strerror or error}"
    try:
        return parse_scan(process.stdout, process.stderr, units, spellings), None
    except (ValueError, KeyError, TypeError):
        return None, f"{scanner} printed no dependency list (exit status {process.returncode})"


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
    the driver cannot resolve them. The driver runs under the compiler's
    name, so it infers target and mode as clang-tidy's database does."""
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
    return parse_driver_output(run.stderr.replace(os.fsencode(folder), b"\0source\0"))


DRIVER_ARG = re.compile(rb'"((?:[^"\\]|\\.)*)"')


def parse_driver_output(text):
    """The lines of the driver's -### text; each command line split into its
    arguments, unescaped (the driver quotes each, with a backslash before
    each ", \\ and $), so that the checkout's folder can be left out of
    each argument however the driver escaped it."""
    lines = []
    for line in text.splitlines():
        if line.startswith(b' "'):
            lines.append([os.fsdecode(re.sub(rb"\\(.)", rb"\1", arg, flags=re.S)) for arg in DRIVER_ARG.findall(line)])
        else:
            lines.append([os.fsdecode(line)])
    return lines


def stamp(path):
    """What a change to the file changes (None for a missing one); ctime
    too, which no restored mtime (touch -r, cp -p, rsync -t) turns back."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_mtime_ns, info.st_ctime_ns, info.st_size, info.st_dev, info.st_ino)


def settings_id(lines, portable):
    """What a key holds of a shape's resolved settings: a digest of the
    driver's lines, the checkout's folder left out (computed once a shape,
    for every unit built with it)."""
    key = Key(len(lines))
    for line in lines:
        key.add(len(line), *map(portable.arg, line))
    return key.value()


@dataclasses.dataclass(frozen=True)
class Record:
    """What a key holds of a file, and whether it holds a probe."""
    id: bytes  # a digest of its path (the checkout's folder left out) and its bytes' SHA-256
    probes: bool  # looked for in the checkout's files and the units only


class Files:
    """Each file the keys read: its first stamp, taken before it is read so
    that a change after the read shows when the stamps are taken again, and
    its Record (None when it cannot be read)."""

    def __init__(self, portable, probed):
        self.portable = portable
        self.probed = probed  # whether a real path is one to look for probes in
        self.stamps, self.records = {}, {}

    def add(self, paths):
        new = [path for path in dict.fromkeys(paths) if path not in self.stamps]
        for path in new:
            self.stamps[path] = stamp(path)
        for path in new:
            try:
                with open(path, "rb") as file:
                    data = file.read()
            except OSError:
                self.records[path] = None
                continue
            probes = self.probed(path) and any(probe in data for probe in PROBES)
            self.records[path] = Record(Key(self.portable.path(path), hashlib.sha256(data).digest()).value(), probes)


@dataclasses.dataclass
class UnitKey:
    key: str
    reads: list  # the real paths of the files clang-tidy must read
    stamped: list  # every file the key read, and every .clang-tidy that could apply


def unit_key(unit, entries, reads, settings, files, common):
    """The unit's UnitKey, or None when what clang-tidy reads cannot be
    established. reads: the files the scanner lists for the unit (None when
    it listed none); settings: each driver shape's settings_id, or None."""
    if reads is None or any(entry.arguments is None for entry in entries):
        return None
    resolved = [settings.get(driver_shape(entry)) for entry in entries]
    if None in resolved:
        return None
    candidates = list(config_paths(unit))
    response_files = [path for entry in entries for path in entry.response_files]
    files.add(candidates + response_files + reads)
    configs = [path for path in candidates if files.stamps[path] is not None]
    records = [files.records[path] for path in configs + response_files + reads]
    if None in records or any(files.records[path].probes for path in reads):
        return None
    portable = files.portable
    key = Key(common, "commands", len(entries))
    for entry, resolved_id in zip(entries, resolved):
        key.add(portable.path(entry.directory), portable.path(entry.file), len(entry.arguments),
                *map(portable.arg, entry.arguments), resolved_id)
    # Each group one field of fixed-size ids; the files read in the order of
    # their ids, as their real paths' order moves with the checkout's folder.
    ids = [record.id for record in records]
    first, second = len(configs), len(configs) + len(response_files)
    key.add("configs", b"".join(ids[:first]), "response files", b"".join(ids[first:second]),
            "reads", b"".join(sorted(ids[second:])))
    return UnitKey(key.hexdigest(), reads, candidates + response_files + reads)


# --- The plan: what a run checks and what it may store --------------------

@dataclasses.dataclass
class Plan:
    build: str
    database: str
    selection: Selection
    tidy_args: list
    clang_tidy: str
    started: int  # time.time_ns() before anything was read
    database_stamp: tuple
    cache: Cache = None  # None: every unit is checked afresh, nothing is stored
    keys: dict = dataclasses.field(default_factory=dict)  # unit -> UnitKey or None
    files: Files = None
    notes: list = dataclasses.field(default_factory=list)  # said once each, at the end


def make_plan(root, build, only, tools, cache, jobs):
    """Reads the database, selects the units and, with a cache, composes each
    unit's key from one scan of every unit and the driver's settings of each
    shape of command, the two run side by side."""
    started = time.time_ns()
    database = os.path.join(build, "compile_commands.json")
    database_stamp = stamp(database)  # before it is read
    try:
        with open(database, encoding="utf-8", errors="surrogateescape") as file:
            entries = json.load(file)
    except (OSError, ValueError) as error:
        raise LintError(f"lint: {database} cannot be read: {error}")
    selection = select_units(entries, root, database, only)
    if not selection.units:
        what = f"matches {only!r}" if only else f"is in the checkout ({root})"
        raise LintError(f"lint: no translation unit of {database} {what}: nothing checked")
    spellings = selection.spellings
    tidy_args = TIDY_ARGS + [header_filter(sorted(regex_literal(spelling) for spelling in spellings))]
    plan = Plan(build, database, selection, tidy_args, tools.clang_tidy.program, started, database_stamp)
    if cache and not (tools.scanner and tools.driver):
        plan.notes.append("lint: no dependency scanner or Clang driver (clang-scan-deps-14 and clang-14, Debian "
                          "packages clang-tools-14 and clang-14): every unit is checked afresh")
        return plan
    if not cache:
        return plan
    units = selection.units
    with tempfile.TemporaryDirectory(prefix="qel-lint-") as folder:
        shapes = {driver_shape(entry) for entries in units.values() for entry in entries
                  if entry.arguments is not None}
        with concurrent.futures.ThreadPoolExecutor(jobs + 1) as pool:
            scanned = pool.submit(scan, tools.scanner.program, units, spellings, jobs, folder)
            settings = dict(zip(shapes, pool.map(
                lambda shape: resolve_settings(tools.driver.program, shape, folder), shapes)))
            reads, problem = scanned.result()
    portable = Portable(spellings)
    settings = {shape: None if lines is None else settings_id(lines, portable) for shape, lines in settings.items()}
    if reads is None:
        plan.notes.append(f"lint: the dependency scan failed ({problem}): every unit is checked afresh")
        return plan
    # The header filter as the checkout's folder, however many spellings of
    # it the database uses: each stands for the one folder.
    common = Key(KEY_FORMAT, tools.clang_tidy.version, tools.scanner.version, tools.driver.version,
                 *TIDY_ARGS, header_filter([TOKEN])).hexdigest()
    sources = {os.path.realpath(unit) for unit in units}
    plan.files = Files(portable, lambda path: path.startswith(root + "/") or path in sources)
    for unit, entries in units.items():
        plan.keys[unit] = unit_key(unit, entries, reads.get(unit), settings, plan.files, common)
    plan.cache = cache
    return plan


# --- The run --------------------------------------------------------------

@dataclasses.dataclass
class Verdict:
    passed: bool
    output: str = ""  # what clang-tidy printed
    reused: bool = False  # the pass came from the cache


def check(plan, unit):
    """The unit's Verdict: a stored pass, else clang-tidy's, its pass stored
    when confirm_and_store allows."""
    known = plan.keys.get(unit)
    if known and plan.cache.holds(known.key):
        return Verdict(True, reused=True)
    with tempfile.TemporaryDirectory(prefix="qel-lint-") as folder:
        # clang-tidy's frontend lists every file it read, system headers too.
        listing = os.path.join(folder, "headers")
        list_args = [f"--extra-arg={arg}" for arg in
                     ["-Xclang", "-header-include-file", "-Xclang", listing, "-Xclang", "-sys-header-deps"]]
        run = subprocess.run([plan.clang_tidy, "-p", plan.build, *plan.tidy_args, *(list_args if known else []), unit],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        verdict = Verdict(run.returncode == 0, run.stdout.decode("utf-8", "surrogateescape"))
        if verdict.passed and "Compile command not found." in verdict.output:
            # clang-tidy skips such a unit with status 0.
            return Verdict(False, verdict.output + f"{unit}: error: clang-tidy found no compile command for it\n")
        if verdict.passed and known:
            try:
                with open(listing, "rb") as file:
                    listed = parse_header_list(file.read())
            except OSError:
                plan.notes.append("lint: clang-tidy wrote no list of the files it read: no pass is stored")
            else:
                confirm_and_store(plan, unit, known, listed)
    return verdict


def parse_header_list(data):
    """The files of clang-tidy's -header-include-file list, one a line, each
    written as a C string literal's body (a backslash before each \\ and ",
    a line break as \\n)."""
    unescape = {b"n": b"\n"}
    return [os.fsdecode(re.sub(rb"\\(.)", lambda match: unescape.get(match[1], match[1]), line, flags=re.S))
            for line in data.split(b"\n") if line]


def confirm_and_store(plan, unit, known, listed):
    """Stores the unit's pass when clang-tidy read, by real path, the files
    its key was built from (listed: the headers it read; the source is not
    listed) and nothing the key read moved meanwhile."""
    listed = absolute(listed, plan.selection.units[unit])
    if listed is None or not same_files(known.reads, [unit, *listed]) or not steady(plan, known):
        return
    note = plan.cache.store(known.key)
    if note:
        plan.notes.append(note)


def same_files(expected, listed):
    """Whether two lists name the same files, compared by real path."""
    return {os.path.realpath(path) for path in expected} == {os.path.realpath(path) for path in listed}


def steady(plan, known):
    """Whether nothing the key read changed since its first stamp (a change
    undone with the old mtime shows in the ctime), none of it had changed in
    the 2 s before the run began (a later change within the same timestamp
    tick could go unseen), and no .clang-tidy file came or went."""
    if stamp(plan.database) != plan.database_stamp:
        return False
    for path in known.stamped:
        first = plan.files.stamps[path]
        if stamp(path) != first or (first is not None and first[0] >= plan.started - RACY_NS):
            return False
    return True


def run(plan, jobs):
    """Each unit's Verdict. Threads: each waits on its clang-tidy."""
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        units = plan.selection.units
        return dict(zip(units, pool.map(lambda unit: check(plan, unit), units)))


def report(verdicts, spellings):
    """The summary line (stdout) or the findings and the failure line
    (stderr); the exit status."""
    failed = [unit for unit, verdict in verdicts.items() if not verdict.passed]
    if failed:
        # Each header's findings once, however many units include it.
        finding = re.compile(r"^/.*: (warning|error): ")
        prefixes = tuple(spelling + "/" for spelling in spellings)
        lines = set()
        for verdict in verdicts.values():
            for line in verdict.output.splitlines():
                if finding.match(line):
                    lines.add(line[len(next((p for p in prefixes if line.startswith(p)), "")):])
        sys.stderr.write("".join(line + "\n" for line in sorted(lines)))
        print(f"lint: clang-tidy found problems in {len(failed)} of {len(verdicts)} translation units", file=sys.stderr)
        return 1
    reused = sum(verdict.reused for verdict in verdicts.values())
    print(f"lint: {len(verdicts)} translation units pass clang-tidy ({reused} unchanged since an earlier pass)")
    return 0


def main(argv, environ):
    # A relative XDG_CACHE_HOME is invalid and ignored, as the XDG base
    # directory rules say: it would put the cache wherever lint was started.
    xdg = environ.get("XDG_CACHE_HOME", "")
    cache_folder = environ.get("QEL_LINT_CACHE") or os.path.join(
        xdg if os.path.isabs(xdg) else os.path.expanduser("~/.cache"), "qel-lint")
    cache_folder = None if cache_folder == "off" else os.path.abspath(cache_folder)
    root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    os.chdir(root)
    build = argv[1] if len(argv) > 1 else "build/release"
    only = argv[2] if len(argv) > 2 else None
    try:
        jobs = parse_jobs(environ.get("JOBS"))
        tools = find_tools(environ)
        if not os.path.isfile(os.path.join(build, "compile_commands.json")):
            raise LintError(f"lint: {build}/compile_commands.json is missing; configure the build first")
        cache, note = Cache.open(cache_folder) if cache_folder else (None, None)
        plan = make_plan(root, build, only, tools, cache, jobs)
    except LintError as error:
        print(error, file=sys.stderr)
        return 2
    if note:
        plan.notes.insert(0, note)
    left_out = plan.selection.left_out(plan.database)
    if left_out:
        print(left_out, file=sys.stderr)
    verdicts = run(plan, jobs)
    for note in dict.fromkeys(plan.notes):
        print(note, file=sys.stderr)
    if plan.cache:
        plan.cache.prune()
    return report(verdicts, plan.selection.spellings)


if __name__ == "__main__":
    sys.exit(main(sys.argv, os.environ))
