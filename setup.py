"""Build step of the pip package: the extension modules come from the project's CMake build.

pip runs this with the interpreter it installs for, so CMake builds against that interpreter's
torch, headers and module suffix. Everything else about the package is in pyproject.toml.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_ext import build_ext
from setuptools.dist import Distribution

SOURCE_DIR = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    """Configures and builds the CMake project in setuptools' temporary folder, then installs
    its modules where setuptools collects the package. The modules are written into the
    source tree only for an in-place or editable build, into the folder an in-tree build uses."""

    def run(self):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        in_place = self.inplace or getattr(self, "editable_mode", False)
        target = SOURCE_DIR / "python" if in_place else Path(self.build_lib).resolve()
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DLINTRA_BUILD_TESTS=OFF",
            f"-DLINTRA_PACKAGE_DIR={build_dir / 'ombrin_lintra'}",
            "-DLINTRA_INSTALL_PYTHONDIR=.",
        ]
        # A generator can only be chosen for a new build folder.
        if ("CMAKE_GENERATOR" not in os.environ and shutil.which("ninja")
                and not (build_dir / "CMakeCache.txt").exists()):
            configure += ["-G", "Ninja"]
        build = ["cmake", "--build", str(build_dir), "--parallel"]
        if isinstance(self.parallel, int) and not isinstance(self.parallel, bool):
            build.append(str(self.parallel))
        install = ["cmake", "--install", str(build_dir), "--component", "modules",
                   "--prefix", str(target)]
        for command in (configure, build, install):
            subprocess.run(command, check=True)


class BinaryDistribution(Distribution):
    """The package holds compiled modules that setuptools does not build itself: this makes
    the wheel specific to the platform and interpreter, and makes build_ext run."""

    def has_ext_modules(self):
        return True


setup(distclass=BinaryDistribution, cmdclass={"build_ext": CMakeBuild})
