"""gen_cpp: a ready-to-run C++ deployment demo for a built model."""

from zorv._zorv import api_demo_forge as _module

gen_cpp = _module.gen_cpp

__all__ = ["gen_cpp"]
