"""Installing the package the way PyTorch extension packages install: pip drives the CMake
build and puts the Python code, the eight extension modules and the console script into a
virtual environment. Each run starts from a copy of the source tree that holds no build
output, as a fresh clone does, and uses neither the network nor the source tree's path."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import ombrin_lintra

SOURCE_DIR = Path(__file__).resolve().parents[2]

MODULES = [
    "ombrin_lintra.models.gridspot",
    "ombrin_lintra.models.heads",
    "ombrin_lintra.losses.vertcrit",
    "ombrin_lintra.losses.heatcrit",
    "ombrin_lintra.infer.writers.geojson",
    "ombrin_lintra.infer.writers.lintra",
    "ombrin_lintra.utils.dist",
    "ombrin_lintra.utils.runstamp",
]

# Names a clone does not hold: the repository, caches, build folders and their outputs.
_NOT_CLONED = {".git", "__pycache__", ".pytest_cache", ".hypothesis"}


def _not_cloned(directory, names):
    def skipped(name):
        if name in _NOT_CLONED or name.endswith((".so", ".pyc", ".egg-info")):
            return True
        # Build folders (build/, build-*/) and run outputs at the top.
        return (Path(directory) == SOURCE_DIR and (name.startswith("build") or name == "runs")
                and (SOURCE_DIR / name).is_dir())

    return {name for name in names if skipped(name)}


def fresh_copy(dest):
    shutil.copytree(SOURCE_DIR, dest, ignore=_not_cloned, symlinks=True)
    return dest


def user_env(tmp):
    """A user's shell: nothing of the source tree on the path, no package source for pip."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME") and not k.startswith("PIP_")}
    # Every run builds in another folder; paths below it are hashed relative to it, so the
    # compiler cache still serves the compiles of earlier runs.
    env["CCACHE_BASEDIR"] = str(tmp)
    env["CCACHE_SLOPPINESS"] = "pch_defines,time_macros,include_file_mtime,include_file_ctime"
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 1)))
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def run(argv, env, cwd, check=True):
    proc = subprocess.run([str(a) for a in argv], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=900)
    if check:
        assert proc.returncode == 0, f"{argv} failed:\n{proc.stdout}\n{proc.stderr}"
    return proc


class Install:
    def __init__(self, tmp):
        self.tmp = tmp
        self.src = fresh_copy(tmp / "src")
        self.venv = tmp / "venv"
        self.env = user_env(tmp)
        self.bin = self.venv / "bin"


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    inst = Install(tmp_path_factory.mktemp("install"))
    assert not list(inst.src.rglob("*.so")), "the copy must hold no built module"
    run([sys.executable, "-m", "venv", "--system-site-packages", inst.venv], inst.env, inst.tmp)
    run([inst.bin / "pip", "install", "--no-build-isolation", "--no-index", inst.src],
        inst.env, inst.tmp)
    return inst


def imported_files(python, env, cwd):
    code = ("import importlib, json, sys; names = sys.argv[1:]; "
            "print(json.dumps({n: importlib.import_module(n).__file__ for n in names}))")
    proc = run([python, "-c", code, "ombrin_lintra", *MODULES], env, cwd)
    return {name: Path(path) for name, path in json.loads(proc.stdout).items()}


def test_modules_import_from_the_environment(installed):
    files = imported_files(installed.bin / "python", installed.env, installed.tmp)
    assert sorted(files) == sorted(["ombrin_lintra", *MODULES])
    for name, path in files.items():
        assert installed.venv in path.parents, (name, path)
        assert path.name.endswith(".py" if name == "ombrin_lintra" else
                                  sysconfig.get_config_var("EXT_SUFFIX")), path
    version = run([installed.bin / "python", "-c",
                   "import ombrin_lintra; print(ombrin_lintra.__version__)"],
                  installed.env, installed.tmp).stdout.strip()
    assert version == ombrin_lintra.__version__


def test_build_writes_no_module_into_the_source_package(installed):
    assert not list((installed.src / "python").rglob("*.so"))


@pytest.mark.parametrize("argv, status", [
    (["--help"], 0),
    (["check-env", "--json"], 0),
    (["train", "--cfg", "missing.yaml"], 2),
], ids=["help", "check-env", "bad-input"])
def test_console_script_is_the_command_line_module(installed, argv, status):
    script = run([installed.bin / "ombrin-lintra", *argv], installed.env, installed.tmp,
                 check=False)
    module = run([installed.bin / "python", "-m", "ombrin_lintra.cli", *argv], installed.env,
                 installed.tmp, check=False)
    assert script.returncode == status, script.stderr
    assert (script.returncode, script.stdout, script.stderr) == \
        (module.returncode, module.stdout, module.stderr)
    if argv[0] == "check-env":
        assert json.loads(script.stdout)["ombrin_lintra"] == ombrin_lintra.__version__


def test_wheel_holds_the_modules_and_the_console_script(installed):
    wheels = installed.tmp / "wheels"
    run([installed.bin / "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "-w", wheels, installed.src], installed.env, installed.tmp)
    [wheel] = wheels.glob(f"ombrin_lintra-{ombrin_lintra.__version__}-*.whl")
    assert not wheel.name.endswith("-none-any.whl"), wheel.name
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        info = f"ombrin_lintra-{ombrin_lintra.__version__}.dist-info"
        wheel_meta = zf.read(f"{info}/WHEEL").decode()
        entry_points = zf.read(f"{info}/entry_points.txt").decode()
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert sorted(n for n in names if n.endswith(".so")) == \
        sorted(m.replace(".", "/") + suffix for m in MODULES)
    assert "ombrin_lintra/cli.py" in names
    assert "Root-Is-Purelib: false" in wheel_meta
    assert "ombrin-lintra = ombrin_lintra.cli:main" in entry_points


def test_cmake_install_rules_give_an_importable_package(installed):
    # The CMake build folder pip's build left in the copy, configured by setup.py.
    [build_dir] = installed.src.glob("build/temp.*/cmake")
    prefix = installed.tmp / "cmake-prefix"
    run(["cmake", "--install", build_dir, "--prefix", prefix], installed.env, installed.tmp)
    env = dict(installed.env, PYTHONPATH=str(prefix))
    files = imported_files(sys.executable, env, installed.tmp)
    for name, path in files.items():
        assert prefix in path.parents, (name, path)
    assert (prefix / "ombrin_lintra" / "cli.py").is_file()


@pytest.mark.parametrize("module", ["heads", "runstamp"])
def test_configure_refuses_a_missing_module_source(tmp_path, module):
    src = fresh_copy(tmp_path / "src")
    (src / "src" / "python" / f"{module}.cpp").unlink()
    proc = run(["cmake", "-S", src, "-B", tmp_path / "build", "-DLINTRA_BUILD_TESTS=OFF",
                f"-DPython3_EXECUTABLE={sys.executable}"], user_env(tmp_path), tmp_path, check=False)
    assert proc.returncode != 0
    assert f"src/python/{module}.cpp is missing" in proc.stderr
