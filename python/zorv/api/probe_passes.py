"""The quantiser's debug rule table; it starts empty."""

from zorv._zorv import api_probe_passes as _module

probe_passes = _module.probe_passes

__all__ = ["probe_passes"]
