#!/usr/bin/python3
"""Exports the real-model test set: torchvision architectures with their
default initialisation, each at ONNX opsets 11, 13 and 17 exactly as
torch.onnx.export writes them, with one input and PyTorch's own outputs.

With the default initialisation alone, activations fade through the
layers: googlenet's logits are its bias to within 1e-11, efficientnet_b0's
are about 1e-14, and the vit's zero-initialised head gives zeros, so an
output would check little of the graph. Each model's BatchNorm running
statistics are therefore gathered over a few random batches first, the
vit's head is drawn at random, and the script refuses a model whose output
hardly depends on its input.

    /usr/bin/python3 export_models.py CACHE_ROOT

The files go to CACHE_ROOT/<torch>-<torchvision>-<hash of this script>/,
which CACHE_ROOT/current then points to; a second call with the same torch
and the same script only points `current` there again. The folder holds,
for every model:
    <model>.input.npy        the input, in the model's own layout
    <model>.output<k>.npy    PyTorch's k-th output for it
    <model>.opset<N>.onnx    the exported graph
and manifest.json, which lists the models with their input and output
names and shapes per opset.

Two graphs that used to convert but could not be opened are in the set:
an Identity whose input is a weight (torch.onnx reads weights holding the
same values, such as zero biases or LayerNorm scales of one, from one
initializer through Identity nodes: mobilenet_v3_small, squeezenet1_0 and
the vit among others) and a Clip with its bounds as inputs (mobilenet_v2's
ReLU6 at opset 11 and above, and the channel-last net's). The script
checks that the set still holds both.
"""
import hashlib
import json
import os
import shutil
import sys

import numpy as np
import onnx
import torch
import torchvision
from torchvision.models import segmentation
from torchvision.models.vision_transformer import VisionTransformer

OPSETS = (11, 13, 17)
IMAGE = (1, 3, 224, 224)


class FirstOutput(torch.nn.Module):
    """The "out" entry of a segmentation model's output dictionary."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x):
        return self.model(x)["out"]


class ChannelLastNet(torch.nn.Module):
    """A small classifier taking [N, H, W, 3] and turning it channel-first
    inside the graph, as graphs converted from TensorFlow do."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 16, 3, stride=2, padding=1),
            torch.nn.BatchNorm2d(16),
            torch.nn.ReLU(),
            torch.nn.Conv2d(16, 32, 3, padding=1, groups=2),
            torch.nn.BatchNorm2d(32),
            torch.nn.ReLU6(),
            torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(32, 64, 1),
            torch.nn.AdaptiveAvgPool2d(1))
        self.classifier = torch.nn.Linear(64, 10)

    def forward(self, x):
        x = self.features(x.permute(0, 3, 1, 2))
        return self.classifier(torch.flatten(x, 1))


def vit_small():
    # vit_b_16's structure at a size that runs in milliseconds.
    model = VisionTransformer(image_size=64, patch_size=16, num_layers=4,
                              num_heads=4, hidden_dim=192, mlp_dim=768)
    torch.nn.init.normal_(model.heads.head.weight, std=0.02)
    return model


# name -> (constructor, input shape)
MODELS = {
    "resnet18": (lambda: torchvision.models.resnet18(weights=None), IMAGE),
    "mobilenet_v2": (lambda: torchvision.models.mobilenet_v2(weights=None),
                     IMAGE),
    "mobilenet_v3_small": (
        lambda: torchvision.models.mobilenet_v3_small(weights=None), IMAGE),
    "efficientnet_b0": (
        lambda: torchvision.models.efficientnet_b0(weights=None), IMAGE),
    "regnet_y_400mf": (
        lambda: torchvision.models.regnet_y_400mf(weights=None), IMAGE),
    "squeezenet1_0": (lambda: torchvision.models.squeezenet1_0(weights=None),
                      IMAGE),
    "googlenet": (
        lambda: torchvision.models.googlenet(weights=None, init_weights=True),
        IMAGE),
    "densenet121": (lambda: torchvision.models.densenet121(weights=None),
                    IMAGE),
    "shufflenet_v2_x0_5": (
        lambda: torchvision.models.shufflenet_v2_x0_5(weights=None), IMAGE),
    "convnext_tiny": (lambda: torchvision.models.convnext_tiny(weights=None),
                      IMAGE),
    "vit_small_64": (vit_small, (1, 3, 64, 64)),
    "lraspp_mobilenet_v3_large": (
        lambda: FirstOutput(segmentation.lraspp_mobilenet_v3_large(
            weights=None, weights_backbone=None)), (1, 3, 160, 160)),
    "deeplabv3_mobilenet_v3_large": (
        lambda: FirstOutput(segmentation.deeplabv3_mobilenet_v3_large(
            weights=None, weights_backbone=None, aux_loss=False)),
        (1, 3, 160, 160)),
    "channel_last_net": (ChannelLastNet, (1, 96, 96, 3)),
}


def cache_key(script):
    with open(os.path.abspath(script), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    return "%s-%s-%s" % (torch.__version__, torchvision.__version__, digest)


def graph_io(path):
    """Names and shapes of a graph's inputs (weights left out) and outputs,
    and which of the two awkward node forms it holds."""
    model = onnx.load(path)
    g = model.graph
    weights = {t.name for t in g.initializer}

    def desc(v):
        dims = [d.dim_value if d.HasField("dim_value") else -1
                for d in v.type.tensor_type.shape.dim]
        return {"name": v.name, "shape": dims}

    return {
        "inputs": [desc(v) for v in g.input if v.name not in weights],
        "outputs": [desc(v) for v in g.output],
        "identity_on_weight": any(
            n.op_type == "Identity" and n.input[0] in weights for n in g.node),
        "clip_with_bound_inputs": any(
            n.op_type == "Clip" and len([i for i in n.input if i]) == 3
            for n in g.node),
    }


def settle_batch_norm(model, shape):
    """Sets every BatchNorm's running mean and variance to those of the
    activations over four random batches."""
    norms = [m for m in model.modules()
             if isinstance(m, torch.nn.modules.batchnorm._BatchNorm)]
    for m in norms:
        m.reset_running_stats()
        m.momentum = None  # a plain average over the batches
    model.train()
    with torch.no_grad():
        for _ in range(4):
            model(torch.randn(4, *shape[1:]))
    model.eval()


def forward(model, x):
    with torch.no_grad():
        y = model(x)
    return list(y) if isinstance(y, (tuple, list)) else [y]


def export(name, make, shape, folder):
    print("exporting %s at opsets %s" % (name, OPSETS), flush=True)
    torch.manual_seed(0)
    model = make()
    settle_batch_norm(model, shape)
    x = torch.randn(*shape)
    outputs = forward(model, x)
    other = forward(model, torch.randn(*shape))
    for k, (a, b) in enumerate(zip(outputs, other)):
        if (a - b).abs().max() <= 1e-3 * a.abs().max():
            sys.exit("export_models.py: output %d of %s hardly depends on "
                     "the input" % (k, name))
    np.save(os.path.join(folder, name + ".input.npy"), x.numpy())
    for k, out in enumerate(outputs):
        np.save(os.path.join(folder, "%s.output%d.npy" % (name, k)),
                out.numpy())
    entry = {"name": name, "input_shape": list(shape),
             "outputs": len(outputs), "opsets": {}}
    for opset in OPSETS:
        path = os.path.join(folder, "%s.opset%d.onnx" % (name, opset))
        torch.onnx.export(model, x, path, opset_version=opset)
        entry["opsets"][str(opset)] = graph_io(path)
    return entry


def point_current(root, key):
    link = os.path.join(root, "current")
    tmp = link + ".new"
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(key, tmp)
    os.replace(tmp, link)


def fill_cache(script, label, table, write_model, check=lambda models: None):
    """Writes every model of `table` (name: (make, shape)) with
    write_model(name, make, shape, folder) into ROOT/<torch>-<torchvision>-<hash of script>, ROOT being the
    command line's one argument, unless that folder is complete already;
    points ROOT/current at it and removes older folders. check(entries)
    may refuse the manifest entries write_model returned."""
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = os.path.abspath(sys.argv[1])
    key = cache_key(script)
    folder = os.path.join(root, key)
    if os.path.exists(os.path.join(folder, "manifest.json")):
        point_current(root, key)
        print("%s: %s is up to date" % (label, folder))
        return
    torch.set_num_threads(2)
    partial = folder + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    models = [write_model(name, make, shape, partial)
              for name, (make, shape) in table.items()]
    check(models)
    with open(os.path.join(partial, "manifest.json"), "w") as f:
        json.dump({"torch": torch.__version__,
                   "torchvision": torchvision.__version__,
                   "models": models}, f, indent=1)
    os.rename(partial, folder)
    # Older folders (another torch, an earlier script) are of no more use.
    for other in os.listdir(root):
        path = os.path.join(root, other)
        if other not in (key, "current") and os.path.isdir(path) \
                and not os.path.islink(path):
            shutil.rmtree(path)
    point_current(root, key)
    print("%s: %s written" % (label, folder))


def check_quirks(models):
    for form in ("identity_on_weight", "clip_with_bound_inputs"):
        if not any(e[form] for m in models for e in m["opsets"].values()):
            sys.exit("export_models.py: no exported graph has %s" % form)


def main():
    fill_cache(__file__, "model cache", MODELS, export, check_quirks)


if __name__ == "__main__":
    main()
