"""scripts/lint.sh's cache of clang-tidy passes: a stored pass is replayed only
for the text that passed. Each case lints a tiny checkout (the real script, a
.clang-tidy with the checks in question, one source file and a hand-written
compile_commands.json) with the real clang-tidy. Only passes are stored, so
a failure with the cache on is clang-tidy's own verdict."""

import os
import pathlib
import shutil
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

if not (shutil.which("clang-tidy-14") and shutil.which("clang++-14")):
    pytest.skip("clang-tidy-14 and clang++-14 are needed (scripts/install-deps.sh test)", allow_module_level=True)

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


def write(path, text):
    """Writes text, dated a minute back: the script keeps no pass for a file
    changed within the last moments before it looked."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    then = time.time_ns() - 60 * 10**9
    os.utime(path, ns=(then, then))


def compile_commands(checkout, *flag_sets):
    """The build's compile_commands.json: src/unit.cpp once per flag set, with
    the checkout's folder in the flags as CMake writes it (and in a macro
    defined on the command line, which -dD prints)."""
    build = checkout / "build" / "release"
    entries = []
    for at, flags in enumerate(flag_sets):
        command = (f"/usr/bin/g++ -I{checkout}/src -DQEL_CHECKOUT={checkout} {flags} "
                   f"-ffile-prefix-map={checkout}=. -std=c++20 -o unit{at}.o -c {checkout}/src/unit.cpp")
        entries.append(f'{{"directory": "{build}", "command": "{command}", "file": "{checkout}/src/unit.cpp"}}')
    write(build / "compile_commands.json", "[\n" + ",\n".join(entries) + "\n]\n")


def make_checkout(folder, source=PASSING, header=HEADER):
    (folder / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "lint.sh", folder / "scripts" / "lint.sh")
    write(folder / ".clang-tidy", CONFIG)
    write(folder / "src" / "unit.h", header)
    write(folder / "src" / "unit.cpp", source)
    write(folder / "src" / "fragment.cc", "inline int fragment() { return 1; }\n")
    compile_commands(folder, "-O2")
    return folder


def lint(checkout, cache, **env):
    """(passed, the summary or failure line) of scripts/lint.sh over checkout."""
    run = subprocess.run(["bash", str(checkout / "scripts" / "lint.sh"), "build/release"], capture_output=True,
                         text=True, timeout=120, env={**os.environ, "QEL_LINT_CACHE": str(cache), "JOBS": "2", **env})
    assert run.returncode in (0, 1), run.stderr
    lines = (run.stdout + run.stderr).strip().splitlines()
    return run.returncode == 0, lines[-1] if lines else ""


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
    compile_commands(checkout, "-O2", "-O2 -DQEL_ALT")
    assert not lint(checkout, cache)[0]


# A stand-in for clang-tidy or the preprocessor that runs the real one ($REAL)
# and, around its first call for src/unit.cpp, copies $BEFORE and then $AFTER
# (where set) over it: an edit made while the script runs. The copy keeps its
# source's date, a minute back (as rsync or tar would), so that no file looks
# freshly changed and only the keys and stamps compared after the pass tell.
EDITING_TOOL = """\
#!/bin/sh
case "$*" in
  *src/unit.cpp*)
    if [ ! -e "$0.called" ]; then
      : >"$0.called"
      [ -z "$BEFORE" ] || cp -p "$BEFORE" "$UNIT"
      "$REAL" "$@"; status=$?
      [ -z "$AFTER" ] || cp -p "$AFTER" "$UNIT"
      exit $status
    fi ;;
esac
exec "$REAL" "$@"
"""


@pytest.mark.parametrize("tool, before, after", [
    ("clang-tidy-14", "passing", None),
    ("clang-tidy-14", "passing", "failing"),
    ("clang++-14", None, "passing"),
], ids=["edited as clang-tidy starts", "edited while clang-tidy runs, then undone",
        "edited right after the first preprocessing"])
def test_a_pass_is_stored_only_for_the_text_that_was_checked(tmp_path, tool, before, after):
    checkout = make_checkout(tmp_path / "checkout", FAILING)
    cache = tmp_path / "cache"
    texts = {"passing": PASSING, "failing": FAILING}
    for name, text in texts.items():
        write(tmp_path / f"{name}.cpp", text)
    stand_in = tmp_path / "bin" / tool
    write(stand_in, EDITING_TOOL)
    stand_in.chmod(0o755)
    env = {"REAL": shutil.which(tool), "UNIT": str(checkout / "src" / "unit.cpp"),
           "BEFORE": str(tmp_path / f"{before}.cpp") if before else "",
           "AFTER": str(tmp_path / f"{after}.cpp") if after else ""}
    if tool == "clang-tidy-14":
        env["CLANG_TIDY"] = str(stand_in)
    else:
        env["PATH"] = f"{stand_in.parent}{os.pathsep}{os.environ['PATH']}"
    # The run reports the verdict on what clang-tidy saw: the passing text.
    assert lint(checkout, cache, **env)[0]
    write(checkout / "src" / "unit.cpp", FAILING)
    assert not lint(checkout, cache)[0]


def test_an_unchanged_unit_reuses_its_pass_in_this_and_another_clone(tmp_path):
    cache = tmp_path / "cache"
    first = make_checkout(tmp_path / "first")
    summary = "lint: 1 translation units pass clang-tidy ({} unchanged since an earlier pass)"
    assert lint(first, cache) == (True, summary.format(0))
    assert lint(first, cache) == (True, summary.format(1))
    second = make_checkout(tmp_path / "elsewhere" / "second")
    assert lint(second, cache) == (True, summary.format(1))
