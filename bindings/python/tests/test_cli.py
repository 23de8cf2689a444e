"""The calderix command: python -m calderix, and the installed calderix."""

import ast
import getpass
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest

import calderix
import calderix.__main__ as cli
from conftest import child_of_the_tests

PACKAGE_PARENT = str(Path(calderix.__file__).resolve().parent.parent)


def command_environment(**extra):
    environment = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    environment.pop(cli.PASSWORD_VARIABLE, None)
    environment.update(extra)
    return environment


def test_help_explains_every_argument():
    shown = subprocess.run([sys.executable, "-m", "calderix", "--help"], capture_output=True, text=True,
                           env=command_environment(), check=True).stdout
    assert shown.startswith("usage: python -m calderix [-h] [--frames N] [--save MAPS.npz]")
    for action in cli.parser()._actions:
        assert action.help, f"{action.dest} is not explained"
        # argparse wraps the help: compare it word by word.
        assert " ".join(action.help.split()) in " ".join(shown.split()), action.dest
    for needed in (cli.PASSWORD_VARIABLE, calderix.LIBRARY_VARIABLE, "130 after Ctrl-C", "2 for bad arguments"):
        assert needed in shown


def test_the_installed_command_is_the_same_program():
    site = Path(sysconfig.get_path("purelib")).resolve()
    if site not in Path(calderix.__file__).resolve().parents:
        pytest.skip("the package runs from its source tree, not installed")
    installed = metadata.distribution("calderix")
    assert [e.value for e in installed.entry_points if e.name == "calderix"] == ["calderix.__main__:main"]
    command = shutil.which("calderix", path=sysconfig.get_path("scripts"))
    assert command is not None
    shown = subprocess.run([command, "--help"], capture_output=True, text=True, env=command_environment(),
                           check=True).stdout
    assert shown.startswith("usage: calderix [-h] [--frames N]")


class NoCamera:
    def __init__(self, *args, **kwargs):
        raise AssertionError("connected although the arguments are wrong")


@pytest.mark.parametrize("arguments, message", [
    (["--frames", "-3"], "argument --frames: must be at least 1, not -3"),
    (["--frames", "0"], "argument --frames: must be at least 1, not 0"),
    (["--frames", "many"], "argument --frames: not a whole number: 'many'"),
    (["--timeout", "0"], "argument --timeout: must be more than 0, not 0"),
    (["--timeout", "nan"], "argument --timeout: must be more than 0, not nan"),
    (["--timeout", "soon"], "argument --timeout: not a number of seconds: 'soon'"),
    (["--queue-size", "0"], "argument --queue-size: must be at least 1, not 0"),
    (["--queue-size", "4294967296"], "argument --queue-size: must be at most 4294967295, not 4294967296"),
    (["--save", "{tmp}/missing/maps.npz"], "argument --save: cannot write {tmp}/missing/maps.npz: there is no "
                                           "folder {tmp}/missing"),
    (["--save", "{tmp}/folder.npz"], "argument --save: cannot write {tmp}/folder.npz: it is a folder"),
    (["--save", "{tmp}/folder"], "argument --save: cannot write {tmp}/folder.npz: it is a folder"),
    (["--save", "{tmp}/file/maps"], "argument --save: cannot write {tmp}/file/maps.npz: there is no folder "
                                    "{tmp}/file"),
])
def test_bad_arguments_are_refused_before_connecting(arguments, message, tmp_path, monkeypatch, capsys):
    (tmp_path / "folder.npz").mkdir()
    (tmp_path / "file").write_text("")
    monkeypatch.setattr(cli, "Camera", NoCamera)
    with pytest.raises(SystemExit) as exited:
        cli.main(["camera.local", "admin", "secret"] + [a.format(tmp=tmp_path) for a in arguments], prog="calderix")
    assert exited.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == "calderix: error: " + message.format(tmp=tmp_path)


def test_the_largest_queue_the_library_takes_is_accepted():
    assert cli.parser().parse_args(["h", "u", "p", "--queue-size", "4294967295"]).queue_size == 4294967295


class Recorded:
    """A camera that records what it was given and sends one frame."""

    given = []

    def __init__(self, host, user, password, **options):
        Recorded.given.append((host, user, password, options))
        self.simulated = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def stream(self, max_frames, timeout):
        yield calderix.Frame(1, 0, 0.0, 0, np.zeros((1, 1, 4), np.uint8), None, None)


@pytest.mark.parametrize("given, variable, typed, used", [
    (["given"], "from the variable", None, "given"),
    ([], "from the variable", None, "from the variable"),
    ([], None, "typed", "typed"),
])
def test_the_password_comes_from_the_command_line_the_variable_or_a_prompt(given, variable, typed, used,
                                                                           monkeypatch, capsys):
    monkeypatch.setattr(cli, "Camera", Recorded)
    Recorded.given = []
    prompts = []
    monkeypatch.setattr(getpass, "getpass", lambda prompt: prompts.append(prompt) or typed)
    if variable is None:
        monkeypatch.delenv(cli.PASSWORD_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(cli.PASSWORD_VARIABLE, variable)
    assert cli.main(["camera.local", "admin"] + given + ["--frames", "1", "--queue-size", "9"]) == 0
    assert Recorded.given == [("camera.local", "admin", used, {"library": None, "queue_size": 9})]
    assert prompts == ([] if typed is None else ["password for admin at camera.local: "])
    assert capsys.readouterr().err.splitlines()[0] == "streaming from camera.local"


def test_without_a_password_or_a_terminal_to_ask_the_command_says_so():
    ended = subprocess.run([sys.executable, "-m", "calderix", "camera.local", "admin"], capture_output=True,
                           text=True, env=command_environment(), stdin=subprocess.DEVNULL)
    assert ended.returncode == 2
    assert ended.stderr.splitlines()[-1] == (f"python -m calderix: error: no password: give it as the PASSWORD "
                                             f"argument, in ${cli.PASSWORD_VARIABLE}, or at the prompt")


def test_a_run_shows_its_figures_and_saves_the_last_maps(tmp_path, capsys, baseline):
    saved = tmp_path / "maps"
    assert cli.main(["camera.local", "admin", "secret", "--frames", "3", "--save", str(saved)]) == 0
    lines = capsys.readouterr().err.split("\n")
    assert lines[0] == "streaming from camera.local, the simulated camera"
    updates = lines[1].split("\r")
    assert updates[0] == "" and [u[:13] for u in updates[1:]] == ["     1 frames", "     2 frames", "     3 frames"]
    assert "  |  left 336x252  min " in updates[3] and "  |  right 160x120  min " in updates[3]
    assert lines[2:] == [f"maps of frame 3 in {saved}.npz", ""]
    with np.load(f"{saved}.npz") as maps:
        assert sorted(maps.files) == ["left", "map0", "map1", "number", "right"]
        assert int(maps["number"]) == 3 and maps["left"].shape == (252, 336) and maps["right"].shape == (120, 160)
        # The old names hold the same maps, left before right.
        for old, name in (("map0", "left"), ("map1", "right")):
            assert maps[old].dtype == maps[name].dtype == np.float32
            assert maps[old].tobytes() == maps[name].tobytes(), old


class OneSensor(Recorded):
    """A camera whose one frame has only the right sensor's map."""

    def stream(self, max_frames, timeout):
        yield calderix.Frame(7, 0, 0.0, 0, np.zeros((1, 1, 4), np.uint8), None, np.full((2, 3), 31.5, np.float32))


def test_a_frame_with_one_map_saves_it_under_its_sensor(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(cli, "Camera", OneSensor)
    saved = tmp_path / "right.npz"
    assert cli.main(["camera.local", "admin", "secret", "--frames", "1", "--save", str(saved)]) == 0
    with np.load(saved) as maps:
        assert sorted(maps.files) == ["map0", "number", "right"]
        assert maps["right"].tolist() == [[31.5] * 3] * 2 and maps["map0"].tolist() == maps["right"].tolist()


def test_a_failure_ends_the_command_with_its_reason(simulator, capsys, baseline):
    simulator("silent.camera", frames_per_second=0)
    assert cli.main(["silent.camera", "admin", "secret", "--timeout", "0.2"]) == 1
    assert capsys.readouterr().err == ("streaming from silent.camera, the simulated camera\n"
                                       "\nno frame from 'silent.camera' within 0.2 s\n")


def test_ctrl_c_ends_the_command_with_status_130():
    command = subprocess.Popen([sys.executable, "-m", "calderix", "camera.local", "admin"],
                               env=command_environment(**{cli.PASSWORD_VARIABLE: "secret"}),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=child_of_the_tests)
    try:
        shown = b""
        while b"\r" not in shown:  # the first figures: it streams
            shown += command.stderr.read1(4096) or pytest.fail(f"the command ended: {shown!r}")
        command.send_signal(signal.SIGINT)
        shown += command.stderr.read()
        assert command.wait() == 130
    finally:
        command.kill()
        command.wait()
    assert shown.startswith(b"streaming from camera.local, the simulated camera\n")
    assert shown.endswith(b"\ninterrupted\n")


def test_help_lists_the_commands_before_the_arguments():
    shown = subprocess.run([sys.executable, "-m", "calderix", "--help"], capture_output=True, text=True,
                           env=command_environment(), check=True).stdout
    arguments = shown.index("positional arguments")
    for command in ("calderix [stream] HOST USER [PASSWORD]", "calderix view HOST USER [PASSWORD]",
                    "calderix record HOST USER [PASSWORD] OUT.h5", "calderix stream view USER",
                    "calderix -- view USER"):
        assert -1 < shown.find(command) < arguments, command


@pytest.mark.parametrize("arguments, host", [
    (["stream", "view", "admin"], "view"),
    (["stream", "record", "admin"], "record"),
    (["stream", "stream", "admin"], "stream"),
    (["stream", "camera.local", "admin"], "camera.local"),
    (["--", "view", "admin"], "view"),
    (["--", "record", "admin"], "record"),
    (["camera.local", "admin"], "camera.local"),
])
def test_a_host_named_as_a_command_is_reached_as_the_help_says(arguments, host):
    options = ["--frames", "2"]
    # Options go before --, after which every word is a host, user or password.
    given = options + arguments if "--" in arguments else arguments + options
    ended = subprocess.run([sys.executable, "-m", "calderix", *given], capture_output=True, text=True,
                           env=command_environment(**{cli.PASSWORD_VARIABLE: "secret"}), stdin=subprocess.DEVNULL)
    assert (ended.returncode, ended.stderr.splitlines()[0]) == (0, f"streaming from {host}, the simulated camera")


def test_the_stream_command_has_its_own_help():
    shown = subprocess.run([sys.executable, "-m", "calderix", "stream", "--help"], capture_output=True, text=True,
                           env=command_environment(), check=True).stdout
    assert shown.startswith("usage: python -m calderix stream [-h] [--frames N]")


# Each child interrupts itself (SIGINT, as Ctrl-C sends it) when it begins to import this module.
INTERRUPTING_IMPORT = """\
import os, signal, sys

class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["INTERRUPTED_IMPORT"]:
            os.kill(os.getpid(), signal.SIGINT)
        return None

sys.meta_path.insert(0, Interrupt())
"""


@pytest.mark.parametrize("installed", [False, True])
@pytest.mark.parametrize("module", ["numpy", "calderix._camera", "calderix._view", "calderix._arguments"])
def test_ctrl_c_while_the_command_starts_ends_it_with_status_130_and_one_line(module, installed, tmp_path):
    (tmp_path / "sitecustomize.py").write_text(INTERRUPTING_IMPORT)
    if installed:
        command = shutil.which("calderix", path=sysconfig.get_path("scripts"))
        site = Path(sysconfig.get_path("purelib")).resolve()
        if command is None or site not in Path(calderix.__file__).resolve().parents:
            pytest.skip("the package runs from its source tree, not installed")
        command = [command]
    else:
        command = [sys.executable, "-m", "calderix"]
    environment = command_environment(**{cli.PASSWORD_VARIABLE: "secret", "INTERRUPTED_IMPORT": module})
    environment["PYTHONPATH"] = f"{tmp_path}{os.pathsep}{environment['PYTHONPATH']}"
    ended = subprocess.run(command + ["camera.local", "admin"], capture_output=True, text=True, env=environment,
                           stdin=subprocess.DEVNULL, preexec_fn=child_of_the_tests)
    assert (ended.returncode, ended.stderr) == (130, "\ninterrupted\n")


def test_the_package_modules_import_one_another_without_a_circle():
    folder = Path(calderix.__file__).resolve().parent
    imports = {}
    for source in folder.glob("*.py"):
        found = set()
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                # from .x import y; from . import x
                found.update([node.module] if node.module else [alias.name for alias in node.names])
        imports[source.stem] = found & {path.stem for path in folder.glob("*.py")}

    def circle(module, path):
        if module in path:
            return path[path.index(module):] + [module]
        for imported in sorted(imports[module]):
            found = circle(imported, path + [module])
            if found:
                return found
        return None

    assert [circle(module, []) for module in sorted(imports) if circle(module, [])] == []


def test_ctrl_c_while_another_program_imports_the_package_is_that_programs_keyboard_interrupt(tmp_path):
    (tmp_path / "sitecustomize.py").write_text(INTERRUPTING_IMPORT)
    environment = command_environment(INTERRUPTED_IMPORT="calderix._camera")
    environment["PYTHONPATH"] = f"{tmp_path}{os.pathsep}{environment['PYTHONPATH']}"
    ended = subprocess.run([sys.executable, "-c", "try:\n import calderix\nexcept KeyboardInterrupt:\n print('mine')"],
                           capture_output=True, text=True, env=environment, stdin=subprocess.DEVNULL,
                           preexec_fn=child_of_the_tests)
    assert (ended.returncode, ended.stdout, ended.stderr) == (0, "mine\n", "")
