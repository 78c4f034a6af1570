#!/usr/bin/python3
"""Trains the denoising network on mixtures drawn from the corpus.

Resumable: the full state (weights, optimiser, step) is saved regularly to
work/checkpoints/ckpt.pt and the weights alone, in half precision, to
checkpoints/latest.pt, which is small enough to keep in the repository. A
run resumes from the first of those that exists (--fresh starts over).

Examples are mixed with data.mix(augment=True) (rooms, microphones, band
limits, level changes, clipping) by --workers background processes, which
share the corpus loaded before they start.

Run through model/training/run (sets the threads and BLAS), e.g.
  model/training/run train.py --hours 1.5
"""
import argparse
import json
import math
import multiprocessing
import os
from collections import deque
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

# The spectral losses are computed on signals scaled to the same noisy level
# (LEVEL_RMS) so that quiet examples, and noise-only ones above all, weigh as
# much as loud ones. pause_weight scales the loss on what is left in frames
# without speech (see pause_loss).
LOSS = dict(compress=0.3, spec_weight=1000.0, mr_weight=20.0, mr_sizes=(256, 512, 1024), lsnr_weight=0.05,
            under_weight=1.0, pause_weight=0.15, fidelity_weight=0.5, mixed_fidelity_weight=0.6,
            segmental_fidelity_weight=0.25)
LEVEL_RMS = 0.03  # about -30 dBFS, the middle of the training levels
# a frame whose target power is this far below the example's mean speech
# frame power counts as a pause
PAUSE_DB = -50.0
# attenuation beyond which the pause loss stops pushing
PAUSE_FLOOR_DB = -70.0
# an example whose input holds nothing but its target to this much counts as
# speech alone for fidelity_loss; distortion below FIDELITY_FLOOR_DB is not
# pushed down any further
ALONE_DB = -40.0
FIDELITY_FLOOR_DB = -40.0
# segmental_fidelity_loss counts the frames within SEGMENT_ACTIVE_DB of the
# example's mean frame power whose noise is FRAME_ALONE_DB or more below
# their speech. At -35 dB, with weight 0.5, the loud frames of speech in
# steady noise counted too, and the network learnt to leave 2 to 5 dB more
# of that noise everywhere.
SEGMENT_ACTIVE_DB = -30.0
FRAME_ALONE_DB = -40.0
# optimiser settings every run shares
WEIGHT_DECAY = 1e-4
GRAD_CLIP = 1.0
LR_FLOOR = 5e-5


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


def pause_loss(Y, X, S, skip):
    """Level left in the pauses, in dB relative to the noisy input there, per
    example, divided by the floor: 0 for nothing removed, -1 at the floor.

    Y enhanced, X noisy (same frame as Y), S target spectra [B, T, F]. Pauses
    are the frames whose target power is PAUSE_DB below the example's mean
    over its speech frames (all frames of a noise-only example) and whose
    input is not silent (more than PAUSE_FLOOR_DB below the example's mean
    input power: nothing to remove there, and dividing by next to nothing
    would blow the gradient up). Examples without pauses do not count."""
    # powers as re^2 + im^2: abs() has no gradient where a bin is exactly
    # zero, as in the digital silence between dry utterances
    ps, px, py = ((z.real ** 2 + z.imag ** 2).sum(-1)[:, skip:] for z in (S, X, Y))
    speech = ps > ps.amax(1, keepdim=True) * 1e-6
    mean_speech = (ps * speech).sum(1, keepdim=True) / speech.sum(1, keepdim=True).clamp(min=1)
    # (and above 1e-16, about -150 dBFS, however quiet the whole example)
    audible = (px > px.mean(1, keepdim=True) * 10 ** (PAUSE_FLOOR_DB / 10)) & (px > 1e-16)
    pause = (ps <= mean_speech * 10 ** (PAUSE_DB / 10)) & audible
    n = pause.sum(1)
    has = n >= 5
    if not bool(has.any()):
        return Y.real.sum() * 0.0
    floor = 10 ** (PAUSE_FLOOR_DB / 10)
    ratio = (py * pause).sum(1) / ((px * pause).sum(1) + 1e-20)
    db = 10 * torch.log10(ratio + floor)
    return (db[has] / -PAUSE_FLOOR_DB).mean()


def fidelity_loss(Y, St, S, N, skip, mixed=False):
    """Distortion of speech that comes alone: per example, the scale-invariant
    error of the enhanced spectrum Y against the target St, in dB relative to
    the target, divided by -FIDELITY_FLOOR_DB (0 at 0 dB, -1 at the floor).

    The compressed spectral losses weigh the quiet bins as much as the loud
    ones, so on clean speech they let the loud low harmonics (of deep voices
    above all) lose a tenth of their level at random; this term measures the
    output as SI-SDR does. Only examples whose input is their target
    alone (noise and late reverberation ALONE_DB below it: S, N are the
    undelayed target and rest) count: elsewhere removing is the job.

    mixed=True measures the other examples with speech instead, those with
    noise or a room: the same error there is the residual noise plus the
    speech taken with it, and the second is what the compressed losses and the pause loss
    let grow (the network closes on quiet stretches of speech in noise, which
    lowers SI-SDR however clean the pauses get).

    Returns the loss and the number of examples that counted."""
    energy = lambda z: (z.real ** 2 + z.imag ** 2).sum((1, 2))  # noqa: E731
    alone = energy(N) <= energy(S) * 10 ** (ALONE_DB / 10)
    if mixed:
        alone = ~alone
    alone &= energy(S) > 1e-12
    if not bool(alone.any()):
        return Y.real.sum() * 0.0, 0
    y, s = Y[alone, skip:], St[alone, skip:]
    ps = energy(s)
    a = (y * s.conj()).real.sum((1, 2)) / (ps + 1e-20)
    err = energy(y - a[:, None, None] * s) / (a ** 2 * ps + 1e-20)
    db = 10 * torch.log10(err + 10 ** (FIDELITY_FLOOR_DB / 10))
    return (db / -FIDELITY_FLOOR_DB).mean(), int(alone.sum())


def segmental_fidelity_loss(Y, St, Nt, skip):
    """Distortion of the frames whose speech comes alone, frame by frame: in
    every frame with speech (target power within SEGMENT_ACTIVE_DB of the
    example's mean) whose noise lies FRAME_ALONE_DB or more below it, the
    error of Y against the target St in dB relative to that frame's target
    (floored at FIDELITY_FLOOR_DB), averaged per example over those frames,
    divided by -FIDELITY_FLOOR_DB. Examples with fewer than 5 such frames do
    not count. St and Nt are the target and the rest, delayed as Y is.

    Whole-example measures let the loud vowels outweigh the rest: the network
    could trim the quiet stretches of speech, such as the ends of words, or
    dent the speech between sparse clicks at little cost. Frame by frame,
    every stretch of clean speech counts alike, and the error is not
    scale-invariant: a level lost across the board is lost in every frame.

    Returns the loss and the number of examples that counted."""
    power = lambda z: (z.real ** 2 + z.imag ** 2).sum(2)[:, skip:]  # noqa: E731
    ps, pn, pe = power(St), power(Nt), power(Y - St)
    use = (ps > ps.mean(1, keepdim=True) * 10 ** (SEGMENT_ACTIVE_DB / 10)) & \
        (pn <= ps * 10 ** (FRAME_ALONE_DB / 10))
    count = use.sum(1)
    has = count >= 5
    if not bool(has.any()):
        return Y.real.sum() * 0.0, 0
    db = 10 * torch.log10(pe / (ps + 1e-20) + 10 ** (FIDELITY_FLOOR_DB / 10))
    per_example = (db * use).sum(1) / count.clamp(min=1)
    return (per_example[has] / -FIDELITY_FLOOR_DB).mean(), int(has.sum())


def lsnr_target(clean_spec, noise_spec):
    ps = (clean_spec.abs() ** 2).sum(-1)
    pn = (noise_spec.abs() ** 2).sum(-1)
    return (10 * torch.log10((ps + 1e-12) / (pn + 1e-12))).clamp(-15, 35)


def batch_from_signals(clean, noise):
    """Spectra and network inputs of a batch of (clean, noise) numpy signals.

    Also returns each example's scale to LEVEL_RMS (the loss's level)."""
    clean = torch.from_numpy(np.stack(clean))
    noise = torch.from_numpy(np.stack(noise))
    noisy = clean + noise
    X = TF.analysis(noisy)
    S = TF.analysis(clean)
    N = TF.analysis(noise)
    feat_erb, feat_spec = TF.network_inputs(X)
    level = LEVEL_RMS / (noisy.pow(2).mean(-1).sqrt() + 1e-6)
    return X, S, N, feat_erb, feat_spec, level


def compute_loss(net, X, S, N, feat_erb, feat_spec, level, skip=4):
    m, coefs, lsnr = net(feat_erb, feat_spec)
    Y = enhance(X, m, coefs)
    St = delay(S)
    # the enhanced spectrum is linear in the input: scaling it is the same
    # as scaling the input
    k = level[:, None, None]
    Yk, Sk = Y * k, St * k
    c = LOSS["compress"]
    l_spec = spectral_loss(Yk[:, skip:], Sk[:, skip:], c)
    y_time = TF.synthesis(Yk)
    s_time = TF.synthesis(Sk)
    l_mr = mr_loss(y_time, s_time, LOSS["mr_sizes"], c)
    l_under = under_loss(Yk[:, skip:], Sk[:, skip:], c)
    l_pause = pause_loss(Y, delay(X), St, skip)
    l_fid, n_alone = fidelity_loss(Y, St, S, N, skip)
    l_mfid, n_mixed = fidelity_loss(Y, St, S, N, skip, mixed=True)
    l_sfid, n_frames_alone = segmental_fidelity_loss(Y, St, delay(N), skip)
    l_lsnr = Fn.mse_loss(lsnr[..., 0] / 50, lsnr_target(S, N) / 50)
    total = (LOSS["spec_weight"] * (l_spec + LOSS.get("under_weight", 0.0) * l_under)
             + LOSS["mr_weight"] * l_mr + LOSS["lsnr_weight"] * l_lsnr + LOSS["pause_weight"] * l_pause
             + LOSS.get("fidelity_weight", 0.0) * l_fid + LOSS.get("mixed_fidelity_weight", 0.0) * l_mfid
             + LOSS.get("segmental_fidelity_weight", 0.0) * l_sfid)
    # (fid is NaN in a batch without speech alone, sfid in one without five
    # frames of it in any example, mfid in one without speech in noise: the
    # log line averages the others)
    parts = dict(spec=l_spec.item(), under=l_under.item(), mr=l_mr.item(), lsnr=l_lsnr.item(),
                 pause=l_pause.item(), fid=l_fid.item() if n_alone else float("nan"),
                 sfid=l_sfid.item() if n_frames_alone else float("nan"),
                 mfid=l_mfid.item() if n_mixed else float("nan"))
    return total, parts, Y, St


def si_sdr(est, ref):
    ref = ref - ref.mean(-1, keepdim=True)
    est = est - est.mean(-1, keepdim=True)
    a = (est * ref).sum(-1, keepdim=True) / ((ref ** 2).sum(-1, keepdim=True) + 1e-12)
    t = a * ref
    return 10 * torch.log10((t ** 2).sum(-1) / (((est - t) ** 2).sum(-1) + 1e-12) + 1e-12)


def make_validation(corpus, count, seconds, seed=99):
    """Plain held-out mixtures per speech group (as the evaluation makes them)
    and noise-only clips: {"human": [...], "synthetic": [...], "noise": [...]}."""
    rng = np.random.default_rng(seed)
    sets = {}
    for group in ("human", "synthetic"):
        items = []
        for i in range(count):
            cat = corpus.categories[i % len(corpus.categories)]
            clean, noise, _ = data.mix(corpus, rng, seconds, snr=rng.uniform(-5, 20), cat=cat, kind="mix",
                                       group=group)
            items.append((clean, noise, cat))
        sets[group] = items
    sets["noise"] = []
    for i in range(2 * len(corpus.categories)):
        cat = corpus.categories[i % len(corpus.categories)]
        clean, noise, _ = data.mix(corpus, rng, seconds, cat=cat, kind="noise")
        sets["noise"].append((clean, noise, cat))
    return sets


@torch.no_grad()
def validate(net, items, batch=14):
    """Mean loss, mean SI-SDR improvement (dB), improvement per category and
    the mean attenuation of the input (dB)."""
    net.eval()
    losses, imps, atts, cats = [], [], [], []
    for i in range(0, len(items), batch):
        chunk = items[i:i + batch]
        X, S, N, fe, fs, level = batch_from_signals([c for c, _, _ in chunk], [n for _, n, _ in chunk])
        loss, _, Y, St = compute_loss(net, X, S, N, fe, fs, level)
        losses.append(loss.item() * len(chunk))
        y = TF.synthesis(Y)
        s = TF.synthesis(St)
        x = TF.synthesis(delay(X))
        skip = 960 * 4  # let the running means settle a little
        y, s, x = y[:, skip:], s[:, skip:], x[:, skip:]
        imps.append(si_sdr(y, s) - si_sdr(x, s))
        atts.append(10 * torch.log10((x ** 2).sum(-1) / ((y ** 2).sum(-1) + 1e-20)))
        cats += [c for _, _, c in chunk]
    net.train()
    imp = torch.cat(imps)
    att = torch.cat(atts)
    per_cat = {c: round(float(imp[[k == c for k in cats]].mean()), 2) for c in sorted(set(cats))}
    return sum(losses) / len(items), float(imp.mean()), per_cat, float(att.mean())


def validate_all(net, sets):
    """Validation on every set: a line for the log and the score that picks
    the best weights (mean improvement over both speech groups)."""
    out, parts = {}, []
    for name in ("human", "synthetic"):
        loss, imp, per_cat, _ = validate(net, sets[name])
        out[name] = dict(loss=round(loss, 4), si_sdr=round(imp, 2), per_category=per_cat)
        parts.append(f"{name} loss {loss:.4f} si_sdr_improvement {imp:.2f} dB per_category {per_cat}")
    _, _, _, att = validate(net, sets["noise"])
    out["noise_only_attenuation"] = round(att, 1)
    parts.append(f"noise-only attenuation {att:.1f} dB")
    score = (out["human"]["si_sdr"] + out["synthetic"]["si_sdr"]) / 2
    return score, out, "; ".join(parts)


# The background mixers: forked after the corpus is loaded, so they share it.
_MIX_CORPUS = None


def _mix_batch(job):
    seed, batch, seconds = job
    rng = np.random.default_rng(seed)
    return [data.mix(_MIX_CORPUS, rng, seconds, augment=True) for _ in range(batch)]


def batches(corpus, workers, batch, seconds, seed):
    """Endless training batches of (target, rest, category), mixed ahead by
    `workers` processes (0: in this process). Close the generator to stop them."""
    global _MIX_CORPUS
    _MIX_CORPUS = corpus

    def job(i):
        return seed * 1_000_003 + i, batch, seconds

    if workers <= 0:
        i = 0
        while True:
            yield _mix_batch(job(i))
            i += 1
    # a few batches in flight, never more: the pool's own imap would read an
    # endless job list as fast as it could
    pool = multiprocessing.get_context("fork").Pool(workers)
    try:
        ahead = workers + 1
        pending = deque(pool.apply_async(_mix_batch, (job(i),)) for i in range(ahead))
        i = ahead
        while True:
            out = pending.popleft().get()
            pending.append(pool.apply_async(_mix_batch, (job(i),)))
            i += 1
            yield out
    finally:
        pool.terminate()


def finite_mean(values):
    """Mean of the finite values (NaN when there are none)."""
    v = [x for x in values if math.isfinite(x)]
    return sum(v) / len(v) if v else float("nan")


def lr_at(step, base, warmup=300, half_life=6000, floor=LR_FLOOR, start=0):
    """Learning rate at `step` of a schedule that began at step `start`."""
    s = step - start
    return max(floor, base * min(1.0, (s + 1) / warmup) * 0.5 ** (s / half_life))


def save(net, opt, step, extra):
    os.makedirs(os.path.dirname(FULL_CKPT), exist_ok=True)
    os.makedirs(os.path.dirname(SMALL_CKPT), exist_ok=True)
    full = dict(model=net.state_dict(), opt=opt.state_dict(), step=step, cfg=net.cfg, loss=LOSS, **extra)
    tmp = FULL_CKPT + ".tmp"
    torch.save(full, tmp)
    os.replace(tmp, FULL_CKPT)
    small = dict(model={k: v.half().contiguous() for k, v in net.state_dict().items()}, step=step, cfg=net.cfg, **extra)
    tmp = SMALL_CKPT + ".tmp"
    torch.save(small, tmp)
    os.replace(tmp, SMALL_CKPT)


def write_half(srcs, dst):
    """Writes the weights of checkpoints `srcs` in half precision to `dst`, in
    the form of checkpoints/latest.pt: what an archive is exported from (its
    networks then compress to about 6 MB) and what training resumes from.
    Several checkpoints of one run are averaged weight by weight (in single
    precision; the rest is taken from the last); `averaged_steps` records
    their steps."""
    cks = [load_weights(src) for src in srcs]
    ck = cks[-1]
    keep = {k: v for k, v in ck.items() if k in ("step", "cfg", "best", "val", "detail", "sched_start", "val_spec",
                                                   "run")}
    if len(cks) > 1:
        keep["averaged_steps"] = [c.get("step") for c in cks]
    model = {k: (sum(c["model"][k] for c in cks) / len(cks)).half().contiguous() for k in ck["model"]}
    torch.save(dict(model=model, **keep), dst)
    print(f"wrote {dst}: step {ck.get('step')} of {', '.join(srcs)} in half precision")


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
    ap.add_argument("--half-life", type=int, default=6000, help="steps in which the learning rate halves")
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--restart-schedule", action="store_true",
                    help="start the learning-rate schedule (warm-up, halving) again at the resumed step")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=1, help="background processes that mix examples")
    ap.add_argument("--save-every", type=float, default=300, help="seconds between checkpoints")
    ap.add_argument("--val-every", type=int, default=250)
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--weight", action="append", default=[], metavar="CATEGORY=W",
                    help="draw this noise category with weight W instead of data.CATEGORY_WEIGHTS' (repeatable)")
    ap.add_argument("--write-half", nargs="+", metavar="SRC... DST",
                    help="only write checkpoint SRC's weights in half precision to DST (for shipping); "
                         "several SRC of one run are averaged")
    args = ap.parse_args()
    if args.write_half:
        if len(args.write_half) < 2:
            ap.error("--write-half needs at least one SRC and a DST")
        write_half(args.write_half[:-1], args.write_half[-1])
        return
    for w in args.weight:
        cat, _, value = w.partition("=")
        if cat not in data.CATEGORY_WEIGHTS:
            ap.error(f"--weight: no noise category {cat!r}")
        data.CATEGORY_WEIGHTS[cat] = float(value)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    # the run's hyper-parameters, kept in its checkpoints for the export
    run = dict(batch_size=args.batch, segment_seconds=args.seconds, lr=args.lr, lr_warmup_steps=args.warmup,
               lr_half_life_steps=args.half_life)

    t0 = time.time()
    train = data.Corpus(args.corpus, "train")
    test = data.Corpus(args.corpus, "test")
    sp, nz = train.seconds()
    groups = {k: round(v / 3600, 2) for k, v in train.speech_seconds_by_group().items()}
    print(f"category weights: {data.CATEGORY_WEIGHTS}", flush=True)
    print(f"corpus: {sp / 3600:.2f} h speech {groups}, noise "
          f"{json.dumps({k: round(v / 60, 1) for k, v in nz.items()})} min, loaded in {time.time() - t0:.0f} s",
          flush=True)
    val_spec = dict(count=42, seconds=4.0, seed=99)  # 6 mixtures per noise category and talker group
    val_sets = make_validation(test, **val_spec)

    net = Net(df_gate=True)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=WEIGHT_DECAY)
    step = 0
    sched_start = 0
    best = -1e9
    ck = None
    if not args.fresh and os.path.exists(FULL_CKPT):
        ck = torch.load(FULL_CKPT, map_location="cpu")
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        print(f"resumed from {FULL_CKPT} at step {ck['step']}", flush=True)
    elif not args.fresh and os.path.exists(SMALL_CKPT):
        ck = load_weights(SMALL_CKPT)
        net.load_state_dict(ck["model"])
        print(f"resumed weights from {SMALL_CKPT} at step {ck['step']} (fresh optimiser)", flush=True)
    if ck is not None:
        step, best, sched_start = ck["step"], ck.get("best", best), ck.get("sched_start", 0)
        if not ck.get("cfg", {}).get("df_gate"):
            # weights from before the gate: start with it open
            net.df_dec.open_gate()
        if ck.get("val_spec") != val_spec:
            best = -1e9  # scores on other validation sets do not compare
    if args.restart_schedule:
        sched_start = step
    print(f"parameters: {sum(p.numel() for p in net.parameters())}", flush=True)
    # the convolutions over [batch, channels, time, frequency] run about twice
    # as fast on the CPU with the channels innermost
    net = net.to(memory_format=torch.channels_last)

    def lr(at):
        return lr_at(at, args.lr, args.warmup, args.half_life, start=sched_start)

    # SIGTERM or SIGINT ends the run after the current step, with a checkpoint
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))

    source = batches(train, args.workers, args.batch, args.seconds, (int(time.time()) ^ step) & 0xFFFFFF)
    last_save = time.time()
    hist = []
    bad_batches = 0
    t_start = time.time()
    while not stop and step < args.max_steps and time.time() - t_start < args.hours * 3600:
        td = time.time()
        items = next(source)
        X, S, N, fe, fs, level = batch_from_signals([c for c, _, _ in items], [n for _, n, _ in items])
        fe = fe.contiguous(memory_format=torch.channels_last)
        fs = fs.contiguous(memory_format=torch.channels_last)
        td = time.time() - td
        for g in opt.param_groups:
            g["lr"] = lr(step)
        loss, parts, _, _ = compute_loss(net, X, S, N, fe, fs, level)
        opt.zero_grad()
        loss.backward()
        gn = torch.nn.utils.clip_grad_norm_(net.parameters(), GRAD_CLIP)
        if not (torch.isfinite(loss) and torch.isfinite(gn)):
            # one bad batch must not poison the weights: skip it, and keep
            # what it was for a look
            bad_batches += 1
            print(f"step {step}: loss {loss.item()} gradient norm {float(gn)}: batch skipped", flush=True)
            torch.save(items, os.path.join(WORK, "bad_batch.pt"))
            if bad_batches > 20:
                raise SystemExit("more than 20 batches with a non-finite loss or gradient: stopped")
            continue
        opt.step()
        step += 1
        hist.append((loss.item(), parts, float(gn), td))
        if step % 25 == 0:
            L = np.mean([h[0] for h in hist])
            P = {k: finite_mean([h[1][k] for h in hist]) for k in hist[0][1]}
            print(f"step {step} loss {L:.4f} spec {P['spec']:.3e} under {P['under']:.3e} mr {P['mr']:.3e} "
                  f"lsnr {P['lsnr']:.4f} pause {P['pause']:.3f} fid {P['fid']:.3f} sfid {P['sfid']:.3f} "
                  f"mfid {P['mfid']:.3f} "
                  f"gnorm {np.mean([h[2] for h in hist]):.2f} lr {lr(step):.2e} "
                  f"data {np.mean([h[3] for h in hist]):.2f}s "
                  f"elapsed {(time.time() - t_start) / 60:.1f} min", flush=True)
            hist = []
        if step % args.val_every == 0:
            score, val, line = validate_all(net, val_sets)
            print(f"VAL step {step} score {score:.2f} {line}", flush=True)
            if score > best:
                best = score
                os.makedirs(os.path.dirname(BEST_CKPT), exist_ok=True)
                torch.save(dict(model=net.state_dict(), step=step, cfg=net.cfg, val=score, detail=val, run=run),
                           BEST_CKPT)
        if time.time() - last_save > args.save_every:
            save(net, opt, step, dict(best=best, sched_start=sched_start, val_spec=val_spec, run=run))
            last_save = time.time()
    source.close()
    save(net, opt, step, dict(best=best, sched_start=sched_start, val_spec=val_spec, run=run))
    print(f"stopped at step {step}", flush=True)


if __name__ == "__main__":
    main()
