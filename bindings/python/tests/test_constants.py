"""The numbers the bindings take from the C headers, held to the headers: every define of a group
has its counterpart with the same value, and no counterpart is made up."""

import re
from pathlib import Path

import pytest

import calderix._constants as constants

SOURCE = Path(__file__).resolve().parent.parent.parent.parent
HEADERS = [SOURCE / "include" / "calderix.h", SOURCE / "include" / "calderix_stream.h"]
CSHARP = SOURCE / "bindings" / "csharp" / "Calderix.cs"

# The groups of defines the Python package mirrors whole (a new group: one more prefix here).
PYTHON_GROUPS = ["CALDERIX_RESULT_", "CALDERIX_INFO_", "CALDERIX_STREAM_", "CALDERIX_RUN_", "CALDERIX_EVENT_",
                 "CALDERIX_SENSOR_", "CALDERIX_LOG_", "CALDERIX_IMAGE_MODE_", "CALDERIX_SUPERVISION_",
                 "CALDERIX_HEALTH_", "CALDERIX_REGION_",
                 "CALDERIX_ALARM_"]
# The C# host binds Connect (calderix.h) only.
CSHARP_GROUPS = ["CALDERIX_RESULT_"]

_COMMENTS = re.compile(r"/\*.*?\*/|//[^\n]*", re.DOTALL)
_DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(CALDERIX_\w+)(?:[ \t]+([^\n]*?))?[ \t]*$", re.MULTILINE)
# A number, maybe negative, in hexadecimal, with a C suffix, in parentheses.
_NUMBER = re.compile(r"\(?\s*(-?\s*(?:0[xX][0-9a-fA-F]+|\d+))[uUlL]*\s*\)?")


def defines(*texts):
    """Every ``#define CALDERIX_... <number>`` of the texts: name to value. A define whose value is
    no number (CALDERIX_STREAM_API, a guard) is no constant; one that looks like a number but cannot
    be read, or two values for one name, fail the test rather than go unchecked."""
    found = {}
    for text in texts:
        for name, value in _DEFINE.findall(_COMMENTS.sub(" ", text)):
            if not re.match(r"\(*\s*-?\s*\d", value):
                continue
            number = _NUMBER.fullmatch(value)
            if number is None:
                pytest.fail(f"{name} is defined as {value!r}, which this test cannot read as a number")
            parsed = int(number.group(1).replace(" ", ""), 0)
            if found.setdefault(name, parsed) != parsed:
                pytest.fail(f"{name} is defined twice, as {found[name]} and {parsed}")
    return found


@pytest.fixture(scope="module")
def header():
    missing = [str(path) for path in HEADERS if not path.is_file()]
    if missing:
        pytest.fail(f"the headers are not where the tests expect them: {missing}")
    return defines(*(path.read_text(encoding="utf-8") for path in HEADERS))


def python_constants():
    """The module's constants: CALDERIX_<NAME> for each <NAME> it defines."""
    return {f"CALDERIX_{name}": value for name, value in vars(constants).items()
            if name.isupper() and isinstance(value, int)}


def pascal(name):
    """CALDERIX_RESULT_OK as C# names it: ResultOk."""
    return "".join(part.capitalize() for part in name[len("CALDERIX_"):].split("_"))


def csharp_constants(text):
    """The C# file's ``const int Name = value;`` declarations, named as the header names them."""
    by_pascal = {}
    for name, value in re.findall(r"\bconst\s+int\s+(\w+)\s*=\s*(-?\d+)\s*;", _COMMENTS.sub(" ", text)):
        by_pascal[name] = int(value)
    return by_pascal


def drift(header, mirrored, groups, spell=lambda name: name):
    """What keeps ``mirrored`` (header's names to values) from matching the header's groups."""
    problems = []
    for name, value in sorted(header.items()):
        if any(name.startswith(group) for group in groups):
            if spell(name) not in mirrored:
                problems.append(f"{name} ({value}) has no counterpart {spell(name)}")
            elif mirrored[spell(name)] != value:
                problems.append(f"{spell(name)} is {mirrored[spell(name)]}, the header's {name} {value}")
    spelled = {spell(name) for name in header}
    problems += [f"{name} = {value} mirrors no define of the headers" for name, value in sorted(mirrored.items())
                 if name not in spelled]
    return problems


@pytest.mark.parametrize("text, expected", [
    ("#define CALDERIX_A 1 /* the first */\n#  define CALDERIX_B (-2)\n#define CALDERIX_C 0x10u",
     {"CALDERIX_A": 1, "CALDERIX_B": -2, "CALDERIX_C": 16}),
    # Not constants: a guard, an attribute, a function-like macro, a define in a comment.
    ("#define CALDERIX_H\n#define CALDERIX_API __attribute__((visibility(\"default\")))\n"
     "#define CALDERIX_F(x) (x)\n/* #define CALDERIX_D 4 */", {}),
])
def test_the_header_parser_reads_the_numbers_and_only_those(text, expected):
    assert defines(text) == expected


@pytest.mark.parametrize("text", ["#define CALDERIX_A 1 << 2", "#define CALDERIX_A 1\n#define CALDERIX_A 2"])
def test_the_header_parser_fails_on_what_it_cannot_check(text):
    with pytest.raises(pytest.fail.Exception):
        defines(text)


def test_the_header_has_every_group_the_bindings_mirror(header):
    # A prefix that matches nothing would check nothing.
    for group in PYTHON_GROUPS + CSHARP_GROUPS:
        assert any(name.startswith(group) for name in header), group


def test_the_python_constants_are_the_headers(header):
    assert drift(header, python_constants(), PYTHON_GROUPS) == []


def test_the_csharp_constants_are_the_headers(header):
    mirrored = csharp_constants(CSHARP.read_text(encoding="utf-8"))
    assert mirrored, f"no constants in {CSHARP}"
    assert drift(header, mirrored, CSHARP_GROUPS, pascal) == []


# The checker on a header of its own: a value changed, a define missing, one made up, a define added
# to a group (as CALDERIX_EVENT_INFO_ would be), and one outside the groups, which needs none.
SMALL = {"CALDERIX_STREAM_OK": 0, "CALDERIX_STREAM_TIMEOUT": 1, "CALDERIX_EVENT_ENDED": 4, "CALDERIX_VERSION_MAJOR": 0}
MIRRORED = {"CALDERIX_STREAM_OK": 0, "CALDERIX_STREAM_TIMEOUT": 1, "CALDERIX_EVENT_ENDED": 4}


@pytest.mark.parametrize("header, mirrored, problems", [
    (SMALL, MIRRORED, []),
    (SMALL, dict(MIRRORED, CALDERIX_STREAM_TIMEOUT=7), ["CALDERIX_STREAM_TIMEOUT is 7, the header's "
                                                       "CALDERIX_STREAM_TIMEOUT 1"]),
    (SMALL, {"CALDERIX_STREAM_OK": 0, "CALDERIX_EVENT_ENDED": 4}, ["CALDERIX_STREAM_TIMEOUT (1) has no counterpart "
                                                                   "CALDERIX_STREAM_TIMEOUT"]),
    (SMALL, dict(MIRRORED, CALDERIX_EVENT_MADE_UP=9), ["CALDERIX_EVENT_MADE_UP = 9 mirrors no define of the headers"]),
    (dict(SMALL, CALDERIX_EVENT_INFO_KIND=0), MIRRORED, ["CALDERIX_EVENT_INFO_KIND (0) has no counterpart "
                                                         "CALDERIX_EVENT_INFO_KIND"]),
])
def test_drift_is_found_each_way(header, mirrored, problems):
    assert drift(header, mirrored, ["CALDERIX_STREAM_", "CALDERIX_EVENT_"]) == problems


def test_csharp_names_are_the_headers_in_pascal_case():
    text = "static class C { public const int ResultOk = 0; const int StreamBufferTooSmall = 2; }"
    assert drift({"CALDERIX_RESULT_OK": 0, "CALDERIX_STREAM_BUFFER_TOO_SMALL": 2}, csharp_constants(text),
                 ["CALDERIX_RESULT_"], pascal) == []
