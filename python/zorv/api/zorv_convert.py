"""convert_model: a YAML model configuration converted into a .zorv file."""

from zorv._zorv import ArgumentTypeError
from zorv._zorv import api_zorv_convert as _module

convert_model = _module.convert_model

__all__ = ["ArgumentTypeError", "convert_model"]
