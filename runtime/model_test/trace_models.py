#!/usr/bin/python3
"""Traces the torchvision architectures of the PyTorch import test with
torch.jit.trace, at small input sizes so that the test stays quick, with
PyTorch's own outputs, and for two of them calibration and held-out inputs
for int8 conversion. BatchNorm statistics are settled first, as
export_models.py does, so that outputs depend on the input.

    /usr/bin/python3 trace_models.py CACHE_ROOT

The files go to CACHE_ROOT/<torch>-<torchvision>-<hash of this script>/,
which CACHE_ROOT/current then points to; a second call with the same torch
and the same script only points `current` there again. For every model:
    <model>.pt               the traced module
    <model>.input.npy        the input
    <model>.output<k>.npy    PyTorch's k-th output for it
and for the int8 models <model>.calib<k>.npy (listed in
<model>.dataset.txt) and <model>.heldout<k>.npy at 1x3x224x224;
manifest.json lists the models with their input shapes and, for those,
the int8 input shape.
"""
import os
import sys

import numpy as np
import torch
import torchvision
from torchvision.models import segmentation

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export_models import (FirstOutput, fill_cache, forward,  # noqa: E402
                           settle_batch_norm)

SMALL = (1, 3, 64, 64)
MODELS = {
    "resnet18": (lambda: torchvision.models.resnet18(weights=None), SMALL),
    "mobilenet_v2": (lambda: torchvision.models.mobilenet_v2(weights=None),
                     SMALL),
    "mobilenet_v3_small": (
        lambda: torchvision.models.mobilenet_v3_small(weights=None), SMALL),
    "efficientnet_b0": (
        lambda: torchvision.models.efficientnet_b0(weights=None), SMALL),
    "shufflenet_v2_x1_0": (
        lambda: torchvision.models.shufflenet_v2_x1_0(weights=None), SMALL),
    "googlenet": (
        lambda: torchvision.models.googlenet(weights=None, init_weights=True,
                                             aux_logits=False),
        SMALL),
    "densenet121": (lambda: torchvision.models.densenet121(weights=None),
                    SMALL),
    "deeplabv3_mobilenet_v3_large": (
        lambda: FirstOutput(segmentation.deeplabv3_mobilenet_v3_large(
            weights=None, weights_backbone=None, aux_loss=False)),
        (1, 3, 96, 96)),
}
# The int8 models are converted at full size: at 64x64 the last feature
# maps are 2x2 and the int8 rounding of mobilenet_v2 with its default
# initialisation averages out too little (cosine about 0.88, as from its
# ONNX export). A traced graph of these two holds no size.
INT8 = ("resnet18", "mobilenet_v2")
INT8_SHAPE = (1, 3, 224, 224)
CALIBRATION, HELD_OUT = 8, 4


def trace(name, make, shape, folder):
    print("tracing %s" % name, flush=True)
    torch.manual_seed(0)
    model = make()
    settle_batch_norm(model, shape)
    x = torch.randn(*shape)
    with torch.no_grad():
        traced = torch.jit.trace(model, x)
    traced.save(os.path.join(folder, name + ".pt"))
    outputs = forward(model, x)
    np.save(os.path.join(folder, name + ".input.npy"), x.numpy())
    for k, out in enumerate(outputs):
        np.save(os.path.join(folder, "%s.output%d.npy" % (name, k)),
                out.numpy())
    if name in INT8:
        with open(os.path.join(folder, name + ".dataset.txt"), "w") as f:
            for k in range(CALIBRATION):
                np.save(os.path.join(folder, "%s.calib%d.npy" % (name, k)),
                        torch.randn(*INT8_SHAPE).numpy())
                f.write("%s.calib%d.npy\n" % (name, k))
        for k in range(HELD_OUT):
            np.save(os.path.join(folder, "%s.heldout%d.npy" % (name, k)),
                    torch.randn(*INT8_SHAPE).numpy())
    return {"name": name, "input_shape": list(shape),
            "outputs": len(outputs),
            "int8_shape": list(INT8_SHAPE) if name in INT8 else None}


def main():
    fill_cache(__file__, "traced models", MODELS, trace)


if __name__ == "__main__":
    main()
