"""A small numpy evaluator for the ONNX operators our networks use.

Only what export.py needs to prove that an exported graph computes what the
torch model computes: opset 12 semantics of Add, Cast, Concat, Constant,
ConstantOfShape, Conv, ConvTranspose, GRU, Gather, MatMul, Mul, Pad, Relu,
Reshape, Shape, Sigmoid, Slice, Squeeze, Tanh, Transpose and Unsqueeze, in
the forms torch's exporter emits (2-D convolutions, forward GRUs).
"""
import numpy as np
import onnx
from onnx import numpy_helper


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def _conv2d(x, w, b, strides, pads, group):
    n, c, h, wd = x.shape
    co, ci, kh, kw = w.shape
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    oh = (x.shape[2] - kh) // strides[0] + 1
    ow = (x.shape[3] - kw) // strides[1] + 1
    out = np.zeros((n, co, oh, ow), np.float64)
    cg, og = c // group, co // group
    for g in range(group):
        xs = x[:, g * cg:(g + 1) * cg]
        ws = w[g * og:(g + 1) * og]
        for i in range(kh):
            for j in range(kw):
                patch = xs[:, :, i:i + strides[0] * oh:strides[0], j:j + strides[1] * ow:strides[1]]
                out[:, g * og:(g + 1) * og] += np.einsum("nchw,oc->nohw", patch, ws[:, :, i, j])
    if b is not None:
        out += b[None, :, None, None]
    return out


def _conv_transpose2d(x, w, b, strides, pads, output_padding):
    n, c, h, wd = x.shape
    ci, co, kh, kw = w.shape
    full_h = (h - 1) * strides[0] + kh
    full_w = (wd - 1) * strides[1] + kw
    out = np.zeros((n, co, full_h + output_padding[0], full_w + output_padding[1]), np.float64)
    for i in range(kh):
        for j in range(kw):
            contrib = np.einsum("nchw,co->nohw", x, w[:, :, i, j])
            out[:, :, i:i + strides[0] * h:strides[0], j:j + strides[1] * wd:strides[1]] += contrib
    out = out[:, :, pads[0]:out.shape[2] - pads[2], pads[1]:out.shape[3] - pads[3]]
    if b is not None:
        out += b[None, :, None, None]
    return out


def _gru(x, W, R, B, initial_h, a):
    hs = a["hidden_size"]
    if a.get("direction", b"forward") not in (b"forward", "forward"):
        raise NotImplementedError("only forward GRUs")
    lbr = a.get("linear_before_reset", 0)
    W, R = W[0], R[0]
    B = B[0] if B is not None else np.zeros(6 * hs)
    wb, rb = B[:3 * hs], B[3 * hs:]
    seq, batch, _ = x.shape
    h = initial_h[0] if initial_h is not None else np.zeros((batch, hs))
    ys = []
    for t in range(seq):
        gx = x[t] @ W.T + wb
        gh_z = h @ R[:hs].T + rb[:hs]
        gh_r = h @ R[hs:2 * hs].T + rb[hs:2 * hs]
        z = _sigmoid(gx[:, :hs] + gh_z)
        r = _sigmoid(gx[:, hs:2 * hs] + gh_r)
        if lbr:
            n = np.tanh(gx[:, 2 * hs:] + r * (h @ R[2 * hs:].T + rb[2 * hs:]))
        else:
            n = np.tanh(gx[:, 2 * hs:] + (r * h) @ R[2 * hs:].T + rb[2 * hs:])
        h = (1 - z) * n + z * h
        ys.append(h)
    y = np.stack(ys)[:, None]
    return y, h[None]


def eval_node(node, ins):
    """Outputs of one node given its input arrays (None for an absent optional input)."""
    a = _attrs(node)
    op = node.op_type
    if op == "Constant":
        v = numpy_helper.to_array(a["value"])
        out = [v.astype(np.float64) if v.dtype.kind == "f" else v]
    elif op == "Add":
        out = [ins[0] + ins[1]]
    elif op == "Mul":
        out = [ins[0] * ins[1]]
    elif op == "MatMul":
        out = [np.matmul(ins[0], ins[1])]
    elif op == "Relu":
        out = [np.maximum(ins[0], 0)]
    elif op == "Sigmoid":
        out = [_sigmoid(ins[0])]
    elif op == "Tanh":
        out = [np.tanh(ins[0])]
    elif op == "Transpose":
        out = [np.transpose(ins[0], a.get("perm"))]
    elif op == "Reshape":
        shape = [int(s) for s in ins[1]]
        shape = [ins[0].shape[i] if s == 0 else s for i, s in enumerate(shape)]
        out = [ins[0].reshape(shape)]
    elif op == "Shape":
        out = [np.array(ins[0].shape, np.int64)]
    elif op == "Gather":
        out = [np.take(ins[0], ins[1].astype(np.int64), axis=a.get("axis", 0))]
    elif op == "Unsqueeze":
        x = ins[0]
        for ax in sorted(ax % (x.ndim + len(a["axes"])) for ax in a["axes"]):
            x = np.expand_dims(x, ax)
        out = [x]
    elif op == "Squeeze":
        axes = a.get("axes")
        out = [np.squeeze(ins[0], axis=tuple(axes)) if axes is not None else np.squeeze(ins[0])]
    elif op == "Concat":
        out = [np.concatenate([np.atleast_1d(i) for i in ins], axis=a["axis"])]
    elif op == "Cast":
        to = onnx.helper.tensor_dtype_to_np_dtype(a["to"]) if hasattr(onnx.helper, "tensor_dtype_to_np_dtype") \
            else onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[a["to"]]
        out = [ins[0].astype(np.float64) if np.dtype(to).kind == "f" else ins[0].astype(to)]
    elif op == "ConstantOfShape":
        v = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
        out = [np.full([int(s) for s in ins[0]], v.reshape(-1)[0],
                       np.float64 if v.dtype.kind == "f" else v.dtype)]
    elif op == "Slice":
        x = ins[0]
        starts, ends = ins[1], ins[2]
        axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
        steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
        sl = [slice(None)] * x.ndim
        for s, e, ax, st in zip(starts, ends, axes, steps):
            sl[int(ax)] = slice(int(s), int(e), int(st))
        out = [x[tuple(sl)]]
    elif op == "Pad":
        pads = [int(p) for p in ins[1]]
        value = float(ins[2]) if len(ins) > 2 and ins[2] is not None else 0.0
        if a.get("mode", b"constant") not in (b"constant", "constant"):
            raise NotImplementedError("only constant padding")
        nd = ins[0].ndim
        out = [np.pad(ins[0], [(pads[i], pads[i + nd]) for i in range(nd)], constant_values=value)]
    elif op == "Conv":
        k = a.get("kernel_shape", ins[1].shape[2:])
        out = [_conv2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get("strides", [1, 1]),
                       a.get("pads", [0] * 2 * len(k)), a.get("group", 1))]
    elif op == "ConvTranspose":
        out = [_conv_transpose2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get("strides", [1, 1]),
                                 a.get("pads", [0, 0, 0, 0]), a.get("output_padding", [0, 0]))]
    elif op == "GRU":
        y, yh = _gru(ins[0], ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                     ins[5] if len(ins) > 5 else None, a)
        out = [y, yh]
    else:
        raise NotImplementedError(op)
    return out


def run(path, feeds):
    """Runs the model at `path` on a dict of numpy inputs; returns its outputs in order."""
    m = onnx.load(path)
    env = {}
    for t in m.graph.initializer:
        v = numpy_helper.to_array(t)
        env[t.name] = v.astype(np.float64) if v.dtype.kind == "f" else v
    env.update({k: np.asarray(v, np.float64) for k, v in feeds.items()})
    for node in m.graph.node:
        ins = [env[i] if i else None for i in node.input]
        for name, value in zip(node.output, eval_node(node, ins)):
            if name:
                env[name] = value
    return [env[o.name].astype(np.float32) for o in m.graph.output]
