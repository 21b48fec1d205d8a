"""zorv from Python: convert, quantise, run and check models.

    import zorv
    rt = zorv.Runtime("model.zorv", threads=4)
    outputs = rt.run([image])

The toolkit object (zorv.ZORV), the runtime (zorv.Runtime), the sub-commands
of the `zorv` program (zorv.eval, zorv.quantize, zorv.export_onnx) and the API
modules (zorv.api.zorv_convert, zorv.api.demo_forge, zorv.api.probe_passes)
run the C++ library; long calls release the GIL. Failures raise zorv.Error
(or one of its kinds) carrying the C++ message.
"""

from zorv._zorv import (
    Error,
    FormatError,
    IndexError,
    MissingKeyError,
    NumberFormatError,
    Runtime,
    TypeError,
    ValueError,
    ZORV,
    ZORVBase,
    __version__,
    eval,
    export_onnx,
    quantize,
)

# A star import leaves Python's own eval, TypeError, ValueError and
# IndexError alone; reach zorv's as zorv.eval, zorv.TypeError, ...
__all__ = [
    "Error",
    "FormatError",
    "MissingKeyError",
    "NumberFormatError",
    "Runtime",
    "ZORV",
    "ZORVBase",
    "export_onnx",
    "quantize",
]
