"""Set-up and build as a user who is not root meets them: no package that only root may install is asked
for off a Jetson board, a folder on the way to pyenv's interpreters that the user cannot read is named
as such, and a compiler cache that cannot be written costs the build nothing but its speed.

The scripts run on copies of themselves, with a recording stand-in for the environment's interpreter,
for Debian's package query and for CMake, so that nothing is installed or compiled at length."""
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

from conftest import ROOT

NOBODY = 65534
AS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not AS_ROOT, reason="acting as another user and mounting need root")


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def as_user(uid):
    def start():
        if uid != os.geteuid():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    return start


def chown_tree(top, uid):
    for parent, folders, files in os.walk(top):
        for name in [parent] + [os.path.join(parent, n) for n in folders + files]:
            os.lchown(name, uid, uid)


# ---- set-up ----

FAKE_PYTHON = """#!/bin/sh
echo "$*" >> "$(dirname "$0")/../../calls"
case "$*" in *"import jtop"*) exit 1 ;; esac
exit 0
"""

JETSON_MODEL = "NVIDIA Jetson Xavier NX Developer Kit"


def setup_copy(folder, uid):
    """The real set-up script and requirement files beside an environment whose interpreter records what
    it is asked, and a package query that finds every Debian package installed."""
    project = os.path.join(folder, "project")
    os.makedirs(os.path.join(project, "scripts"))
    shutil.copy(os.path.join(ROOT, "scripts", "setup"), os.path.join(project, "scripts", "setup"))
    for name in os.listdir(ROOT):
        if name.startswith(("requirements", "constraints")) and name.endswith(".txt"):
            shutil.copy(os.path.join(ROOT, name), os.path.join(project, name))
    executable(pathlib.Path(project, ".venv", "bin", "python"), FAKE_PYTHON)
    executable(pathlib.Path(folder, "bin", "dpkg-query"), "#!/bin/sh\nprintf 'install ok installed'\n")
    os.makedirs(os.path.join(folder, "home"))
    os.makedirs(os.path.join(folder, "tmp"))
    chown_tree(folder, uid)
    return project


def run_setup(folder, project, uid, pyenv_root, board):
    env = {"PATH": "%s/bin:/usr/sbin:/usr/bin:/sbin:/bin" % folder, "HOME": os.path.join(folder, "home"),
           "LC_ALL": "C", "TMPDIR": os.path.join(folder, "tmp"), "PYENV_ROOT": pyenv_root}
    command = [os.path.join(project, "scripts", "setup")]
    if board:  # a device tree that names a Jetson board, seen by this run only
        script = ('mount -t tmpfs none /sys/firmware && mkdir -p /sys/firmware/devicetree/base && '
                  'printf "%s\\0" > /sys/firmware/devicetree/base/model && exec "$@"' % JETSON_MODEL)
        runner = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                  "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
        return subprocess.run(runner + command, env=env, cwd=project, capture_output=True, text=True,
                              timeout=300)
    return subprocess.run(command, env=env, cwd=project, preexec_fn=as_user(uid), capture_output=True,
                          text=True, timeout=300)


def pip_requirements(project):
    """The packages named in the requirement files that set-up handed to pip."""
    with open(os.path.join(project, "calls")) as f:
        calls = [line.split() for line in f if " pip install " in " " + line]
    named = []
    for call in calls:
        for flag, value in zip(call, call[1:]):
            if flag == "-r":
                with open(os.path.join(project, value)) as f:
                    named += [line.split("==")[0].strip() for line in f if line.strip() and line[0] != "#"]
    return named


@needs_root
@pytest.mark.parametrize("who, board, jetson_installed, told", [
    ("a user", False, False, False),
    ("a user", True, False, True),   # told how to install it with superuser rights, set-up goes on
    ("root", True, True, False),
    ("root", False, False, False),
])
def test_jetson_stats_is_installed_on_a_board_by_root_only(open_folder, who, board, jetson_installed, told):
    uid = NOBODY if who == "a user" else 0
    project = setup_copy(open_folder, uid)
    empty_pyenv = os.path.join(open_folder, "pyenv")
    os.makedirs(os.path.join(empty_pyenv, "versions"))
    run = run_setup(open_folder, project, uid, empty_pyenv, board)
    assert run.returncode == 0, run.stdout + run.stderr
    named = pip_requirements(project)
    assert "onnxruntime" in named and ("jetson-stats" in named) is jetson_installed, named
    assert ("sudo pip3 install -r %s/requirements-jetson.txt" % project in run.stdout) is told, run.stdout
    assert run.stdout.splitlines()[-1] == "setup: done"


@needs_root
def test_a_pyenv_folder_the_user_cannot_read_is_named(open_folder):
    project = setup_copy(open_folder, NOBODY)
    closed = os.path.join(open_folder, "closed")
    for version in ("3.8.18", "3.7.16"):
        executable_path = os.path.join(closed, "pyenv", "versions", version, "bin", "python" + version[:3])
        os.makedirs(os.path.dirname(executable_path))
        with open(executable_path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(executable_path, 0o755)
    os.chmod(closed, 0o700)  # as a home folder of root's is
    run = run_setup(open_folder, project, NOBODY, os.path.join(closed, "pyenv"), False)
    assert run.returncode == 0, run.stderr
    for version in ("3.8", "3.7"):
        assert ("setup: cannot look for CPython %s under %s/pyenv/versions: this user cannot read %s, skipping it"
                % (version, closed, closed)) in run.stdout.splitlines(), run.stdout
    # open to the user, the folder is no longer named: what is missing is said instead
    os.chmod(closed, 0o755)
    for version in ("3.8.18", "3.7.16"):
        shutil.rmtree(os.path.join(closed, "pyenv", "versions", version))
    run = run_setup(open_folder, project, NOBODY, os.path.join(closed, "pyenv"), False)
    for version in ("3.8", "3.7"):
        assert ("setup: no CPython %s under %s/pyenv/versions (pyenv's root; set PYENV_ROOT to another), skipping it"
                % (version, closed)) in run.stdout.splitlines(), run.stdout


# ---- the build and the compiler cache ----

# CMake as the build calls it: configuring does nothing, building compiles one source through the
# compiler cache, as the project's build does (the compiler launcher).
FAKE_CMAKE = """#!/bin/sh
[ "$1" = --build ] || exit 0
echo "CCACHE_DISABLE=${CCACHE_DISABLE:-}" >> "%(folder)s/builds"
exec ccache g++ -c "%(folder)s/unit.cpp" -o "%(folder)s/out/unit.o"
"""


@pytest.mark.skipif(shutil.which("ccache") is None, reason="no compiler cache installed")
@pytest.mark.parametrize("case", ["a home that cannot be made", "another user's cache", "a home of its own"])
def test_the_build_goes_on_without_a_compiler_cache_it_cannot_write(open_folder, case):
    if case == "another user's cache" and not AS_ROOT:
        pytest.skip("acting as another user needs root")
    uid = NOBODY if case == "another user's cache" else os.geteuid()
    project = os.path.join(open_folder, "project")
    os.makedirs(os.path.join(project, "scripts"))
    shutil.copy(os.path.join(ROOT, "scripts", "build"), os.path.join(project, "scripts", "build"))
    executable(pathlib.Path(open_folder, "cmake"), FAKE_CMAKE % {"folder": open_folder})
    pathlib.Path(open_folder, "unit.cpp").write_text("int answer() { return 42; }\n")
    os.makedirs(os.path.join(open_folder, "out"))
    home = os.path.join(open_folder, "home")
    os.makedirs(home)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "CMAKE": os.path.join(open_folder, "cmake"),
           "TARVEX_MAIN_ONLY": "1", "HOME": home}
    if case == "a home that cannot be made":
        env["HOME"] = "/proc/no-such-home"  # not even root can make it
    chown_tree(open_folder, uid)
    if case == "another user's cache":  # a cache folder handed over by name, owned by root
        cache = os.path.join(open_folder, "roots-cache")
        os.makedirs(os.path.join(cache, "tmp"))
        env["CCACHE_DIR"] = cache
    run = subprocess.run([os.path.join(project, "scripts", "build")], env=env, cwd=project,
                         preexec_fn=as_user(uid), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert os.path.exists(os.path.join(open_folder, "out", "unit.o"))
    with open(os.path.join(open_folder, "builds")) as f:
        disabled = f.read().split() == ["CCACHE_DISABLE=1"]
    notices = [line for line in run.stdout.splitlines() if "compiler cache" in line]
    if case == "a home of its own":
        assert not disabled and notices == [] and os.path.isdir(os.path.join(home, ".cache", "ccache"))
    else:
        cache = env.get("CCACHE_DIR", "/proc/no-such-home/.cache/ccache")
        assert disabled and notices == [
            "build: the compiler cache cannot be used (%s cannot be written): compiling without it" % cache]
