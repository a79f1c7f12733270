"""scripts/lint.py's cache of clang-tidy passes: a stored pass is replayed only
for the text that passed. Each case lints a tiny checkout (the real script, a
.clang-tidy with the checks in question, one source file and a hand-written
compile_commands.json) with the real clang-tidy and dependency scanner. Only
passes are stored, so a failure with the cache on is clang-tidy's own
verdict. The key's parts, one by one, are in test_lint_keys.py."""

import calendar
import dataclasses
import importlib.util
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

if not (shutil.which("clang-tidy-14") and shutil.which("clang-scan-deps-14")):
    pytest.skip("clang-tidy-14 and clang-scan-deps-14 are needed (scripts/install-deps.sh test)", allow_module_level=True)

_spec = importlib.util.spec_from_file_location("lint", ROOT / "scripts" / "lint.py")
lint_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(lint_module)

# Its header filter, which matches "/src/" anywhere in a path, is overridden
# by the script's own, anchored at the checkout (see the case of a folder
# named src above it).
CONFIG = """\
Checks: '-*,bugprone-macro-parentheses,bugprone-reserved-identifier,bugprone-suspicious-include'
WarningsAsErrors: '*'
HeaderFilterRegex: '/src/'
"""

HEADER = """\
#pragma once

inline int half(int value) { return value / 2; }
"""

# Passes; its blank line 2 is where a directive can stand without moving a line.
PASSING = """\
#include "unit.h"

int quarter(int value) { return half(half(value)); }
#ifdef QEL_ALT
int _QelAlt = 1;
#endif
"""

# Fails only on a macro definition, which preprocessed text without -dD shows
# as the blank line a passing text has there.
FAILING = PASSING.replace("\n\n", "\n#define _QelFlag 1\n", 1)


def backdate(path):
    """Dates path a minute back: the script keeps no pass for a file or folder
    changed within the last moments before it looked."""
    then = time.time_ns() - 60 * 10**9
    os.utime(path, ns=(then, then))


def write(path, text):
    """Writes text (or bytes), the file and its folder dated a minute back."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    backdate(path)
    backdate(path.parent)


def compile_commands(checkout, *flag_sets, through=None):
    """The build's compile_commands.json: src/unit.cpp once per flag set, with
    the checkout's folder (spelled as `through`, a symlink to it, where given)
    in the flags as CMake writes it (and in a string macro defined on the
    command line), each command quoted for the shell."""
    where = through or checkout
    literal = '"' + str(where).replace("\\", "\\\\").replace('"', '\\"') + '"'
    entries = []
    for at, flags in enumerate(flag_sets):
        command = ["/usr/bin/g++", f"-I{where}/src", f"-DQEL_CHECKOUT={literal}", *flags,
                   f"-ffile-prefix-map={where}=.", "-std=c++20", "-o", f"unit{at}.o", "-c", f"{where}/src/unit.cpp"]
        entries.append({"directory": str(where / "build" / "release"), "command": shlex.join(command),
                        "file": f"{where}/src/unit.cpp"})
    write_database(checkout, entries)


def settle(folder):
    """Dates every folder under folder a minute back (see write)."""
    for parent, _, _ in os.walk(folder):
        backdate(parent)


def make_checkout(folder, source=PASSING, header=HEADER):
    (folder / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "lint.py", folder / "scripts" / "lint.py")
    write(folder / ".clang-tidy", CONFIG)
    write(folder / "src" / "unit.h", header)
    write(folder / "src" / "unit.cpp", source)
    write(folder / "src" / "fragment.cc", "inline int fragment() { return 1; }\n")
    compile_commands(folder, ["-O2"])
    settle(folder)
    return folder


def run_lint(checkout, cache, *args, timeout=120, **env):
    """scripts/lint.py over checkout, run as make runs it."""
    return subprocess.run(["python3", str(checkout / "scripts" / "lint.py"), "build/release", *args],
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "QEL_LINT_CACHE": str(cache), "JOBS": "2", **env})


def lint(checkout, cache, *args, **env):
    """(passed, the summary or failure line) of scripts/lint.py over checkout."""
    run = run_lint(checkout, cache, *args, **env)
    assert run.returncode in (0, 1, 2), run.stderr
    lines = (run.stdout + run.stderr).strip().splitlines()
    return run.returncode == 0, lines[-1] if lines else ""


def summary(reused):
    return f"lint: 1 translation units pass clang-tidy ({reused} unchanged since an earlier pass)"


@pytest.mark.parametrize("edit", [
    lambda text: text + "#define QEL_TWICE(x) x + x\n",
    lambda text: text + "#define _QelFlag 1\n",
    lambda text: text.replace("\n\n", "\n#define QEL_HALF(x) x / 2\n", 1),
], ids=["unexpanded macro appended", "reserved macro name appended", "blank line turned into a macro"])
def test_a_new_macro_definition_is_checked_though_nothing_expands_it(tmp_path, edit):
    checkout = make_checkout(tmp_path / "checkout")
    cache = tmp_path / "cache"
    assert lint(checkout, cache)[0]
    write(checkout / "src" / "unit.cpp", edit(PASSING))
    assert not lint(checkout, cache)[0]


# NOLINT comments, most of them where the preprocessor drops them: clang-tidy
# reads them from the file as it is. Each passes with its comment and fails
# with the comment blanked (the line kept, so no line number moves in the
# preprocessed text).
SUPPRESSED_INCLUDE = '#include "fragment.cc"  // NOLINT(bugprone-suspicious-include)'
SKIPPED_NOLINT_BLOCK = """\
#if 0
// NOLINTBEGIN(bugprone-macro-parentheses)
#endif
#define QEL_TWICE(x) x + x
#if 0
// NOLINTEND(bugprone-macro-parentheses)
#endif
"""
HEADER_DIRECTIVE_NOLINT = "#if 1  // NOLINTNEXTLINE(bugprone-reserved-identifier)\ninline int _QelHidden = 0;\n#endif\n"


@pytest.mark.parametrize("file, text, comments", [
    ("unit.cpp", PASSING + "int _QelNoted = 0;  // NOLINT(bugprone-reserved-identifier)\n",
     ["  // NOLINT(bugprone-reserved-identifier)"]),
    ("unit.cpp", PASSING.replace("\n\n", f"\n{SUPPRESSED_INCLUDE}\n", 1),
     ["  // NOLINT(bugprone-suspicious-include)"]),
    ("unit.cpp", PASSING + SKIPPED_NOLINT_BLOCK,
     ["// NOLINTBEGIN(bugprone-macro-parentheses)", "// NOLINTEND(bugprone-macro-parentheses)"]),
    ("unit.h", HEADER + HEADER_DIRECTIVE_NOLINT, ["  // NOLINTNEXTLINE(bugprone-reserved-identifier)"]),
], ids=["comment on a line of code", "comment on an #include line", "NOLINTBEGIN and NOLINTEND in #if 0 blocks",
        "header: comment on an #if line"])
def test_deleting_a_nolint_comment_is_checked(tmp_path, file, text, comments):
    checkout = make_checkout(tmp_path / "checkout", **{"source" if file == "unit.cpp" else "header": text})
    cache = tmp_path / "cache"
    assert lint(checkout, cache)[0]
    for comment in comments:
        text = text.replace(comment, "")
    write(checkout / "src" / file, text)
    assert not lint(checkout, cache)[0]
    assert not lint(checkout, "off")[0]


def test_every_compile_command_of_a_file_is_in_its_key(tmp_path):
    checkout = make_checkout(tmp_path / "checkout")
    cache = tmp_path / "cache"
    assert lint(checkout, cache)[0]
    # The same file built a second time, by a target whose flag reaches the
    # finding under #ifdef QEL_ALT: clang-tidy checks it under both commands.
    compile_commands(checkout, ["-O2"], ["-O2", "-DQEL_ALT"])
    assert not lint(checkout, cache)[0]


# A stand-in for clang-tidy or the dependency scanner that runs the real one
# ($REAL) and, around its first call whose arguments match $MATCH (one for
# src/unit.cpp by default), runs the shell commands $BEFORE and then $AFTER:
# an edit made while the script runs. Copies keep their
# source's date, a minute back (as rsync or tar would), so that no file looks
# freshly changed and only the keys and stamps compared after the pass tell.
EDITING_TOOL = """\
#!/bin/sh
case "$*" in
  $MATCH)
    if [ ! -e "$0.called" ]; then
      : >"$0.called"
      eval "$BEFORE"
      "$REAL" "$@"; status=$?
      eval "$AFTER"
      exit $status
    fi ;;
esac
exec "$REAL" "$@"
"""


def editing(tmp_path, tool, before, after):
    """The environment that puts the editing stand-in in place of tool; the
    commands find the texts at $PASSING and $FAILING, and may keep a file at
    $KEPT, all outside the checkout."""
    for name, text in {"passing": PASSING, "failing": FAILING}.items():
        write(tmp_path / f"{name}.cpp", text)
    stand_in = tmp_path / "bin" / tool
    write(stand_in, EDITING_TOOL)
    stand_in.chmod(0o755)
    env = {"REAL": shutil.which(tool), "BEFORE": before, "AFTER": after, "PASSING": str(tmp_path / "passing.cpp"),
           "MATCH": "*src/unit.cpp*" if tool == "clang-tidy-14" else "*-format=experimental-full*",
           "FAILING": str(tmp_path / "failing.cpp"), "KEPT": str(tmp_path / "kept")}
    if tool == "clang-tidy-14":
        env["CLANG_TIDY"] = str(stand_in)
    else:
        env["PATH"] = f"{stand_in.parent}{os.pathsep}{os.environ['PATH']}"
    return env


@pytest.mark.parametrize("tool, before, after", [
    ("clang-tidy-14", 'cp -p "$PASSING" "$UNIT"', ""),
    ("clang-tidy-14", 'cp -p "$PASSING" "$UNIT"', 'cp -p "$FAILING" "$UNIT"'),
    ("clang-scan-deps-14", "", 'cp -p "$PASSING" "$UNIT"'),
    # The file's own inode, size and mtime back as they were: only its ctime
    # tells.
    ("clang-tidy-14", 'cp -p "$UNIT" "$KEPT"; cat "$PASSING" >"$UNIT"', 'cat "$KEPT" >"$UNIT"; touch -r "$KEPT" "$UNIT"'),
    # The .clang-tidy, with a check that the failing text passes, while
    # clang-tidy runs, and back with its old mtime.
    ("clang-tidy-14", 'cp -p "$CONFIG" "$KEPT"; printf "Checks: \'-*,bugprone-macro-parentheses\'\\n" >"$CONFIG"',
     'cat "$KEPT" >"$CONFIG"; touch -r "$KEPT" "$CONFIG"'),
], ids=["edited as clang-tidy starts", "edited while clang-tidy runs, then undone",
        "edited right after the dependency scan", "edited and undone with the old mtime",
        ".clang-tidy edited while clang-tidy runs, put back with the old mtime"])
def test_a_pass_is_stored_only_for_the_text_that_was_checked(tmp_path, tool, before, after):
    checkout = make_checkout(tmp_path / "checkout", FAILING)
    cache = tmp_path / "cache"
    env = editing(tmp_path, tool, before, after)
    # The run reports the verdict on what clang-tidy saw: the passing text.
    assert lint(checkout, cache, UNIT=str(checkout / "src" / "unit.cpp"), CONFIG=str(checkout / ".clang-tidy"), **env)[0]
    write(checkout / "src" / "unit.cpp", FAILING)
    assert not lint(checkout, cache)[0]


def test_a_header_that_shadows_another_while_clang_tidy_runs_stores_nothing(tmp_path):
    # <shadowed.h> is found in src/lib, after the empty src/early; while
    # clang-tidy runs, a harmless one appears in src/early and goes again,
    # the folder's mtime put back.
    checkout = make_checkout(tmp_path / "checkout", PASSING.replace("\n\n", "\n#include <shadowed.h>\n", 1))
    write(checkout / "src" / "lib" / "shadowed.h", "inline int _QelShadowed = 0;\n")
    (checkout / "src" / "early").mkdir()
    settle(checkout)
    compile_commands(checkout, ["-O2", f"-I{checkout}/src/early", f"-I{checkout}/src/lib"])
    cache = tmp_path / "cache"
    env = editing(tmp_path, "clang-tidy-14",
                  'touch -r "$EARLY" "$KEPT"; echo "inline int shadowed = 0;" >"$EARLY/shadowed.h"',
                  'rm "$EARLY/shadowed.h"; touch -r "$KEPT" "$EARLY"')
    assert lint(checkout, cache, EARLY=str(checkout / "src" / "early"), **env)[0]
    assert not lint(checkout, cache)[0]


# The NOLINTs of a clone's source and header, each deleted in turn.
NOTED_SOURCE = PASSING + "int _QelNoted = 0;  // NOLINT(bugprone-reserved-identifier)\n"
NOTED_HEADER = HEADER + "inline int _QelHidden = 0;  // NOLINT(bugprone-reserved-identifier)\n"
NOLINT = "  // NOLINT(bugprone-reserved-identifier)"


def test_an_unchanged_unit_reuses_its_pass_in_this_and_another_clone(tmp_path):
    cache = tmp_path / "cache"
    first = make_checkout(tmp_path / "first")
    assert lint(first, cache) == (True, summary(0))
    assert lint(first, cache) == (True, summary(1))
    second = make_checkout(tmp_path / "elsewhere" / "second")
    assert lint(second, cache) == (True, summary(1))


# Clang escapes these in its line markers' names (octal bytes, \t, \"). A
# folder with a double quote is spelt apart in the database's string macro
# (see compile_commands), so that clone checks its unit afresh the first time.
@pytest.mark.parametrize("folder, reused", [
    ("Projekte-\u00fc", 1), ("tab\there", 1), (os.fsdecode(b"byte \xff"), 1), ('a "quoted" name', 0),
], ids=["non-ASCII letters", "a tab", "a byte that is not UTF-8", "double quotes"])
def test_a_clone_in_any_folder_reuses_the_passes_and_sees_each_deleted_nolint(tmp_path, folder, reused):
    cache = tmp_path / "cache"
    assert lint(make_checkout(tmp_path / "plain" / "qel", NOTED_SOURCE, NOTED_HEADER), cache) == (True, summary(0))
    checkout = make_checkout(tmp_path / folder / "qel", NOTED_SOURCE, NOTED_HEADER)
    assert lint(checkout, cache) == (True, summary(reused))
    for name, text in [("unit.cpp", NOTED_SOURCE), ("unit.h", NOTED_HEADER)]:
        write(checkout / "src" / name, text.replace(NOLINT, ""))
        assert not lint(checkout, cache)[0], name
        assert not lint(checkout, "off")[0], name
        write(checkout / "src" / name, text)
        assert lint(checkout, cache) == (True, summary(1))


# Flags that change what a preprocessor prints (no line markers) change
# nothing in what clang-tidy reads: the pass is kept, and still not replayed
# once a NOLINT is gone.
@pytest.mark.parametrize("flag", ["-P", "-fuse-line-directives"])
def test_flags_that_print_no_line_markers_keep_deleted_nolints_checked(tmp_path, flag):
    checkout = make_checkout(tmp_path / "checkout", NOTED_SOURCE)
    compile_commands(checkout, ["-O2", flag])
    cache = tmp_path / "cache"
    assert lint(checkout, cache) == (True, summary(0))
    assert lint(checkout, cache) == (True, summary(1))
    write(checkout / "src" / "unit.cpp", NOTED_SOURCE.replace(NOLINT, ""))
    assert not lint(checkout, cache)[0]


@pytest.mark.parametrize("run_through, database_through", [("link", None), (None, "link")],
                         ids=["run through a symlink", "database written through a symlink"])
def test_a_checkout_reached_through_a_symlink_lints_its_units(tmp_path, run_through, database_through):
    # The finding is in the header: it is reported only if the header filter
    # knows the checkout's folder as the database spells it.
    checkout = make_checkout(tmp_path / "checkout", header=NOTED_HEADER.replace(NOLINT, ""))
    link = tmp_path / "link"
    link.symlink_to(checkout)
    compile_commands(checkout, ["-O2"], through=link if database_through else None)
    run = link if run_through else checkout
    for cache in (tmp_path / "cache", "off"):
        passed, last = lint(run, cache)
        assert not passed and last == "lint: clang-tidy found problems in 1 of 1 translation units"
    write(checkout / "src" / "unit.h", NOTED_HEADER)
    assert lint(run, tmp_path / "cache") == (True, summary(0))
    assert lint(run, tmp_path / "cache") == (True, summary(1))


def test_a_database_written_through_a_symlink_reuses_the_passes(tmp_path):
    checkout = make_checkout(tmp_path / "checkout")
    (tmp_path / "link").symlink_to(checkout)
    cache = tmp_path / "cache"
    assert lint(checkout, cache) == (True, summary(0))
    compile_commands(checkout, ["-O2"], through=tmp_path / "link")
    assert lint(checkout, cache) == (True, summary(1))


def test_a_run_that_selects_no_unit_fails(tmp_path):
    checkout = make_checkout(tmp_path / "checkout")
    assert lint(checkout, tmp_path / "cache", "no_such_file") == (
        False, f"lint: no translation unit of build/release/compile_commands.json matches 'no_such_file': nothing checked")


def test_a_folder_named_src_above_the_checkout_changes_no_verdict(tmp_path):
    # A vendored header with a finding, outside the checkout's src/: a
    # header filter matching "/src/" anywhere in the path would report it in
    # the second clone only.
    cache = tmp_path / "cache"
    source = PASSING.replace("\n\n", "\n#include <vendored.h>\n", 1)
    for at, parent in enumerate(["code", "src"]):
        checkout = make_checkout(tmp_path / parent / "qel", source)
        write(checkout / "third_party" / "vendored.h", "inline int _QelVendored = 0;\n")
        compile_commands(checkout, ["-O2", f"-I{checkout}/third_party"])
        assert lint(checkout, cache) == (True, summary(at))
        assert lint(checkout, "off")[0]


def test_lint_runs_on_threads_where_processes_cannot_share_a_queue(tmp_path):
    # Python built without working POSIX semaphores, as on some platforms.
    write(tmp_path / "site" / "sitecustomize.py", "import sys\nsys.modules['multiprocessing.synchronize'] = None\n")
    env = {"PYTHONPATH": str(tmp_path / "site")}
    checkout = make_checkout(tmp_path / "checkout")
    assert lint(checkout, tmp_path / "cache", **env) == (True, summary(0))
    assert lint(checkout, tmp_path / "cache", **env) == (True, summary(1))
    write(checkout / "src" / "unit.cpp", FAILING)
    assert lint(checkout, tmp_path / "cache", **env) == (False, "lint: clang-tidy found problems in 1 of 1 translation units")


def write_database(checkout, entries):
    """compile_commands.json from (compiler and flags, source) pairs, each in
    build/release, or given whole as a dict."""
    rows = []
    for at, entry in enumerate(entries):
        if isinstance(entry, dict):
            rows.append(entry)
            continue
        command, source = entry
        rows.append({"directory": str(checkout / "build" / "release"), "file": str(checkout / source),
                     "command": shlex.join([*command, "-o", f"unit{at}.o", "-c", str(checkout / source)])})
    # As CMake writes it: a path's bytes as they are, not UTF-8 or not.
    write(checkout / "build" / "release" / "compile_commands.json",
          (json.dumps(rows, indent=1, ensure_ascii=False) + "\n").encode("utf-8", "surrogateescape"))
    settle(checkout)


# Each case: a checkout that passes; an edit clang-tidy sees but a key
# that imitates its frontend, instead of following it, would miss; the
# verdict with the cache on and off after the edit.
C_SOURCE = """\
#ifdef __cplusplus
#include "cpp_only.h"
#else
#include "c_only.h"
#endif
int qel_c_unit(void) { return 0; }
"""
TARGET_SOURCE = """\
#ifdef __aarch64__
#include "arm_only.h"
#else
#include "host_only.h"
#endif
int qel_target_unit() { return 0; }
"""
UNUSED_SOURCE = PASSING + "inline void spare() { int unused = 0; }\n"


def branch_unit(name, source, compiler, taken, other):
    """A unit whose source includes the header taken only under the
    language or target its compiler implies, the other otherwise; the edit
    puts a finding in the header taken."""
    def make(checkout):
        write(checkout / "src" / name, source)
        for header in [taken, other]:
            write(checkout / "src" / header, "int qel_header(void);\n")
        write_database(checkout, [([*compiler, f"-I{checkout}/src"], f"src/{name}")])
        return lambda: write(checkout / "src" / taken, "int _QelTaken;\n")
    return make


c_unit = branch_unit("unit.c", C_SOURCE, ["/usr/bin/cc", "-O2"], taken="c_only.h", other="cpp_only.h")
aarch64_unit = branch_unit("unit.cpp", TARGET_SOURCE, ["aarch64-linux-gnu-g++", "-std=c++20"], taken="arm_only.h",
                           other="host_only.h")


def response_file_unit(checkout):
    write(checkout / "src" / "unit.cpp", UNUSED_SOURCE)
    write(checkout / "build" / "release" / "flags.rsp", f"-I{checkout}/src -std=c++20\n")
    write_database(checkout, [(["/usr/bin/g++", "@flags.rsp"], "src/unit.cpp")])
    return lambda: write(checkout / "build" / "release" / "flags.rsp",
                         f"-I{checkout}/src -std=c++20 -Werror=unused-variable\n")


def folder_in_a_source_unit(checkout):
    # The folder as a valid string literal, then the same bytes unescaped,
    # which the preprocessor takes (two literals around an identifier) and
    # the compiler rejects.
    literal = str(checkout).replace("\\", "\\\\").replace('"', '\\"')
    write(checkout / "src" / "unit.cpp", PASSING + f'const char* where = "{literal}";\n')
    return lambda: write(checkout / "src" / "unit.cpp", PASSING + f'const char* where = "{checkout}";\n')


def relative_file_unit(checkout):
    write_database(checkout, [{"directory": str(checkout), "file": "src/unit.cpp",
                               "command": f"/usr/bin/g++ -Isrc -std=c++20 -c src/unit.cpp"}])
    return lambda: write(checkout / "src" / "unit.cpp", FAILING)


@pytest.mark.parametrize("make, folder", [
    (c_unit, "checkout"), (aarch64_unit, "checkout"), (response_file_unit, "checkout"),
    (folder_in_a_source_unit, 'a " quoted " name'), (relative_file_unit, "checkout"),
], ids=["C unit with a header only C includes", "target implied by the compiler's name",
        "response file whose flags change", "folder with a quote spelled in the source", "relative file entry"])
def test_a_pass_is_replayed_only_under_what_clang_tidy_itself_read(tmp_path, make, folder):
    checkout = make_checkout(tmp_path / folder / "qel")
    edit = make(checkout)
    cache = tmp_path / "cache"
    assert lint(checkout, cache, timeout=60)[0]
    edit()
    assert not lint(checkout, cache, timeout=60)[0]
    assert not lint(checkout, "off", timeout=60)[0]


def test_a_source_symlinked_in_from_outside_is_linted(tmp_path):
    checkout = make_checkout(tmp_path / "checkout")
    write(tmp_path / "outside" / "shared.cpp", "int _QelShared = 0;\n")
    (checkout / "src" / "shared.cpp").symlink_to(tmp_path / "outside" / "shared.cpp")
    write_database(checkout, [(["/usr/bin/g++", f"-I{checkout}/src", "-std=c++20"], source)
                              for source in ["src/unit.cpp", "src/shared.cpp"]])
    for cache in (tmp_path / "cache", "off"):
        assert lint(checkout, cache) == (False, "lint: clang-tidy found problems in 1 of 2 translation units")
        assert lint(checkout, cache, "shared") == (False, "lint: clang-tidy found problems in 1 of 1 translation units")


@pytest.mark.parametrize("args, code, message", [
    (["("], 2, "lint: invalid FILE_REGEX '(': missing ), unterminated subpattern at position 0"),
    (["no_such_file"], 2, "lint: no translation unit of build/release/compile_commands.json matches 'no_such_file': "
                          "nothing checked"),
], ids=["invalid filter", "filter that selects nothing"])
def test_a_run_that_cannot_check_anything_exits_2(tmp_path, args, code, message):
    run = run_lint(make_checkout(tmp_path / "checkout"), tmp_path / "cache", *args)
    assert (run.returncode, run.stderr.strip().splitlines()[-1]) == (code, message)


def test_commands_and_response_files_split_as_clang_tidy_splits_them(tmp_path):
    # The key and the scanner take a command's arguments from the script's
    # own splitting: clang-tidy's driver, asked with -v, is the oracle.
    checkout = make_checkout(tmp_path / "checkout")
    build = checkout / "build" / "release"
    write(build / "flags.rsp", "-DR1='x\\y' -DR2=p\\q -DR3=\"m\\n\"\n-DR4=u\\ v\t-DR5='s\\'t' -DR6=a\fb @inner.rsp\n")
    write(build / "inner.rsp", "-DR7=\"in ner\"\n")
    command = ("/usr/bin/g++ -DC1=\"x\\y\" -DC2=p\\q -DC3='m\\n' -DC4=u\\ v -DC5=\"s t\" -DC6=a\tb '-DC7=\"q\"' "
               f"@flags.rsp -I{checkout}/src -std=c++20 -c {checkout}/src/unit.cpp")
    write_database(checkout, [{"directory": str(build), "file": str(checkout / "src" / "unit.cpp"), "command": command}])
    run = subprocess.run(["clang-tidy-14", "-p", str(build), "--extra-arg=-v", str(checkout / "src" / "unit.cpp")],
                         capture_output=True, cwd=checkout)
    cc1 = next(line for line in lint_module.parse_driver_output(run.stderr) if "-cc1" in line)
    seen = [value for flag, value in zip(cc1, cc1[1:]) if flag == "-D" and value[:1] in ("C", "R")]
    args, _ = lint_module.expand_response_files(lint_module.split_command(command), str(build))
    assert seen == [arg[2:] for arg in args if arg.startswith("-D")]
    assert len(seen) == 14


def test_an_entry_clang_tidy_finds_no_command_for_fails(tmp_path):
    # A relative directory: the script takes it in the database's folder,
    # clang-tidy finds no command for the file and skips it with status 0.
    checkout = make_checkout(tmp_path / "checkout")
    write_database(checkout, [{"directory": "../..", "file": "src/unit.cpp",
                               "command": "/usr/bin/g++ -Isrc -std=c++20 -c src/unit.cpp"}])
    for cache in (tmp_path / "cache", "off"):
        run = run_lint(checkout, cache)
        assert run.returncode == 1
        assert "src/unit.cpp: error: clang-tidy found no compile command for it" in run.stderr


@pytest.mark.parametrize("make", [c_unit, response_file_unit, relative_file_unit],
                         ids=["C unit", "response file", "relative file entry"])
def test_an_unchanged_unit_of_each_kind_is_reused(tmp_path, make):
    checkout = make_checkout(tmp_path / "checkout")
    make(checkout)
    cache = tmp_path / "cache"
    assert lint(checkout, cache) == (True, summary(0))
    assert lint(checkout, cache) == (True, summary(1))


def test_a_change_after_the_first_stamps_or_just_before_the_run_stores_nothing(tmp_path):
    # The plan's own keys and stamps, taken again as a run ends.
    checkout = make_checkout(tmp_path / "checkout")
    build = checkout / "build" / "release"
    unit, header, config = (checkout / "src" / "unit.cpp", checkout / "src" / "unit.h", checkout / ".clang-tidy")

    def steady(edit=None, **changes):
        tools = lint_module.find_tools(os.environ)
        plan = lint_module.make_plan(str(checkout), str(build), None, tools, lint_module.Cache(str(tmp_path / "c")), 2)
        plan = dataclasses.replace(plan, **changes)
        if edit:
            edit()
        return lint_module.steady(plan, plan.keys[str(unit)])

    def put_back(path):
        """Rewrites path with its own bytes and mtime: only its ctime tells."""
        kept = path.stat()
        path.write_bytes(path.read_bytes())
        os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))

    assert steady()
    for path in [unit, header, config, build / "compile_commands.json"]:
        assert not steady(lambda path=path: put_back(path)), path.name
    nearer = checkout / "src" / ".clang-tidy"
    assert not steady(lambda: write(nearer, CONFIG))  # a config appears
    nearer.unlink()
    settle(checkout)
    assert not steady(started=header.stat().st_mtime_ns + lint_module.RACY_NS // 2)


# What a probe finds or misses is read by no one: neither the scanner nor
# clang-tidy lists a header the unit never includes.
@pytest.mark.parametrize("present", [True, False], ids=["probed header deleted", "probed header added"])
def test_a_unit_that_probes_for_a_header_stores_no_pass(tmp_path, present):
    source = PASSING + f'#if {"!" if present else ""}__has_include("probe_only.h")\nint _QelProbed = 0;\n#endif\n'
    checkout = make_checkout(tmp_path / "checkout", source)
    probed = checkout / "src" / "probe_only.h"
    if present:
        write(probed, "")
    cache = tmp_path / "cache"
    assert lint(checkout, cache) == (True, summary(0))
    assert lint(checkout, cache) == (True, summary(0))
    if present:
        probed.unlink()
    else:
        write(probed, "")
    settle(checkout)
    assert not lint(checkout, cache)[0]
    assert not lint(checkout, "off")[0]


def test_a_unit_that_reads_its_date_stores_no_pass(tmp_path):
    checkout = make_checkout(tmp_path / "checkout", PASSING + "static_assert(__TIMESTAMP__[23] == '0', \"a year ending in 0\");\n")
    unit = checkout / "src" / "unit.cpp"
    cache = tmp_path / "cache"
    for year, passes in [(2020, True), (2020, True), (2021, False)]:
        # Re-dated, its bytes unchanged.
        then = calendar.timegm((year, 6, 1, 12, 0, 0)) * 10**9
        os.utime(unit, ns=(then, then))
        assert lint(checkout, cache) == ((True, summary(0)) if passes else
                                         (False, "lint: clang-tidy found problems in 1 of 1 translation units"))
    assert not lint(checkout, "off")[0]


def test_the_cache_deletes_and_writes_only_its_own_entries(tmp_path):
    cache = tmp_path / "cache"
    key = "ab" + "0123456789abcdef" * 3 + "0123456789abcd"
    (tmp_path / "elsewhere").mkdir()
    (cache / "ef").parent.mkdir()
    (cache / "ef").symlink_to(tmp_path / "elsewhere")
    kept = [cache / "notes" / "old.txt", cache / key, cache / "cd" / key, cache / "ab" / key.upper(),
            cache / "ab" / (key + ".tmp"), cache / "ab" / key[:-1], tmp_path / "elsewhere" / ("ef" + key[2:])]
    pruned = cache / "ab" / key
    old = time.time() - 100 * 86400
    for path in [*kept, pruned]:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
        os.utime(path, (old, old))
    assert lint(make_checkout(tmp_path / "checkout"), cache) == (True, summary(0))
    assert [path for path in kept if not path.exists()] == [] and not pruned.exists()
    stored = [path for path in cache.rglob("*") if path.is_file() and path not in kept]
    assert len(stored) == 1 and stored[0].parent.name == stored[0].name[:2]


def test_the_cache_stores_nothing_through_a_symlink(tmp_path):
    cache, elsewhere = tmp_path / "cache", tmp_path / "elsewhere"
    elsewhere.mkdir()
    cache.mkdir()
    for at in range(256):
        (cache / f"{at:02x}").symlink_to(elsewhere)
    run = run_lint(make_checkout(tmp_path / "checkout"), cache)
    assert (run.returncode, run.stdout.strip()) == (0, summary(0))
    assert run.stderr.strip().endswith(f"lint: no pass can be stored in {cache} (Not a directory)")
    assert list(elsewhere.iterdir()) == []


def test_the_cache_defaults_to_the_users_cache_folder_never_a_relative_one(tmp_path):
    # XDG_CACHE_HOME must be absolute; a relative one is ignored.
    checkout, home, start = make_checkout(tmp_path / "checkout"), tmp_path / "home", tmp_path / "start"
    start.mkdir()
    for xdg, folder in [("rel", home / ".cache" / "qel-lint"), (str(tmp_path / "xdg"), tmp_path / "xdg" / "qel-lint")]:
        run = subprocess.run(["python3", str(checkout / "scripts" / "lint.py"), "build/release"], cwd=start,
                             capture_output=True, text=True, timeout=120,
                             env={**os.environ, "QEL_LINT_CACHE": "", "XDG_CACHE_HOME": xdg, "HOME": str(home),
                                  "JOBS": "2"})
        assert (run.returncode, run.stdout.strip()) == (0, summary(0)), run.stderr
        assert len([path for path in folder.rglob("*") if path.is_file()]) == 1
    assert list(start.iterdir()) == []


def read_only_run(folder):
    """A command prefix under which folder cannot be written: for root, a
    private mount namespace with folder bound read-only in it."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        return []
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("root cannot make a folder read-only here (unshare -m is refused)")
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"',
            str(folder)]


@pytest.mark.parametrize("cache_is", ["read-only", "a file"])
def test_a_cache_that_cannot_be_written_checks_every_unit_and_says_why(tmp_path, cache_is):
    cache = tmp_path / "cache"
    prefix = []
    if cache_is == "a file":
        cache.write_text("")
    else:
        cache.mkdir()
        prefix = read_only_run(cache)
    checkout = make_checkout(tmp_path / "checkout")
    for source, code, last in [(PASSING, 0, summary(0)), (PASSING, 0, summary(0)),
                               (FAILING, 1, "lint: clang-tidy found problems in 1 of 1 translation units")]:
        write(checkout / "src" / "unit.cpp", source)
        run = subprocess.run([*prefix, "python3", str(checkout / "scripts" / "lint.py"), "build/release"],
                             capture_output=True, text=True, timeout=120,
                             env={**os.environ, "QEL_LINT_CACHE": str(cache), "JOBS": "2"})
        said = run.stdout if code == 0 else run.stderr
        assert (run.returncode, said.strip().splitlines()[-1]) == (code, last), run.stderr
        notes = [line for line in run.stderr.splitlines() if line.startswith(f"lint: the cache {cache} ")]
        assert len(notes) == 1 and notes[0].endswith("every unit is checked afresh and no pass is stored")
    if cache_is == "read-only":
        assert list(cache.iterdir()) == []


@pytest.mark.parametrize("env, message", [
    ({"JOBS": "abc"}, "lint: JOBS must be a whole number above 0, not 'abc'"),
    ({"JOBS": "0"}, "lint: JOBS must be a whole number above 0, not '0'"),
    ({"CLANG_TIDY": "/no/such/clang-tidy"},
     "lint: CLANG_TIDY names /no/such/clang-tidy, which cannot be run: No such file or directory"),
    ({"CLANG_SCAN_DEPS": "/no/such/clang-scan-deps"},
     "lint: CLANG_SCAN_DEPS names /no/such/clang-scan-deps, which cannot be run: No such file or directory"),
    ({"CLANG_DRIVER": "/no/such/clang"},
     "lint: CLANG_DRIVER names /no/such/clang, which cannot be run: No such file or directory"),
    ({"CLANG_DRIVER": "/bin/false"}, "lint: CLANG_DRIVER names /bin/false, which cannot be run: "
                                     "`/bin/false --version` exited with status 1"),
], ids=["JOBS=abc", "JOBS=0", "CLANG_TIDY missing", "CLANG_SCAN_DEPS missing", "CLANG_DRIVER missing",
        "CLANG_DRIVER fails"])
def test_a_bad_setting_is_an_error_that_names_it(tmp_path, env, message):
    run = run_lint(make_checkout(tmp_path / "checkout"), tmp_path / "cache", **env)
    assert (run.returncode, run.stderr.strip().splitlines()) == (2, [message])


# A write to a guarded member without its lock, under the project's own
# .clang-tidy and lock annotations, in a build configured without -Werror.
UNLOCKED_WRITE = """\
#include "common/thread_annotations.h"
namespace {
qel::Mutex mutex;
int guarded QEL_GUARDED_BY(mutex) = 0;
}  // namespace
void qel_write_unlocked() { guarded = 1; }
"""


def test_the_lock_analysis_is_reported_without_werror(tmp_path):
    checkout = make_checkout(tmp_path / "checkout", PASSING + UNLOCKED_WRITE)
    write(checkout / ".clang-tidy", (ROOT / ".clang-tidy").read_text())
    write(checkout / "src" / "common" / "thread_annotations.h", (ROOT / "src" / "common" / "thread_annotations.h").read_text())
    settle(checkout)
    for cache in (tmp_path / "cache", "off"):
        run = run_lint(checkout, cache)
        assert run.returncode == 1, run.stdout
        assert "writing variable 'guarded' requires holding mutex 'mutex' exclusively" in run.stderr
    write(checkout / "src" / "unit.cpp", PASSING + UNLOCKED_WRITE.replace("guarded = 1;", "qel::MutexLock lock(mutex); guarded = 1;"))
    assert lint(checkout, tmp_path / "cache") == (True, summary(0))
