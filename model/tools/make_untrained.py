#!/usr/bin/python3
"""Builds the three UNTRAINED placeholder networks of the model archive.

Random weights, tiny layers, exactly the interfaces the denoiser runner binds
to (input names, order and shapes; output names and order; S, the frame axis,
symbolic). Every layer is causal along time: kernels span one frame, except
the first encoder convolution, which sees one past frame through left padding,
and the GRU, which only looks back.

Run with Debian's python (torch and onnx are Debian packages):
    /usr/bin/python3 model/tools/make_untrained.py OUT_DIR
writes OUT_DIR/enc.onnx, OUT_DIR/erb_dec.onnx and OUT_DIR/df_dec.onnx.
"""

import argparse
import os
import sys

import onnx
import torch
from torch import nn
import torch.nn.functional as F

NB_ERB = 32
NB_DF = 96
CH = 64
EMB = 512  # 64 channels x 8 ERB-encoder bins
DF_ORDER = 5
GRU_IN = 32
GRU_HIDDEN = 16

# Only these operators may appear: the inference runtime implements no more.
ALLOWED_OPS = {
    "Add", "Cast", "Concat", "Constant", "ConstantOfShape", "Conv", "ConvTranspose", "Einsum", "GRU",
    "Gather", "MatMul", "Mul", "Pad", "Relu", "Reshape", "Shape", "Sigmoid", "Slice", "Squeeze", "Tanh",
    "Transpose", "Unsqueeze",
}


def depthwise(stride_w):
    # One 1x3 kernel per channel: keeps the networks a few KB.
    return nn.Conv2d(CH, CH, kernel_size=(1, 3), stride=(1, stride_w), padding=(0, 1), groups=CH)


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.erb_conv = nn.Conv2d(1, CH, kernel_size=(2, 3))  # one past frame, padded on the left
        self.conv1 = depthwise(2)  # 32 -> 16 bins
        self.conv2 = depthwise(2)  # 16 -> 8
        self.conv3 = depthwise(1)  # 8 -> 8
        self.df_conv = nn.Conv2d(2, CH, kernel_size=(1, 1))
        self.squeeze = nn.Conv2d(CH, GRU_IN // 8, kernel_size=(1, 1))
        self.gru = nn.GRU(GRU_IN, GRU_HIDDEN, batch_first=True)
        self.lsnr_fc = nn.Linear(GRU_HIDDEN, 1)

    def forward(self, feat_erb, feat_spec):
        x = F.pad(feat_erb, (1, 1, 1, 0))  # (bins left, bins right, time before, time after)
        e0 = torch.relu(self.erb_conv(x))
        e1 = torch.relu(self.conv1(e0))
        e2 = torch.relu(self.conv2(e1))
        e3 = torch.relu(self.conv3(e2))
        c0 = torch.relu(self.df_conv(feat_spec))
        # The runner may stack channels along the batch axis: keep it free.
        b, s = e3.shape[0], e3.shape[2]
        z = self.squeeze(e3).permute(0, 2, 1, 3).reshape(b, s, GRU_IN)
        h, _ = self.gru(z)
        flat = e3.permute(0, 2, 1, 3).reshape(b, s, EMB)
        emb = flat + torch.cat([h] * (EMB // GRU_HIDDEN), dim=-1)
        # 50 * sigmoid - 15, written as an addition: Sub is not in the operator set.
        lsnr = torch.sigmoid(self.lsnr_fc(h)) * 50.0 + (-15.0)
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv3 = depthwise(1)
        self.conv2 = depthwise(1)
        self.up1 = nn.ConvTranspose2d(CH, CH, kernel_size=(1, 3), stride=(1, 2), padding=(0, 1),
                                      output_padding=(0, 1), groups=CH)  # 8 -> 16
        self.up0 = nn.ConvTranspose2d(CH, CH, kernel_size=(1, 3), stride=(1, 2), padding=(0, 1),
                                      output_padding=(0, 1), groups=CH)  # 16 -> 32
        self.out = nn.Conv2d(CH, 1, kernel_size=(1, 1))

    def forward(self, emb, e3, e2, e1, e0):
        b, s = emb.shape[0], emb.shape[1]
        x = emb.reshape(b, s, CH, EMB // CH).permute(0, 2, 1, 3)
        x = torch.relu(self.conv3(x + e3))
        x = torch.relu(self.conv2(x + e2))
        x = torch.relu(self.up1(x) + e1)
        x = torch.relu(self.up0(x) + e0)
        return torch.sigmoid(self.out(x))


class DfDecoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.coef_conv = nn.Conv2d(CH, DF_ORDER * 2, kernel_size=(1, 1))
        self.gate = nn.Linear(EMB, 1)

    def forward(self, emb, c0):
        g = torch.sigmoid(self.gate(emb))  # [1, S, 1]
        coefs = torch.tanh(self.coef_conv(c0)).permute(0, 2, 3, 1)  # [1, S, 96, 10]
        coefs = coefs * g.unsqueeze(-1)
        return coefs, g


def rename_value(graph, old, new):
    taken = {v for n in graph.node for v in list(n.input) + list(n.output)}
    taken |= {v.name for v in list(graph.input) + list(graph.initializer)}
    if new in taken:
        sys.exit(f"cannot rename {old!r}: {new!r} is already a value name")
    for n in graph.node:
        n.input[:] = [new if v == old else v for v in n.input]
        n.output[:] = [new if v == old else v for v in n.output]
    for v in list(graph.output) + list(graph.value_info):
        if v.name == old:
            v.name = new


def export(module, args, path, input_names, output_names, dynamic_axes, renames=None):
    """renames: {exported name: final name}, for output names torch refuses
    (it takes purely numeric names for its own values)."""
    module.eval()
    torch.onnx.export(module, args, path, input_names=input_names, output_names=output_names,
                      dynamic_axes=dynamic_axes, opset_version=12, do_constant_folding=True)
    model = onnx.load(path)
    for old, new in (renames or {}).items():
        rename_value(model.graph, old, new)
        output_names = [new if n == old else n for n in output_names]
    model.ir_version = 7
    del model.opset_import[:]
    opset = model.opset_import.add()
    opset.domain = ""
    opset.version = 12
    used = {n.op_type for n in model.graph.node}
    extra = used - ALLOWED_OPS
    if extra:
        sys.exit(f"{path}: operators outside the supported set: {sorted(extra)}")
    got_in = [i.name for i in model.graph.input]
    got_out = [o.name for o in model.graph.output]
    if got_in != input_names or got_out != output_names:
        sys.exit(f"{path}: interface mismatch: {got_in} -> {got_out}")
    onnx.checker.check_model(model)
    onnx.save(model, path)


def check_causal(enc, erb_dec, df_dec):
    """Frames already computed must not change when later frames arrive."""
    long_erb = torch.randn(2, 1, 9, NB_ERB)  # two channels stacked on the batch axis
    long_spec = torch.randn(2, 2, 9, NB_DF)
    with torch.no_grad():
        for mod in (enc, erb_dec, df_dec):
            mod.eval()
        full = enc(long_erb, long_spec)
        part = enc(long_erb[:, :, :4], long_spec[:, :, :4])
        dec_full = [erb_dec(full[4], full[3], full[2], full[1], full[0]), *df_dec(full[4], full[5])]
        dec_part = [erb_dec(part[4], part[3], part[2], part[1], part[0]), *df_dec(part[4], part[5])]
    time_axis = {4: 1, 6: 1}  # emb and lsnr are [n, S, ...]; the others [n, c, S, w]
    for i, (a, b) in enumerate(zip(full, part)):
        ax = time_axis.get(i, 2)
        if not torch.allclose(a.narrow(ax, 0, 4), b, atol=1e-5):
            sys.exit(f"encoder output {i} is not causal")
    for i, (a, b) in enumerate(zip(dec_full, dec_part)):
        ax = 2 if i == 0 else 1
        if not torch.allclose(a.narrow(ax, 0, 4), b, atol=1e-5):
            sys.exit(f"decoder output {i} is not causal")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--seed", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    torch.manual_seed(args.seed)

    s = 5
    feat_erb = torch.randn(1, 1, s, NB_ERB)
    feat_spec = torch.randn(1, 2, s, NB_DF)
    enc = Encoder()
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, lsnr = enc(feat_erb, feat_spec)
    export(enc, (feat_erb, feat_spec), os.path.join(args.out_dir, "enc.onnx"),
           ["feat_erb", "feat_spec"], ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"],
           {"feat_erb": {2: "S"}, "feat_spec": {2: "S"},
            "e0": {0: "n", 2: "S", 3: "w0"}, "e1": {0: "n", 2: "S", 3: "w1"},
            "e2": {0: "n", 2: "S", 3: "w2"}, "e3": {0: "n", 2: "S", 3: "w3"},
            "emb": {0: "n", 1: "S", 2: "d"}, "c0": {0: "n", 2: "S", 3: "wc"},
            "lsnr": {0: "n", 1: "S"}})

    export(ErbDecoder(), (emb, e3, e2, e1, e0), os.path.join(args.out_dir, "erb_dec.onnx"),
           ["emb", "e3", "e2", "e1", "e0"], ["m"],
           {"emb": {1: "S"}, "e3": {2: "S"}, "e2": {2: "S"}, "e1": {2: "S"}, "e0": {2: "S"},
            "m": {0: "n", 2: "S", 3: "w"}})

    export(DfDecoder(), (emb, c0), os.path.join(args.out_dir, "df_dec.onnx"),
           ["emb", "c0"], ["coefs", "alpha"],
           {"emb": {1: "S"}, "c0": {2: "S"},
            "coefs": {0: "n", 1: "S", 2: "f"}, "alpha": {0: "n", 1: "m"}},
           renames={"alpha": "235"})

    check_causal(enc, ErbDecoder(), DfDecoder())
    for name in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx"):
        path = os.path.join(args.out_dir, name)
        print(f"{path}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()
