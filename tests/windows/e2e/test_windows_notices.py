"""data/THIRD-PARTY-NOTICES.txt against what is really in quorvel.exe and
quorvel-phone.exe. They are linked with -static, so the libraries in them
show only in the linker's map (cmake/windows.cmake writes one beside each
program): every archive that gave code to a program must belong to a
section of the notices, every DLL a program imports must be Windows' own
or have one, and each section must hold its component's licence file word
for word wherever that file is on this machine (the source trees that
scripts/build-windows.sh unpacks, Debian's copyright files, ui/node_modules).

Needs QUORVEL_WINDOWS_BIN_DIR, the Windows build tree; not Wine.
"""
import os
import re
import subprocess
from collections import defaultdict
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[3]
NOTICES = SOURCE / "data" / "THIRD-PARTY-NOTICES.txt"
THIS_TEST = Path(__file__).resolve().relative_to(SOURCE)
WINDOWS_BIN_DIR = Path(os.environ.get("QUORVEL_WINDOWS_BIN_DIR", "build-windows")).resolve()
DEPS_SOURCES = Path(os.environ.get("QUORVEL_WINDOWS_DEPS",
                                   Path.home() / ".cache" / "quorvel-windows-deps")) / "src"
UI_PACKAGES = SOURCE / "ui" / "node_modules"
PROGRAMS = ["quorvel", "quorvel-phone"]
OBJDUMP = "x86_64-w64-mingw32-objdump"

# Shipped with every Windows: nothing to give notice of.
SYSTEM_DLLS = {"advapi32.dll", "avrt.dll", "bcrypt.dll", "iphlpapi.dll", "kernel32.dll",
               "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "user32.dll",
               "ws2_32.dll"}

GCC = "GCC runtime libraries"
MINGW = "mingw-w64 runtime"
WINPTHREADS = "mingw-w64 winpthreads"
# The notices section of each library file that may be linked in: static
# archives and start-up objects, and the DLLs the toolchain's libraries
# would be imported from without -static.
SECTION_OF = {
    "libopus.a": "libopus",
    "libspeexdsp.a": "libspeexdsp",
    "libqrencode.a": "libqrencode",
    "libcivetweb.a": "CivetWeb",
    "libstdc++.a": GCC, "libgcc.a": GCC, "libgcc_eh.a": GCC, "libssp.a": GCC,
    "crtbegin.o": GCC, "crtend.o": GCC,
    "libstdc++-6.dll": GCC, "libgcc_s_seh-1.dll": GCC, "libssp-0.dll": GCC,
    # Debian's mingw-w64 ships winpthreads as libpthread.a.
    "libpthread.a": WINPTHREADS, "libwinpthread.a": WINPTHREADS,
    "libwinpthread-1.dll": WINPTHREADS,
    "crt2.o": MINGW, "crt2u.o": MINGW, "libmingw32.a": MINGW, "libmingwex.a": MINGW,
    "libmoldname.a": MINGW, "libmsvcrt.a": MINGW, "libuuid.a": MINGW,
}
# Any other file of the toolchain's own Debian packages: an import library
# of Windows may hold helpers of the mingw-w64 runtime beside its stubs, as
# libws2_32.a does its IPv6 and getaddrinfo ones.
SECTION_OF_PACKAGE = {
    "mingw-w64-x86-64-dev": MINGW,
    "gcc-mingw-w64-x86-64-posix": GCC,
    "g++-mingw-w64-x86-64-posix": GCC,
}
# Ours, when they lie in the build tree: the core library and the archive
# CMake packs a program's own objects into.
OWN_ARCHIVES = {"libquorvel_core.a", "objects.a"}

# Components compiled in without an archive of their own, and what of
# each the linker map or the program itself shows.
COMPILED_IN = [
    ("nlohmann/json", "quorvel.map", b"nlohmann"),
    ("Svelte", "quorvel.exe", b"__svelte"),
    ("Inter", "quorvel.exe", b"Inter Variable"),
]


def runtime_exception(text: str) -> str:
    start = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    end = "requirements of the license of GCC."
    return text[start:text.index(end, start) + len(end)]


def expat_paragraph(text: str) -> str:
    """The stand-alone "License: Expat" paragraph of a Debian copyright
    file, without its indent and with its " ." lines blank again."""
    body = re.search(r"^License: Expat\n((?: .*\n?)+)", text, re.M).group(1)
    return "\n".join("" if line == " ." else line[1:] for line in body.splitlines())


# Section, where the licence file lives (absent there: skipped), the file
# in it, and the excerpt of the file that is the licence (None: all of it).
LICENCE_FILES = [
    ("libopus", DEPS_SOURCES, "opus/tree/COPYING", None),
    ("libspeexdsp", DEPS_SOURCES, "speexdsp/tree/COPYING", None),
    ("libqrencode", DEPS_SOURCES, "qrencode/tree/COPYING", None),
    ("CivetWeb", DEPS_SOURCES, "civetweb/tree/LICENSE.md", None),
    (WINPTHREADS, DEPS_SOURCES, "mingw-w64/tree/mingw-w64-libraries/winpthreads/COPYING", None),
    (MINGW, DEPS_SOURCES,
     "mingw-w64/tree/COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt", None),
    (GCC, Path("/usr/share"), "common-licenses/GPL-3", None),
    (GCC, Path("/usr/share"), "doc/gcc-mingw-w64-base/copyright", runtime_exception),
    ("nlohmann/json", Path("/usr/share"), "doc/nlohmann-json3-dev/copyright", expat_paragraph),
    ("Svelte", UI_PACKAGES, "svelte/LICENSE.md", None),
    ("esm-env", UI_PACKAGES, "esm-env/LICENSE", None),
    ("Inter", UI_PACKAGES, "@fontsource-variable/inter/LICENSE", None),
]


def notice_sections() -> dict[str, str]:
    pieces = re.split(r"^== (.+) ==$", NOTICES.read_text(encoding="utf-8"), flags=re.M)
    names = pieces[1::2]
    assert len(names) == len(set(names)), f"a heading repeats in {NOTICES}: {names}"
    return dict(zip(names, pieces[2::2]))


SECTIONS = notice_sections()


def words(text: str) -> str:
    return " ".join(text.split())


def require_section(name: str, what: str):
    assert name in SECTIONS, (
        f"{what}: its notice '== {name} ==' is missing from {NOTICES.relative_to(SOURCE)}; "
        f"add that section with the component's copyright lines and licence text")


def debian_package(path: Path) -> str | None:
    out = subprocess.run(["dpkg-query", "-S", str(path)], capture_output=True, text=True).stdout
    owner = re.match(r"([^:\s]+)(?::\S+)?: ", out)
    return owner.group(1) if owner else None


def section_of(path: Path) -> str | None:
    if path.name in SECTION_OF:
        return SECTION_OF[path.name]
    return SECTION_OF_PACKAGE.get(debian_package(path))


def imported_dlls(program: str) -> set[str]:
    out = subprocess.run([OBJDUMP, "-p", str(WINDOWS_BIN_DIR / f"{program}.exe")],
                         capture_output=True, text=True, check=True).stdout
    return {dll.lower() for dll in re.findall(r"^\s*DLL Name: (\S+)$", out, re.M)}


class LinkerMap:
    """What GNU ld's map says went into a program: the archive members it
    pulled in, the objects it loaded whole, and which members are no more
    than import stubs of a DLL (those alone add to .idata$ sections)."""

    def __init__(self, program: str):
        path = WINDOWS_BIN_DIR / f"{program}.map"
        assert path.is_file(), f"no linker map {path}: build with scripts/build-windows.sh"
        text = path.read_text(encoding="utf-8", errors="replace")
        pulled = text.split("\nDiscarded input sections")[0]
        self.members = set(re.findall(r"^(\S+\.a)\(([^()]+)\)$", pulled, re.M))
        self.objects = set(re.findall(r"^LOAD (\S+\.o(?:bj)?)$", text, re.M))
        self.stubs = set(re.findall(
            r"^ \.idata\$\d+\s+0x[0-9a-f]+\s+0x[0-9a-f]+ (\S+\.a)\(([^()]+)\)$", text, re.M))

    def code(self) -> dict[Path, list[str]]:
        """Every archive or object that gave code, with its members."""
        found = defaultdict(list)
        for archive, member in sorted(self.members - self.stubs):
            found[resolved(archive)].append(member)
        for obj in self.objects:
            found[resolved(obj)] = []
        return found


def resolved(path: str) -> Path:
    # The linker ran in the build tree and names our archives from there.
    return Path(os.path.normpath(WINDOWS_BIN_DIR / path))


@pytest.mark.parametrize("program", PROGRAMS)
def test_every_imported_dll_is_windows_own_or_has_a_notice(program):
    dlls = imported_dlls(program)
    assert "kernel32.dll" in dlls, f"objdump read no import table from {program}.exe: {dlls}"
    for dll in sorted(dlls - SYSTEM_DLLS):
        assert dll in SECTION_OF, (
            f"{program}.exe imports {dll}, which SYSTEM_DLLS does not know as Windows' own: if "
            f"it is a library to ship beside the program, add its notice to "
            f"{NOTICES.relative_to(SOURCE)} and map it to that section in SECTION_OF of "
            f"{THIS_TEST}; if Windows itself ships it, add it to SYSTEM_DLLS there")
        require_section(SECTION_OF[dll], f"{dll}, imported by {program}.exe")


@pytest.mark.parametrize("program", PROGRAMS)
def test_every_linked_archive_has_a_notice(program):
    linked = LinkerMap(program).code()
    own = [path for path in linked
           if path.name in OWN_ARCHIVES and path.is_relative_to(WINDOWS_BIN_DIR)]
    assert own, f"{program}.map names none of our own archives: is it a GNU ld map? {list(linked)}"
    for path, members in linked.items():
        if path in own:
            continue
        section = section_of(path)
        assert section, (
            f"{program}.exe links code from {path} ({', '.join(members[:3]) or 'loaded whole'}), "
            f"which no notice covers: add a section for its component to "
            f"{NOTICES.relative_to(SOURCE)} with its licence text, and map {path.name} to it in "
            f"SECTION_OF of {THIS_TEST}")
        require_section(section, f"{path}, linked into {program}.exe")


@pytest.mark.parametrize("section, file, needle", COMPILED_IN)
def test_what_is_compiled_in_has_a_notice(section, file, needle):
    assert needle in (WINDOWS_BIN_DIR / file).read_bytes(), (
        f"{file} no longer shows {needle!r}: if {section} is gone, drop it from COMPILED_IN "
        f"of {THIS_TEST} and its section from the notices")
    require_section(section, f"{section}, compiled into quorvel.exe")


@pytest.mark.parametrize("section, root, file, excerpt", LICENCE_FILES,
                         ids=[f"{entry[0]}:{entry[2]}" for entry in LICENCE_FILES])
def test_each_notice_holds_its_licence_verbatim(section, root, file, excerpt):
    if not root.is_dir():
        pytest.skip(f"{root} is absent here")
    path = root / file
    assert path.is_file(), f"{path} is missing: scripts/build-windows.sh or npm ci puts it there"
    licence = path.read_text(encoding="utf-8")
    licence = excerpt(licence) if excerpt else licence
    require_section(section, str(path))
    assert words(licence) in words(SECTIONS[section]), (
        f"the section '== {section} ==' of {NOTICES.relative_to(SOURCE)} does not hold the text "
        f"of {path} word for word: copy it there unchanged")
