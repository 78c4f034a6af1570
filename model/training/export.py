#!/usr/bin/python3
"""Exports a trained checkpoint as the three ONNX networks plus config.ini.

Writes enc.onnx, erb_dec.onnx, df_dec.onnx and config.ini into --out
(default work/export), at operator set 12 and IR version 7, and checks that
every graph uses only the operators the runtime supports, declares its inputs
and outputs in the runtime's order, and computes what the torch model
computes (with the numpy evaluator in onnx_eval.py).

With --reference PATH it also writes torch's output of the checkpoint on the
reference signals (write_reference), which the archive exported from it must
reproduce; --reference-only writes just that.

Usage: model/training/run export.py [--ckpt PATH] [--out DIR] [--reference PATH [--reference-only]]
Then pack with model/tools/pack_archive.py (see model/README.md).
"""
import argparse
import inspect
import os
import sys

import numpy as np
import onnx
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import features as F  # noqa: E402
import model as M  # noqa: E402
from model import Net, DEFAULTS, enhance  # noqa: E402
import shipped_reference  # noqa: E402
import torch_features as TF  # noqa: E402
import train  # noqa: E402

# frames of look-ahead of the gains and of the deep filter (model.enhance)
LOOKAHEAD = inspect.signature(enhance).parameters["lookahead"].default
# the range of the local SNR the encoder estimates and is trained towards, dB
LSNR_RANGE = (-15, 35)

ALLOWED_OPS = {"Add", "Cast", "Concat", "Constant", "ConstantOfShape", "Conv", "ConvTranspose", "Einsum", "GRU",
               "Gather", "MatMul", "Mul", "Pad", "Relu", "Reshape", "Shape", "Sigmoid", "Slice", "Squeeze", "Tanh",
               "Transpose", "Unsqueeze"}

INTERFACES = {
    "enc": (["feat_erb", "feat_spec"], ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]),
    "erb_dec": (["emb", "e3", "e2", "e1", "e0"], ["m"]),
    "df_dec": (["emb", "c0"], ["coefs", "235"]),
}

# time axis of every interface tensor
TIME_AXIS = {"feat_erb": 2, "feat_spec": 2, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1, "c0": 2, "lsnr": 1,
             "m": 2, "coefs": 1, "235": 1}


OUTPUT_SHAPES = {"e0": [1, 64, "S", 32], "e1": [1, 64, "S", 16], "e2": [1, 64, "S", 8], "e3": [1, 64, "S", 8],
                 "emb": [1, "S", 512], "c0": [1, 64, "S", 96], "lsnr": [1, "S", 1], "m": [1, 1, "S", 32],
                 "coefs": [1, "S", 96, 10], "235": [1, "S", 1]}


def simplify(m):
    """Folds constant subgraphs and drops all-zero initial GRU states.

    The exporter computes Pad's amounts and the GRUs' zero start states with
    small subgraphs; as constants (or, for the start state, absent, which
    means zeros) they leave the runtime nothing to work out.
    """
    import onnx_eval
    from onnx import numpy_helper
    producer = {o: n for n in m.graph.node for o in n.output}
    for n in m.graph.node:
        if n.op_type == "GRU" and len(n.input) > 5 and n.input[5]:
            src = producer.get(n.input[5])
            if src is not None and src.op_type == "ConstantOfShape":
                val = [a for a in src.attribute if a.name == "value"]
                if not val or not numpy_helper.to_array(val[0].t).any():
                    del n.input[5:]
    consts = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    new_nodes = []
    for n in m.graph.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
            new_nodes.append(n)
            continue
        if n.op_type not in ("GRU", "Conv", "ConvTranspose") and all(i in consts for i in n.input if i):
            ins = [consts[i] if i else None for i in n.input]
            outs = onnx_eval.eval_node(n, [x.astype(np.float64) if x is not None and x.dtype.kind == "f" else x
                                           for x in ins])
            for name, v in zip(n.output, outs):
                v = np.asarray(v)
                v = v.astype(np.float32) if v.dtype.kind == "f" else v
                consts[name] = v
                new_nodes.append(onnx.helper.make_node("Constant", [], [name],
                                                       value=numpy_helper.from_array(v, name)))
            continue
        new_nodes.append(n)
    # Every Reshape in these networks starts with the batch (channel) axis,
    # traced as 1; 0 ("as the input has it") keeps one network serving any
    # number of channels.
    for n in new_nodes:
        if n.op_type == "Reshape":
            src = next(c for c in new_nodes if c.op_type == "Constant" and c.output[0] == n.input[1])
            shape = numpy_helper.to_array(src.attribute[0].t).copy()
            if shape[0] == 1:
                shape[0] = 0
                src.attribute[0].t.CopyFrom(numpy_helper.from_array(shape, src.output[0]))
    # drop whatever no longer feeds an output
    needed = {o.name for o in m.graph.output}
    kept = []
    for n in reversed(new_nodes):
        if any(o in needed for o in n.output):
            kept.append(n)
            needed.update(i for i in n.input if i)
    del m.graph.node[:]
    m.graph.node.extend(reversed(kept))


def load_net(path):
    ck = torch.load(path, map_location="cpu")
    net = Net(**ck.get("cfg", {}))
    net.load_state_dict({k: v.float() for k, v in ck["model"].items()})
    return net.eval(), ck


def torch_output(net, x):
    """What the network makes of mono float32 `x` with the runtime's processing,
    aligned to the input: len(x) - LATENCY samples."""
    with torch.no_grad():
        X = TF.analysis(torch.from_numpy(x)[None])
        fe, fs = TF.network_inputs(X)
        m, coefs, _ = net(fe, fs)
        y = TF.synthesis(enhance(X, m, coefs))[0].numpy()
    return y[shipped_reference.LATENCY:]


def write_reference(ckpt, path=shipped_reference.REFERENCE):
    """Writes torch's output of the checkpoint on the reference signals to `path`.

    An archive exported from `ckpt` must reproduce it; the test
    model_archive_matches_reference checks the shipped archive against
    model/quenda_model.reference.npz with quenda-denoise, without torch.
    """
    net, ck = load_net(ckpt)
    outputs = {name: (x, torch_output(net, x)) for name, x in shipped_reference.signals()}
    shipped_reference.save(path, outputs, f"torch output of {os.path.basename(ckpt)}, step {ck.get('step')}")
    print(f"wrote {path} ({os.path.getsize(path)} bytes): torch output of {ckpt} on {', '.join(outputs)}")


def export_one(module, args, names, path):
    inputs, outputs = names
    # torch refuses purely numeric value names, so such outputs are exported
    # under a stand-in name and renamed afterwards
    stand_in = {o: f"out_{o}" for o in outputs if o.isdigit()}
    export_names = [stand_in.get(o, o) for o in outputs]
    dyn = {n: {TIME_AXIS[n]: "S"} for n in inputs + outputs}
    dyn.update({stand_in[o]: dyn.pop(o) for o in stand_in})
    torch.onnx.export(module, args, path, input_names=inputs, output_names=export_names, dynamic_axes=dyn,
                      opset_version=12, do_constant_folding=True)
    m = onnx.load(path)
    for final, temp in stand_in.items():
        for node in m.graph.node:
            node.output[:] = [final if o == temp else o for o in node.output]
            node.input[:] = [final if i == temp else i for i in node.input]
        for o in m.graph.output:
            if o.name == temp:
                o.name = final
    m.ir_version = 7
    # Declare the outputs with the sizes they really have (the exporter's
    # guesses use made-up symbols) and leave intermediate shapes to the
    # runtime's own analysis.
    for o in m.graph.output:
        dims = o.type.tensor_type.shape.dim
        for i, size in enumerate(OUTPUT_SHAPES[o.name]):
            dims[i].Clear()
            if size == "S":
                dims[i].dim_param = "S"
            else:
                dims[i].dim_value = size
    del m.graph.value_info[:]
    simplify(m)
    onnx.checker.check_model(m)
    ops = {n.op_type for n in m.graph.node}
    bad = ops - ALLOWED_OPS
    if bad:
        raise SystemExit(f"{path}: operators outside the runtime's set: {sorted(bad)}")
    got_in = [i.name for i in m.graph.input if i.name not in {t.name for t in m.graph.initializer}]
    got_out = [o.name for o in m.graph.output]
    if got_in != inputs or got_out != outputs:
        raise SystemExit(f"{path}: interface {got_in} -> {got_out}, wanted {inputs} -> {outputs}")
    onnx.save(m, path)
    return sorted(ops)


def config_sections(ck):
    """The sections of config.ini for checkpoint `ck`, as {section: {key: value}}.

    Sizes come from the constants the front end and the networks are built
    with (features.py, model.py), the loss weights from the ones the run was
    trained with (the checkpoint's own when it records them, else train.py's),
    and the [train] section from the hyper-parameters the run recorded in its
    checkpoints; a checkpoint from before they were recorded gets only the
    model type and step there.
    """
    c = dict(DEFAULTS, **ck.get("cfg", {}))
    loss = ck.get("loss", train.LOSS)
    run = ck.get("run", {})
    lsnr_min, lsnr_max = LSNR_RANGE
    train_section = dict(model="sorvane3", steps=ck.get("step", 0))
    if run:
        train_section.update(batch_size=run["batch_size"], segment_seconds=run["segment_seconds"], optimizer="adamw",
                             lr=run["lr"], lr_warmup_steps=run["lr_warmup_steps"],
                             lr_half_life_steps=run["lr_half_life_steps"], lr_min=train.LR_FLOOR,
                             weight_decay=train.WEIGHT_DECAY, grad_clip=train.GRAD_CLIP)
    train_section["device"] = ""
    return {
        "df": dict(sr=F.SR, fft_size=F.FFT_SIZE, hop_size=F.HOP_SIZE, nb_erb=F.NB_ERB, nb_df=F.NB_DF,
                   norm_alpha=F.NORM_ALPHA, lsnr_max=lsnr_max, lsnr_min=lsnr_min,
                   min_nb_erb_freqs=F.MIN_NB_ERB_FREQS, df_order=M.DF_ORDER, df_lookahead=LOOKAHEAD,
                   pad_mode="output"),
        "sorvane": dict(conv_lookahead=LOOKAHEAD, conv_ch=M.CONV_CH, conv_kernel_t=c["conv_kernel_t"],
                        conv_kernel_f=3, enc_hidden=c["hidden"], erb_dec_hidden=c["erb_hidden"],
                        df_dec_hidden=c["df_hidden"], enc_gru_layers=1, erb_dec_gru_layers=1, df_dec_gru_layers=1,
                        df_skip_ch=c["c1_ch"], emb_dim=M.EMB, erb_dec_upsampling="convtranspose",
                        df_coef_activation="tanh"),
        "train": train_section,
        "localsnrloss": dict(factor=loss["lsnr_weight"], min=lsnr_min, max=lsnr_max),
        "maskloss": dict(factor=0),
        "spectralloss": dict(factor_magnitude=loss["spec_weight"], factor_complex=loss["spec_weight"],
                             gamma=loss["compress"]),
        "dfalphaloss": dict(factor=0),
        "multiresspecloss": dict(factor=loss["mr_weight"], factor_complex=loss["mr_weight"], gamma=loss["compress"],
                                 fft_sizes=",".join(str(n) for n in loss["mr_sizes"])),
        "optim": dict(betas="0.9,0.999"),
        "sdrloss": dict(factor=0),
        "asrloss": dict(factor=0, model=""),
    }


def ini_value(v):
    if isinstance(v, bool):
        return str(v)
    if isinstance(v, np.floating):
        return str(v)  # the shortest text that reads back as the same value
    if isinstance(v, float):
        return repr(v).removesuffix(".0")
    return str(v)


def write_config(path, ck):
    lines = []
    for section, values in config_sections(ck).items():
        lines.append(f"[{section}]")
        lines += [f"{k} = {ini_value(v)}".rstrip() for k, v in values.items()]
        lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", default=train.BEST_CKPT if os.path.exists(train.BEST_CKPT) else train.SMALL_CKPT)
    ap.add_argument("--out", default=os.path.join(HERE, "work", "export"))
    ap.add_argument("--frames", type=int, default=40, help="frames of the check signal")
    ap.add_argument("--reference", help="also write the checkpoint's reference output here "
                                        "(for the shipped archive: model/quenda_model.reference.npz)")
    ap.add_argument("--reference-only", action="store_true", help="write the reference, export nothing")
    args = ap.parse_args()
    torch.set_num_threads(4)
    if args.reference_only:
        if not args.reference:
            raise SystemExit("--reference-only needs --reference PATH")
        write_reference(args.ckpt, args.reference)
        return
    os.makedirs(args.out, exist_ok=True)
    net, ck = load_net(args.ckpt)
    print(f"checkpoint {args.ckpt} step {ck.get('step')}")

    T = args.frames
    g = torch.Generator().manual_seed(0)
    fe = torch.randn(1, 1, T, 32, generator=g)
    fs = torch.randn(1, 2, T, 96, generator=g)
    with torch.no_grad():
        enc_out = net.enc(fe, fs)
        e0, e1, e2, e3, emb, c0, lsnr = enc_out
        m = net.erb_dec(emb, e3, e2, e1, e0)
        coefs, alpha = net.df_dec(emb, c0)

    paths = {k: os.path.join(args.out, f"{k}.onnx") for k in INTERFACES}
    ops = set()
    ops |= set(export_one(net.enc, (fe, fs), INTERFACES["enc"], paths["enc"]))
    ops |= set(export_one(net.erb_dec, (emb, e3, e2, e1, e0), INTERFACES["erb_dec"], paths["erb_dec"]))
    ops |= set(export_one(net.df_dec, (emb, c0), INTERFACES["df_dec"], paths["df_dec"]))
    write_config(os.path.join(args.out, "config.ini"), ck)
    print(f"operators used: {sorted(ops)}")

    # the exported graphs must compute what torch computes, also on another length
    import onnx_eval
    T2 = T + 7
    fe2 = torch.randn(1, 1, T2, 32, generator=g)
    fs2 = torch.randn(1, 2, T2, 96, generator=g)
    with torch.no_grad():
        ref_enc = [t.numpy() for t in net.enc(fe2, fs2)]
        r = net.enc(fe2, fs2)
        ref_m = net.erb_dec(r[4], r[3], r[2], r[1], r[0]).numpy()
        ref_c, ref_a = [t.numpy() for t in net.df_dec(r[4], r[5])]
    got_enc = onnx_eval.run(paths["enc"], {"feat_erb": fe2.numpy(), "feat_spec": fs2.numpy()})
    enc_map = dict(zip(INTERFACES["enc"][1], ref_enc))
    got_m = onnx_eval.run(paths["erb_dec"], {k: enc_map[k] for k in INTERFACES["erb_dec"][0]})
    got_df = onnx_eval.run(paths["df_dec"], {k: enc_map[k] for k in INTERFACES["df_dec"][0]})
    worst = 0.0
    for name, got, ref in list(zip(INTERFACES["enc"][1], got_enc, ref_enc)) + [("m", got_m[0], ref_m),
                                                                               ("coefs", got_df[0], ref_c),
                                                                               ("235", got_df[1], ref_a)]:
        if got.shape != ref.shape:
            raise SystemExit(f"{name}: shape {got.shape}, torch gives {ref.shape}")
        err = float(np.max(np.abs(got - ref)) / max(1e-6, float(np.max(np.abs(ref)))))
        worst = max(worst, err)
        print(f"  {name:6s} {str(tuple(got.shape)):18s} max relative difference to torch {err:.2e}")
    if worst > 1e-4:
        raise SystemExit("exported graphs differ from the torch model")
    for k, p in paths.items():
        print(f"wrote {p} ({os.path.getsize(p)} bytes)")
    if args.reference:
        write_reference(args.ckpt, args.reference)


if __name__ == "__main__":
    main()
