"""What the package's tests share: the build tree's programs, the example
model, and a scratch folder per test class."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["ZORV_BUILD_DIR"]
SOURCE = os.environ["ZORV_SOURCE_DIR"]
EXAMPLE = os.path.join(SOURCE, "examples", "tiny_classifier")
ZORV = os.path.join(BUILD, "bin", "zorv")
ZORV_CONVERT = os.path.join(BUILD, "bin", "zorv_convert")


def program(*args, cwd=None):
    """Runs a program of the build tree; returns (status, stdout, stderr)."""
    done = subprocess.run(args, cwd=cwd, capture_output=True, check=False)
    return done.returncode, done.stdout, done.stderr


def python(code, cwd=None):
    """Runs `code` in a fresh Debian python3 with this environment."""
    return program("/usr/bin/python3", "-c", code, cwd=cwd)


class ScratchTest(unittest.TestCase):
    """A test class with a scratch folder, self.work, holding a copy of the
    example model folder (self.example) and, when convert_example is set,
    the example converted by the program (self.model)."""

    convert_example = False

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zorv_python_test_")
        cls.example = os.path.join(cls.work, "example")
        shutil.copytree(EXAMPLE, cls.example)
        if cls.convert_example:
            status, out, err = program(
                ZORV_CONVERT, "-i",
                os.path.join(cls.example, "model_config.yml"),
                "-o", os.path.join(cls.work, "program"), "-t", "qx7200")
            assert status == 0, (out, err)
            cls.model = os.path.join(cls.work, "program",
                                     "tiny_classifier.zorv")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def sample(self, i):
        """Sample i of the example, in the model's own layout (NCHW)."""
        import numpy
        return numpy.load(os.path.join(self.example, "sample_%d.npy" % i))
