"""scripts/lint.py's parts, in process: how it reads the compile database,
selects the units, leaves the checkout's folder out, reads each tool's output
and composes a key. No clang tool runs here (test_lint_cache.py runs them)."""

import importlib.util
import json
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("lint", ROOT / "scripts" / "lint.py")
lint = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lint)


@pytest.mark.parametrize("command, args", [
    ("g++ -c a.cpp", ["g++", "-c", "a.cpp"]),
    ("  g++   -c  a.cpp  ", ["g++", "-c", "a.cpp"]),
    ('g++ "-DX=a b" -c', ["g++", "-DX=a b", "-c"]),
    ("g++ '-DX=a \\b' -c", ["g++", "-DX=a \\b", "-c"]),
    ('g++ -DX=\\"s\\"', ["g++", '-DX="s"']),
    # In double quotes a backslash takes any next character, not only the
    # ones a POSIX shell escapes there.
    ('g++ "-DX=a\\b"', ["g++", "-DX=ab"]),
    ('g++ "-DX=a\\\\b"', ["g++", "-DX=a\\b"]),
    ('g++ -I"/a b"/c', ["g++", "-I/a b/c"]),
    ("g++ a\\ b", ["g++", "a b"]),
    # Only a space separates.
    ("g++\t-c", ["g++\t-c"]),
    ('g++ ""', ["g++", ""]),
], ids=lambda case: repr(case))
def test_a_command_is_split_as_clangs_database_splits_it(command, args):
    assert lint.split_command(command) == args


@pytest.mark.parametrize("command", ['g++ "-c', "g++ '-c", "g++ -c\\"])
def test_a_command_that_does_not_split_is_an_error(command):
    with pytest.raises(ValueError):
        lint.split_command(command)


@pytest.mark.parametrize("text, args", [
    ("-O2 -DX=1\n-Ifoo", ["-O2", "-DX=1", "-Ifoo"]),
    ("-DX='a b'\t\"-DY=c d\"", ["-DX=a b", "-DY=c d"]),
    ("-DX=a\\ b '\\n' \"\\q\"", ["-DX=a b", "n", "q"]),
    ("-DX=a\fb", ["-DX=a\fb"]),
    ("", []),
])
def test_a_response_file_is_split_as_llvms_gnu_tokenizer_splits_it(text, args):
    assert lint.split_response_file(text) == args


def test_response_files_expand_from_the_commands_folder_nested_too(tmp_path):
    (tmp_path / "outer.rsp").write_text("-O2 @inner.rsp -DOUTER\n")
    (tmp_path / "inner.rsp").write_text("-DINNER='a b'\n")
    args, read = lint.expand_response_files(["g++", "@outer.rsp", "@missing.rsp", "-c"], str(tmp_path))
    assert args == ["g++", "-O2", "-DINNER=a b", "-DOUTER", "@missing.rsp", "-c"]
    assert read == [str(tmp_path / "outer.rsp"), str(tmp_path / "inner.rsp")]
    (tmp_path / "loop.rsp").write_text("@loop.rsp\n")
    with pytest.raises(ValueError):
        lint.expand_response_files(["@loop.rsp"], str(tmp_path))


@pytest.fixture
def tree(tmp_path):
    """A checkout with a build folder, a source symlinked in from outside, a
    symlink to the checkout, and a folder outside it."""
    checkout = tmp_path / "qel"
    for folder in ["src", "build/release", "build/other"]:
        (checkout / folder).mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "shared.cpp").write_text("")
    (checkout / "src" / "shared.cpp").symlink_to(tmp_path / "outside" / "shared.cpp")
    (tmp_path / "link").symlink_to(checkout)
    return tmp_path


def entry(directory, file, command="g++ -c x"):
    return {"directory": str(directory), "file": str(file), "command": command}


def test_the_units_are_the_entries_the_database_places_in_the_checkout(tree):
    checkout, build = tree / "qel", tree / "qel" / "build" / "release"
    entries = [
        entry(build, checkout / "src" / "a.cpp"),
        entry(build, "../../src/b.cpp"),  # relative to its directory; .. dropped
        entry(checkout, "src/c.cpp"),
        entry(build, checkout / "src" / "a.cpp", "g++ -DOTHER -c x"),  # a second command of a.cpp
        entry(build, checkout / "src" / "shared.cpp"),  # symlinked in from outside
        entry(tree / "link", tree / "link" / "src" / "d.cpp"),  # through a symlink to the checkout
        entry(build, tree / "outside" / "e.cpp"),
        entry(build, build / "generated.cpp"),
        entry(build, checkout / "build" / "other" / "generated.cpp"),
        entry("../..", "src/f.cpp"),  # a relative directory, taken in the database's folder
    ]
    selection = lint.select_units(entries, str(checkout), str(build / "compile_commands.json"))
    src = checkout / "src"
    assert {unit: len(commands) for unit, commands in selection.units.items()} == {
        str(src / "a.cpp"): 2, str(src / "b.cpp"): 1, str(src / "c.cpp"): 1, str(src / "shared.cpp"): 1,
        str(tree / "link" / "src" / "d.cpp"): 1, str(src / "f.cpp"): 1}
    assert selection.spellings == [str(checkout), str(tree / "link")]
    assert (selection.outside, selection.built, selection.filtered) == (1, 2, 0)
    assert selection.left_out("db.json") == "lint: 3 entries of db.json left out: 1 outside the checkout, 2 in a build folder"


def test_a_filter_selects_by_the_files_path_and_must_be_a_valid_expression(tree):
    checkout, build = tree / "qel", tree / "qel" / "build" / "release"
    entries = [entry(build, checkout / "src" / name) for name in ["vec/a.cpp", "hd/b.cpp"]]
    selection = lint.select_units(entries, str(checkout), str(build / "db.json"), "src/vec/")
    assert list(selection.units) == [str(checkout / "src" / "vec" / "a.cpp")] and selection.filtered == 1
    with pytest.raises(lint.LintError, match=r"^lint: invalid FILE_REGEX '\(': missing \)"):
        lint.select_units(entries, str(checkout), str(build / "db.json"), "(")
    with pytest.raises(lint.LintError, match="entry 0 .* lacks a directory or a file"):
        lint.select_units([{"file": "a.cpp"}], str(checkout), str(build / "db.json"))


@pytest.mark.parametrize("method, given, expected", [
    ("path", "/work/qel/src/a.h", "\0checkout\0/src/a.h"),
    ("path", "/work/link/src/a.h", "\0checkout\0/src/a.h"),
    ("path", "/work/qel", "\0checkout\0"),
    ("path", "/work/qel2/src/a.h", "/work/qel2/src/a.h"),  # another folder that starts alike
    ("path", "/usr/include/qel/work/qel/a.h", "/usr/include/qel/work/qel/a.h"),  # only at the start
    ("arg", "-I/work/qel/src", "-I\0checkout\0/src"),
    ("arg", "-ffile-prefix-map=/work/qel=.", "-ffile-prefix-map=\0checkout\0=."),
    ("arg", "-I/work/qel2/src", "-I\0checkout\x002/src"),
    # As a C string literal spells it, only a folder with a " or a \ differs:
    # left as it is, so such a clone checks afresh.
    ("arg", '-DAT="/work/q\\"x\\"/qel"', '-DAT="/work/q\\"x\\"/qel"'),
])
def test_the_checkout_is_left_out_of_paths_and_arguments(method, given, expected):
    portable = lint.Portable(["/work/qel", "/work/link", '/work/q"x"/qel'])
    assert getattr(portable, method)(given) == expected


def test_the_driver_output_is_split_into_unescaped_arguments():
    text = (b'Debian clang version 14.0.6\nTarget: x86_64-pc-linux-gnu\n'
            b' "/usr/lib/llvm-14/bin/clang" "-cc1" "-D" "AT=\\"/a \\\\b\\"" "-target-cpu" "x86-64" "\\$x"\n')
    assert lint.parse_driver_output(text) == [
        ["Debian clang version 14.0.6"], ["Target: x86_64-pc-linux-gnu"],
        ["/usr/lib/llvm-14/bin/clang", "-cc1", "-D", 'AT="/a \\b"', "-target-cpu", "x86-64", "$x"]]


@pytest.mark.parametrize("shape_of", [
    lambda e: ["g++", "-O2", "-o", "out/a.o", "-c", e],
    lambda e: ["g++", "-O2", "-oout/a.o", "-c", "../src/a.cpp"],
])
def test_one_driver_run_serves_every_command_of_a_shape(shape_of):
    entry_ = lint.Entry("/b", "/src/a.cpp", shape_of("/src/a.cpp"))
    assert lint.driver_shape(entry_) == ("/b", "g++", ("-O2", "-c"), ".cpp")


def scan_output(*units):
    return json.dumps({"modules": [], "translation-units": [
        {"input-file": name, "file-deps": deps, "clang-context-hash": "H", "command-line": []}
        for name, deps in units]}).encode()


def test_a_scan_keeps_only_units_with_every_command_scanned():
    units = {name: [lint.Entry("/b", name, ["g++"])] * count
             for name, count in [("/s/one.cpp", 1), ("/s/two.cpp", 2), ("/s/half.cpp", 2), ("/s/failed.cpp", 1),
                                 ("/s/relative.cpp", 1)]}
    units["/s/two_folders.cpp"] = [lint.Entry("/b", "/s/two_folders.cpp", ["g++"]),
                                   lint.Entry("/c", "/s/two_folders.cpp", ["g++"])]
    output = scan_output(("/s/one.cpp", ["/s/one.cpp", "/s/a.h"]), ("/s/two.cpp", ["/s/two.cpp", "/s/a.h"]),
                         ("/s/two.cpp", ["/s/two.cpp", "/s/b.h"]), ("/s/half.cpp", ["/s/half.cpp"]),
                         ("/s/failed.cpp", ["/s/failed.cpp"]), ("/s/relative.cpp", ["/s/relative.cpp", "x/c.h"]),
                         ("/s/two_folders.cpp", ["/s/two_folders.cpp", "x/c.h"]),
                         ("/s/two_folders.cpp", ["/s/two_folders.cpp"]))
    scan = lint.parse_scan(output, b"Error while scanning dependencies for /s/failed.cpp:\nerror: x\n", units)
    assert scan == {"/s/one.cpp": ["/s/a.h", "/s/one.cpp"], "/s/two.cpp": ["/s/a.h", "/s/b.h", "/s/two.cpp"],
                    "/s/relative.cpp": ["/b/x/c.h", "/s/relative.cpp"]}


def test_a_scan_names_each_file_by_its_real_path(tmp_path):
    # The scanner names a file by the first spelling any of its threads met.
    (tmp_path / "src" / "a").mkdir(parents=True)
    (tmp_path / "src" / "b.h").write_text("")
    unit = str(tmp_path / "src" / "u.cpp")
    spellings = [f"{tmp_path}/src/a/../b.h", f"{tmp_path}/src/b.h"]
    scans = [lint.parse_scan(scan_output((unit, [unit, spelling])), b"", {unit: [lint.Entry("/b", unit, ["g++"])]})
             for spelling in spellings]
    assert scans[0] == scans[1] == {unit: sorted([str(tmp_path / "src" / "b.h"), unit])}


def test_clang_tidys_list_is_read_as_clang_escapes_it():
    assert lint.parse_header_list(b'/a \\"q\\" \\\\b\tc/x.h\n/d\\ne/y.h\n') == ['/a "q" \\b\tc/x.h', "/d\ne/y.h"]


def test_clang_tidys_list_is_compared_by_real_path(tmp_path):
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "a.h").write_text("")
    (tmp_path / "bin").mkdir()
    listed = lint.parse_header_list(f"{tmp_path}/bin/../include/a.h\n".encode())
    assert lint.same_files([str(tmp_path / "include" / "a.h")], listed)
    assert not lint.same_files([str(tmp_path / "include" / "a.h"), str(tmp_path / "b.h")], listed)


class Tree:
    """A unit's files and the scan of them, to compose keys from."""

    def __init__(self, folder, name="qel"):
        self.root = folder / name
        (self.root / "src").mkdir(parents=True)
        (self.root / ".clang-tidy").write_text("Checks: '-*'\n")
        (self.root / "src" / "unit.cpp").write_text('#include "unit.h"\n')
        (self.root / "src" / "unit.h").write_text("int x;\n")
        (self.root / "flags.rsp").write_text("-O2\n")
        self.unit = str(self.root / "src" / "unit.cpp")
        self.settings = [["Target: x86_64-pc-linux-gnu"], ["clang", "-cc1", "-target-cpu", "x86-64"]]

    def key(self, args=None, settings=None, reads=("unit.cpp", "unit.h"), outside=()):
        args = args or ["g++", f"-I{self.root}/src", "-c", self.unit]
        entry = lint.Entry(str(self.root), self.unit, args, [str(self.root / "flags.rsp")])
        reads = sorted([*(str(self.root / "src" / read) for read in reads), *map(str, outside)])
        root = str(self.root)
        portable = lint.Portable([root])
        files = lint.Files(portable, lambda path: path.startswith(root + "/"))
        shapes = {lint.driver_shape(entry): lint.settings_id(list(settings or self.settings), portable)}
        known = lint.unit_key(self.unit, [entry], reads, shapes, files, "common")
        return known and known.key


@pytest.mark.parametrize("change", [
    lambda t: (t.root / "src" / "unit.h").write_text("int y;\n"),
    lambda t: (t.root / "src" / "unit.h").write_text("int x;  // NOLINT\n"),
    lambda t: (t.root / ".clang-tidy").write_text("Checks: '-*,bugprone-*'\n"),
    lambda t: (t.root / "src" / ".clang-tidy").write_text("Checks: '-*'\n"),
    lambda t: (t.root / "flags.rsp").write_text("-O2 -Werror\n"),
    lambda t: {"args": ["g++", f"-I{t.root}/src", "-Wall", "-c", t.unit]},
    lambda t: {"args": ["aarch64-linux-gnu-g++", f"-I{t.root}/src", "-c", t.unit]},
    lambda t: {"settings": [t.settings[0], ["clang", "-cc1", "-target-cpu", "znver3"]]},
    lambda t: {"reads": ("unit.cpp", "unit.h", "unit.h.in")},
], ids=["a header's code", "a header's comment", "the .clang-tidy", "a nearer .clang-tidy", "a response file",
        "a flag", "the compiler's name", "the resolved CPU", "another file read"])
def test_the_key_changes_with_everything_that_decides_the_verdict(tmp_path, change):
    tree = Tree(tmp_path)
    (tree.root / "src" / "unit.h.in").write_text("")
    before = tree.key()
    assert before is not None
    given = change(tree)
    assert (tree.key(**given) if isinstance(given, dict) else tree.key()) != before


def test_the_key_is_the_same_for_a_clone_in_any_folder(tmp_path):
    # A system header, whose path sorts after some clones' and before others'.
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "system.h").write_text("")
    keys = {Tree(tmp_path / folder).key(outside=[tmp_path / "m" / "system.h"])
            for folder in ["plain", "Mein Ordner \u00fc", 'a "quoted" name', "tab\there", "zz",
                           os.fsdecode(b"byte \xff")]}
    assert len(keys) == 1 and None not in keys


def test_a_file_that_cannot_be_read_leaves_the_unit_without_a_key(tmp_path):
    tree = Tree(tmp_path)
    assert tree.key(reads=("unit.cpp", "gone.h")) is None


@pytest.mark.parametrize("text", [
    '#if __has_include("probe_only.h")\n#endif\n', "#if __has_include_next(<probe.h>)\n#endif\n",
    "const char* when = __TIMESTAMP__;\n", "const char* day = __DATE__;\n", "const char* now = __TIME__;\n",
])
def test_a_probe_or_a_date_in_the_checkout_leaves_the_unit_without_a_key(tmp_path, text):
    tree = Tree(tmp_path)
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "system.h").write_text(text)
    assert tree.key(outside=[tmp_path / "m" / "system.h"]) is not None  # outside the checkout
    (tree.root / "src" / "unit.h").write_text(text)
    assert tree.key() is None
