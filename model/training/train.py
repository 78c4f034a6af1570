#!/usr/bin/python3
"""Trains the denoising network on mixtures drawn from the corpus.

Resumable: the full state (weights, optimiser, step) is saved regularly to
work/checkpoints/ckpt.pt and the weights alone, in half precision, to
checkpoints/latest.pt, which is small enough to keep in the repository. A
run resumes from the first of those that exists (--fresh starts over).

Run through model/training/run (sets the threads and BLAS), e.g.
  model/training/run train.py --hours 1.5
"""
import argparse
import json
import math
import os
import signal
import sys
import time

import numpy as np
import torch
import torch.nn.functional as Fn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import data  # noqa: E402
import torch_features as TF  # noqa: E402
from model import Net, enhance, delay  # noqa: E402

WORK = os.path.join(HERE, "work")
FULL_CKPT = os.path.join(WORK, "checkpoints", "ckpt.pt")
BEST_CKPT = os.path.join(WORK, "checkpoints", "best.pt")
SMALL_CKPT = os.path.join(HERE, "checkpoints", "latest.pt")

LOSS = dict(compress=0.3, spec_weight=1000.0, mr_weight=20.0, mr_sizes=(256, 512, 1024), lsnr_weight=0.05,
            under_weight=1.0)


def compressed(z, c):
    mag2 = z.real ** 2 + z.imag ** 2 + 1e-12
    scale = mag2 ** ((c - 1) / 2)
    return mag2 ** (c / 2), z * scale


def spectral_loss(y, s, c):
    ym, yc = compressed(y, c)
    sm, sc = compressed(s, c)
    return Fn.mse_loss(ym, sm) + Fn.mse_loss(torch.view_as_real(yc), torch.view_as_real(sc))


def under_loss(y, s, c):
    """Penalises only magnitudes below the clean target: removing speech is
    worse than leaving a little noise (voices in the noise tempt the network
    to remove both)."""
    ym, _ = compressed(y, c)
    sm, _ = compressed(s, c)
    return torch.relu(sm - ym).pow(2).mean()


def mr_loss(y_time, s_time, sizes, c):
    total = 0.0
    for n in sizes:
        w = torch.hann_window(n, device=y_time.device)
        Y = torch.stft(y_time, n, n // 4, window=w, return_complex=True)
        S = torch.stft(s_time, n, n // 4, window=w, return_complex=True)
        total = total + spectral_loss(Y, S, c)
    return total / len(sizes)


def lsnr_target(clean_spec, noise_spec):
    ps = (clean_spec.abs() ** 2).sum(-1)
    pn = (noise_spec.abs() ** 2).sum(-1)
    return (10 * torch.log10((ps + 1e-12) / (pn + 1e-12))).clamp(-15, 35)


def batch_from_signals(clean, noise):
    """Spectra and network inputs of a batch of (clean, noise) numpy signals."""
    clean = torch.from_numpy(np.stack(clean))
    noise = torch.from_numpy(np.stack(noise))
    X = TF.analysis(clean + noise)
    S = TF.analysis(clean)
    N = TF.analysis(noise)
    feat_erb, feat_spec = TF.network_inputs(X)
    return X, S, N, feat_erb, feat_spec


def compute_loss(net, X, S, N, feat_erb, feat_spec, skip=4):
    m, coefs, lsnr = net(feat_erb, feat_spec)
    Y = enhance(X, m, coefs)
    St = delay(S)
    c = LOSS["compress"]
    l_spec = spectral_loss(Y[:, skip:], St[:, skip:], c)
    y_time = TF.synthesis(Y)
    s_time = TF.synthesis(St)
    l_mr = mr_loss(y_time, s_time, LOSS["mr_sizes"], c)
    l_under = under_loss(Y[:, skip:], St[:, skip:], c)
    l_lsnr = Fn.mse_loss(lsnr[..., 0] / 50, lsnr_target(S, N) / 50)
    total = (LOSS["spec_weight"] * (l_spec + LOSS.get("under_weight", 0.0) * l_under)
             + LOSS["mr_weight"] * l_mr + LOSS["lsnr_weight"] * l_lsnr)
    parts = dict(spec=l_spec.item(), under=l_under.item(), mr=l_mr.item(), lsnr=l_lsnr.item())
    return total, parts, Y, St


def si_sdr(est, ref):
    ref = ref - ref.mean(-1, keepdim=True)
    est = est - est.mean(-1, keepdim=True)
    a = (est * ref).sum(-1, keepdim=True) / ((ref ** 2).sum(-1, keepdim=True) + 1e-12)
    t = a * ref
    return 10 * torch.log10((t ** 2).sum(-1) / (((est - t) ** 2).sum(-1) + 1e-12) + 1e-12)


def make_validation(corpus, count, seconds, seed=99):
    rng = np.random.default_rng(seed)
    items = []
    for i in range(count):
        cat = corpus.categories[i % len(corpus.categories)]
        clean, noise, _ = data.mix(corpus, rng, seconds, snr=rng.uniform(-5, 20), cat=cat, kind="mix")
        items.append((clean, noise, cat))
    return items


@torch.no_grad()
def validate(net, items, batch=16):
    net.eval()
    losses, imps, cats = [], [], []
    for i in range(0, len(items), batch):
        chunk = items[i:i + batch]
        X, S, N, fe, fs = batch_from_signals([c for c, _, _ in chunk], [n for _, n, _ in chunk])
        loss, _, Y, St = compute_loss(net, X, S, N, fe, fs)
        losses.append(loss.item() * len(chunk))
        y = TF.synthesis(Y)
        s = TF.synthesis(St)
        x = TF.synthesis(delay(X))
        skip = 960 * 4  # let the running means settle a little
        imps.append(si_sdr(y[:, skip:], s[:, skip:]) - si_sdr(x[:, skip:], s[:, skip:]))
        cats += [c for _, _, c in chunk]
    net.train()
    imp = torch.cat(imps)
    per_cat = {c: round(float(imp[[k == c for k in cats]].mean()), 2) for c in sorted(set(cats))}
    return sum(losses) / len(items), float(imp.mean()), per_cat


def lr_at(step, base, warmup=300, half_life=6000, floor=5e-5):
    return max(floor, base * min(1.0, (step + 1) / warmup) * 0.5 ** (step / half_life))


def save(net, opt, step, extra):
    os.makedirs(os.path.dirname(FULL_CKPT), exist_ok=True)
    os.makedirs(os.path.dirname(SMALL_CKPT), exist_ok=True)
    full = dict(model=net.state_dict(), opt=opt.state_dict(), step=step, cfg=net.cfg, loss=LOSS, **extra)
    tmp = FULL_CKPT + ".tmp"
    torch.save(full, tmp)
    os.replace(tmp, FULL_CKPT)
    small = dict(model={k: v.half() for k, v in net.state_dict().items()}, step=step, cfg=net.cfg, **extra)
    tmp = SMALL_CKPT + ".tmp"
    torch.save(small, tmp)
    os.replace(tmp, SMALL_CKPT)


def load_weights(path):
    ck = torch.load(path, map_location="cpu")
    ck["model"] = {k: v.float() for k, v in ck["model"].items()}
    return ck


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(WORK, "corpus"))
    ap.add_argument("--hours", type=float, default=1.0, help="stop after this much wall time")
    ap.add_argument("--max-steps", type=int, default=10 ** 9)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--save-every", type=float, default=300, help="seconds between checkpoints")
    ap.add_argument("--val-every", type=int, default=250)
    ap.add_argument("--fresh", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    t0 = time.time()
    train = data.Corpus(args.corpus, "train")
    test = data.Corpus(args.corpus, "test")
    sp, nz = train.seconds()
    print(f"corpus: {sp / 3600:.2f} h speech, noise {json.dumps({k: round(v / 60, 1) for k, v in nz.items()})} min,"
          f" loaded in {time.time() - t0:.0f} s", flush=True)
    val_items = make_validation(test, 70, 4.0)

    net = Net()
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    step = 0
    best = -1e9
    if not args.fresh and os.path.exists(FULL_CKPT):
        ck = torch.load(FULL_CKPT, map_location="cpu")
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, best = ck["step"], ck.get("best", best)
        print(f"resumed from {FULL_CKPT} at step {step}", flush=True)
    elif not args.fresh and os.path.exists(SMALL_CKPT):
        ck = load_weights(SMALL_CKPT)
        net.load_state_dict(ck["model"])
        step, best = ck["step"], ck.get("best", best)
        print(f"resumed weights from {SMALL_CKPT} at step {step} (fresh optimiser)", flush=True)
    print(f"parameters: {sum(p.numel() for p in net.parameters())}", flush=True)

    # SIGTERM or SIGINT ends the run after the current step, with a checkpoint
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))

    rng = np.random.default_rng(int(time.time()) ^ step)
    last_save = time.time()
    hist = []
    t_start = time.time()
    while not stop and step < args.max_steps and time.time() - t_start < args.hours * 3600:
        td = time.time()
        items = [data.mix(train, rng, args.seconds) for _ in range(args.batch)]
        X, S, N, fe, fs = batch_from_signals([c for c, _, _ in items], [n for _, n, _ in items])
        td = time.time() - td
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.lr)
        loss, parts, _, _ = compute_loss(net, X, S, N, fe, fs)
        opt.zero_grad()
        loss.backward()
        gn = torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        hist.append((loss.item(), parts, float(gn), td))
        if step % 25 == 0:
            L = np.mean([h[0] for h in hist])
            P = {k: np.mean([h[1][k] for h in hist]) for k in hist[0][1]}
            print(f"step {step} loss {L:.4f} spec {P['spec']:.3e} under {P['under']:.3e} mr {P['mr']:.3e} "
                  f"lsnr {P['lsnr']:.4f} "
                  f"gnorm {np.mean([h[2] for h in hist]):.2f} lr {lr_at(step, args.lr):.2e} "
                  f"data {np.mean([h[3] for h in hist]):.2f}s "
                  f"elapsed {(time.time() - t_start) / 60:.1f} min", flush=True)
            hist = []
        if step % args.val_every == 0:
            vl, vimp, per_cat = validate(net, val_items)
            print(f"VAL step {step} loss {vl:.4f} si_sdr_improvement {vimp:.2f} dB per_category {per_cat}",
                  flush=True)
            if vimp > best:
                best = vimp
                os.makedirs(os.path.dirname(BEST_CKPT), exist_ok=True)
                torch.save(dict(model=net.state_dict(), step=step, cfg=net.cfg, val=vimp, per_cat=per_cat),
                           BEST_CKPT)
        if time.time() - last_save > args.save_every:
            save(net, opt, step, dict(best=best))
            last_save = time.time()
    save(net, opt, step, dict(best=best))
    print(f"stopped at step {step}", flush=True)


if __name__ == "__main__":
    main()
