#!/usr/bin/python3
"""Writes the int8 form of a float ONNX image classifier, as operators on
integers with uint8 activations, for the int8 benchmark:

    /usr/bin/python3 bench/int8_model.py FLOAT_ONNX INT8_ONNX [SAMPLES]
        [--weight-max N]

The float graph may hold Conv (each followed by Relu or Clip, or not),
Add (followed by Relu or not), MaxPool, GlobalAveragePool, Flatten and a
final Gemm, as torchvision's resnet and mobilenet_v2 export. The int8
graph: QuantizeLinear of the input; QLinearConv with int8 weights (one
scale per output channel, symmetric over [-N, N], N = 127 unless given:
64 keeps every pair of products within int16, which oneDNN's int8 kernels
need to be exact on processors without VNNI) and an int32 bias
round(b / (x_scale * w_scale)); the activation folded into the output's
range; com.microsoft QLinearAdd and QLinearGlobalAveragePool; MaxPool and
Flatten on the integers; QLinearMatMul for the Gemm, dequantised, with its
bias added in float. Activation ranges are the min/max over SAMPLES random
inputs (default 4), the float graph run by torch, always holding 0; uint8
with a zero point of round(-min / scale).
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference, TensorProto
import torch
import torch.nn.functional as F

MS = "com.microsoft"


def attrs(n):
    return {a.name: helper.get_attribute_value(a) for a in n.attribute}


def run_float(g, consts, x):
    """Every tensor of the float graph `g` for input `x`, by torch."""
    v = {g.input[0].name: torch.from_numpy(x)}
    v.update({k: torch.from_numpy(np.array(c)) for k, c in consts.items()})
    for n in g.node:
        a = attrs(n)
        ins = [v[i] for i in n.input if i]
        if n.op_type == "Constant":
            continue
        if n.op_type == "Conv":
            pads = a.get("pads", [0, 0, 0, 0])
            t = F.pad(ins[0], [pads[1], pads[3], pads[0], pads[2]])
            y = F.conv2d(t, ins[1], ins[2] if len(ins) > 2 else None,
                         stride=a.get("strides", 1),
                         dilation=a.get("dilations", 1),
                         groups=a.get("group", 1))
        elif n.op_type == "Relu":
            y = torch.relu(ins[0])
        elif n.op_type == "Clip":
            y = torch.clamp(ins[0], float(ins[1]), float(ins[2]))
        elif n.op_type == "Add":
            y = ins[0] + ins[1]
        elif n.op_type == "MaxPool":
            pads = a.get("pads", [0, 0, 0, 0])
            t = F.pad(ins[0], [pads[1], pads[3], pads[0], pads[2]],
                      value=-np.inf)
            y = F.max_pool2d(t, a["kernel_shape"], a.get("strides", 1))
        elif n.op_type == "GlobalAveragePool":
            y = ins[0].mean(dim=(2, 3), keepdim=True)
        elif n.op_type == "Flatten":
            y = ins[0].flatten(a.get("axis", 1))
        elif n.op_type == "Gemm":
            y = ins[0] @ ins[1].T + ins[2]
        else:
            sys.exit("cannot run %s" % n.op_type)
        v[n.output[0]] = y
    return v


def ranges(g, consts, samples):
    """min and max of every tensor the nodes compute, over `samples`."""
    dims = [d.dim_value for d in g.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(0)
    lo, hi = {}, {}
    with torch.no_grad():
        for _ in range(samples):
            x = rng.random(dims, dtype=np.float32)
            for name, t in run_float(g, consts, x).items():
                if name in consts:
                    continue
                lo[name] = min(lo.get(name, 0.0), float(t.min()))
                hi[name] = max(hi.get(name, 0.0), float(t.max()))
    return lo, hi


def main():
    args = sys.argv[1:]
    weight_max = 127
    if "--weight-max" in args:
        at = args.index("--weight-max")
        weight_max = int(args[at + 1])
        del args[at:at + 2]
    src, dst = args[0], args[1]
    samples = int(args[2]) if len(args) > 2 else 4
    model = shape_inference.infer_shapes(onnx.load(src))
    g = model.graph
    consts = {t.name: numpy_helper.to_array(t) for t in g.initializer}
    for n in g.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    lo, hi = ranges(g, consts, samples)
    readers = {}
    for n in g.node:
        for i in n.input:
            readers.setdefault(i, []).append(n)

    inits, nodes = [], []
    params = {}  # tensor -> (scale name, zero point name)

    def const(name, value):
        inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def qparams(t, lo_v, hi_v):
        scale = max(hi_v - lo_v, 1e-8) / 255.0
        zero = int(np.clip(np.rint(-lo_v / scale), 0, 255))
        params[t] = (const(t + "/scale", np.float32(scale)),
                     const(t + "/zero", np.uint8(zero)))
        return scale

    def scale_of(t):
        return float(numpy_helper.to_array(
            next(i for i in inits if i.name == params[t][0])))

    # The activation after a node, when a Relu or Clip alone reads it.
    def folded(out):
        r = readers.get(out, [])
        if len(r) == 1 and r[0].op_type in ("Relu", "Clip"):
            return r[0]
        return None

    x = g.input[0].name
    qparams(x + "/q", lo[x], hi[x])
    nodes.append(helper.make_node("QuantizeLinear",
                                  [x, *params[x + "/q"]], [x + "/q"]))
    names = {x: x + "/q"}  # float tensor -> its quantised tensor
    params[x] = params[x + "/q"]
    skip = set()
    outputs = []
    for n in g.node:
        if n.op_type == "Constant" or id(n) in skip:
            continue
        if n.op_type in ("Relu", "Clip"):
            continue  # folded into the node before
        if n.op_type in ("Conv", "Add"):
            act = folded(n.output[0])
            out = act.output[0] if act else n.output[0]
            if act:
                skip.add(id(act))
            y_scale = qparams(out, lo[out], hi[out])
            q_out = out + "/q"
            if n.op_type == "Conv":
                xin = n.input[0]
                w = consts[n.input[1]]
                b = consts[n.input[2]] if len(n.input) > 2 else np.zeros(
                    w.shape[0], np.float32)
                w_scale = np.maximum(
                    np.abs(w).reshape(w.shape[0], -1).max(axis=1), 1e-8) / weight_max
                w_scale = w_scale.astype(np.float32)
                wq = np.clip(np.rint(w / w_scale.reshape(-1, 1, 1, 1)),
                             -weight_max, weight_max).astype(np.int8)
                x_scale = np.float32(scale_of(xin))
                bq = np.clip(np.rint(b / (x_scale * w_scale)), -2**31,
                             2**31 - 1).astype(np.int32)
                ins = [names[xin], *params[xin],
                       const(n.name + "/w", wq),
                       const(n.name + "/w_scale", w_scale),
                       const(n.name + "/w_zero",
                             np.zeros(w.shape[0], np.int8)),
                       *params[out], const(n.name + "/b", bq)]
                nodes.append(helper.make_node(
                    "QLinearConv", ins, [q_out], name=n.name,
                    **{a.name: helper.get_attribute_value(a)
                       for a in n.attribute}))
            else:
                a, b = n.input
                nodes.append(helper.make_node(
                    "QLinearAdd", [names[a], *params[a], names[b],
                                   *params[b], *params[out]],
                    [q_out], name=n.name, domain=MS))
            names[out] = q_out
            del y_scale
        elif n.op_type in ("MaxPool", "Flatten"):
            out = n.output[0]
            params[out] = params[n.input[0]]
            names[out] = out + "/q"
            nodes.append(helper.make_node(
                n.op_type, [names[n.input[0]]], [out + "/q"], name=n.name,
                **{a.name: helper.get_attribute_value(a)
                   for a in n.attribute}))
        elif n.op_type == "GlobalAveragePool":
            out = n.output[0]
            qparams(out, lo[out], hi[out])
            names[out] = out + "/q"
            nodes.append(helper.make_node(
                "QLinearGlobalAveragePool",
                [names[n.input[0]], *params[n.input[0]], *params[out]],
                [out + "/q"], name=n.name, domain=MS))
        elif n.op_type == "Gemm":
            a = n.input[0]
            w = consts[n.input[1]].T  # [K, N]
            bias = consts[n.input[2]]
            w_scale = (np.maximum(np.abs(w).max(axis=0), 1e-8) / weight_max).astype(
                np.float32)
            wq = np.clip(np.rint(w / w_scale), -weight_max, weight_max).astype(np.int8)
            out = n.output[0]
            qparams(out + "/mm", min(lo[out], 0.0) - float(np.max(bias)),
                    hi[out] - float(np.min(bias)))
            mm = out + "/mm"
            nodes.append(helper.make_node(
                "QLinearMatMul",
                [names[a], *params[a], const(n.name + "/w", wq),
                 const(n.name + "/w_scale", w_scale),
                 const(n.name + "/w_zero", np.zeros(w.shape[1], np.int8)),
                 *params[mm]], [mm + "/q"], name=n.name))
            nodes.append(helper.make_node(
                "DequantizeLinear", [mm + "/q", *params[mm]], [mm]))
            nodes.append(helper.make_node(
                "Add", [mm, const(n.name + "/bias", bias)], [out]))
            outputs.append(out)
        else:
            sys.exit("cannot quantise %s %s" % (n.op_type, n.name))
    graph = helper.make_graph(nodes, g.name + "_int8", [g.input[0]],
                              list(g.output), inits)
    out_model = helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", 13),
                              helper.make_opsetid(MS, 1)])
    out_model.ir_version = model.ir_version
    onnx.save(out_model, dst)


if __name__ == "__main__":
    main()
