#!/usr/bin/python3
"""Checks of the torch side of training against the runtime's behaviour.

1. The torch front end (torch_features.py) equals the numpy reference
   (features.py), which compare_features.py ties to the C++ front end.
2. enhance() forms the enhanced spectrum exactly as the hop processing does,
   checked against a hop-by-hop emulation with the two spectrum queues.
3. Every network output at frame t depends on input frames <= t only, so the
   runtime can run the networks one frame at a time.
4. The interfaces have the declared shapes and output ranges, with and
   without the gate on the deep-filter coefficients; the gate bounds them.
5. The loss on pauses: 0 when nothing is removed there, -1 when they are
   silenced, and blind to what happens while the target speaks.
6. The fidelity loss on speech alone: the distortion in dB over its floor,
   blind to the output's scale, and only for examples without noise (or,
   as the loss on speech in noise, only for those with noise).
7. The segmental fidelity loss: frame by frame over the frames whose speech
   comes alone, so a quiet stretch removed or a level lost counts, and
   frames under noise or between words do not.

Exits 77 (skipped) when torch is not installed.
"""
import os
import sys
from collections import deque

import numpy as np

try:
    import torch
except ImportError:
    print("torch not installed: skipped")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features as F  # noqa: E402
import torch_features as TF  # noqa: E402
from compare_features import test_signal  # noqa: E402
from model import Net, enhance  # noqa: E402

failures = []


def check(name, ok, detail=""):
    print(f"{'ok' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


def rel(a, b):
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-30))


def test_features():
    x = test_signal(seconds=3.0, seed=3)
    spec, erb, cplx = F.features(x)
    tspec = TF.analysis(torch.from_numpy(x)[None])
    terb, tcplx = TF.network_inputs(tspec)
    check("torch analysis equals reference", rel(tspec[0].numpy(), spec) < 1e-5, f"{rel(tspec[0].numpy(), spec):.2g}")
    e = rel(terb[0, 0].numpy(), erb)
    check("torch ERB feature equals reference", e < 1e-4, f"{e:.2g}")
    c = tcplx[0, 0].numpy() + 1j * tcplx[0, 1].numpy()
    e = rel(c, cplx)
    check("torch complex feature equals reference", e < 1e-4, f"{e:.2g}")
    y = TF.synthesis(tspec)[0].numpy()
    e = float(np.max(np.abs(y[F.HOP_SIZE:] - x[:len(y) - F.HOP_SIZE])))
    check("analysis then synthesis gives the input one hop later", e < 1e-5, f"{e:.2g}")


def hop_by_hop(spec, gains, coefs, df_order=5, conv_lookahead=2, lookahead=2):
    """The runtime's per-hop processing of one channel, with its two queues."""
    widths = F.erb_band_widths()
    nbin = spec.shape[1]
    spec_delay = deque([np.zeros(nbin, np.complex64) for _ in range(df_order + conv_lookahead)])
    taps = deque([np.zeros(nbin, np.complex64) for _ in range(max(lookahead, df_order))])
    out = []
    for t in range(spec.shape[0]):
        spec_delay.popleft()
        taps.popleft()
        spec_delay.append(spec[t].copy())
        taps.append(spec[t].copy())
        target = spec_delay[df_order - 1]
        start = 0
        for b, w in enumerate(widths):
            target[start:start + w] *= gains[t, b]
            start += w
        buf = target.copy()
        buf[:F.NB_DF] = 0
        for k in range(min(df_order, len(taps))):
            a = coefs[t, :, k, 0] + 1j * coefs[t, :, k, 1]
            buf[:F.NB_DF] += a * taps[k][:F.NB_DF]
        out.append(buf)
    return np.stack(out)


def test_enhance():
    rng = np.random.default_rng(5)
    T = 12
    spec = (rng.standard_normal((T, 481)) + 1j * rng.standard_normal((T, 481))).astype(np.complex64)
    gains = rng.uniform(0, 1, (T, 32)).astype(np.float32)
    coefs = rng.uniform(-1, 1, (T, 96, 5, 2)).astype(np.float32)
    want = hop_by_hop(spec, gains, coefs)
    got = enhance(torch.from_numpy(spec)[None], torch.from_numpy(gains)[None, None],
                  torch.from_numpy(coefs.reshape(T, 96, 10))[None])[0].numpy()
    e = rel(got, want)
    check("enhance() equals the hop-by-hop processing", e < 1e-5, f"{e:.2g}")


def test_network(gated):
    torch.manual_seed(1)
    net = Net(df_gate=gated).eval()
    if gated:  # a gate well inside (0, 1)
        torch.nn.init.normal_(net.df_dec.alpha.weight, std=1.0)
        torch.nn.init.constant_(net.df_dec.alpha.bias, -0.5)
    T = 20
    fe = torch.randn(1, 1, T, 32)
    fs = torch.randn(1, 2, T, 96)
    with torch.no_grad():
        outs = net.enc(fe, fs)
        m = net.erb_dec(*[outs[i] for i in (4, 3, 2, 1, 0)])
        coefs, alpha = net.df_dec(outs[4], outs[5])
    shapes = [tuple(o.shape) for o in outs] + [tuple(m.shape), tuple(coefs.shape), tuple(alpha.shape)]
    want = [(1, 64, T, 32), (1, 64, T, 16), (1, 64, T, 8), (1, 64, T, 8), (1, T, 512), (1, 64, T, 96), (1, T, 1),
            (1, 1, T, 32), (1, T, 96, 10), (1, T, 1)]
    tag = " (gated)" if gated else ""
    check("interface shapes" + tag, shapes == want, str(shapes))
    lsnr = outs[6]
    check("lsnr within [-15, 35]" + tag, bool((lsnr >= -15).all() and (lsnr <= 35).all()))
    check("gains within [0, 1]" + tag, bool((m >= 0).all() and (m <= 1).all()))
    if gated:
        ungated = Net(df_gate=False).eval()
        ungated.load_state_dict(net.state_dict())
        with torch.no_grad():
            c_plain = ungated.df_dec(outs[4], outs[5])[0]
        e = float((coefs - c_plain * alpha[..., None]).abs().max())
        check("the gate scales the coefficients of its frame", e < 1e-6 and float(alpha.max()) < 0.9,
              f"largest difference {e:.2g}, gate {float(alpha.min()):.3f} to {float(alpha.max()):.3f}")
        net.df_dec.open_gate()
        with torch.no_grad():
            c_open = net.df_dec(outs[4], outs[5])[0]
            c_plain = ungated.df_dec(outs[4], outs[5])[0]
        e = float((c_open - c_plain).abs().max())
        check("an open gate leaves the coefficients as they were", e < 2e-3, f"largest change {e:.2g}")

    # causality: change frames from k on, outputs before k must not move
    k = 11
    fe2, fs2 = fe.clone(), fs.clone()
    fe2[:, :, k:] += torch.randn_like(fe2[:, :, k:])
    fs2[:, :, k:] += torch.randn_like(fs2[:, :, k:])
    with torch.no_grad():
        a = net(fe, fs)
        b = net(fe2, fs2)
    # time is axis 2 of the gains and axis 1 of the coefficients and lsnr
    before = max(float((a[0][:, :, :k] - b[0][:, :, :k]).abs().max()),
                 float((a[1][:, :k] - b[1][:, :k]).abs().max()),
                 float((a[2][:, :k] - b[2][:, :k]).abs().max()))
    after = max(float((x - y).abs().max()) for x, y in zip(a, b))
    check("outputs before a change do not depend on it" + tag, before == 0.0, f"max change before {before:.3g}")
    check("outputs after a change do depend on it" + tag, after > 0.0, f"max change after {after:.3g}")


def test_pause_loss():
    from train import pause_loss
    rng = np.random.default_rng(7)
    B, T, K = 3, 40, 481
    X = torch.from_numpy((rng.standard_normal((B, T, K)) + 1j * rng.standard_normal((B, T, K))).astype(np.complex64))
    S = X.clone() * 3
    S[0, 10:20] = 0  # a pause in speech
    S[1] = 0  # noise alone
    S[2, 37:] = 0  # a pause too short to count (3 frames)
    keep = pause_loss(X, X, S, skip=0)
    silence = X.clone()
    silence[0, 10:20] = 0
    silence[1] = 0
    gone = pause_loss(silence, X, S, skip=0)
    speech_changed = X.clone()
    speech_changed[0, :10] *= 0.1
    speech_changed[0, 20:] *= 0.1
    same = pause_loss(speech_changed, X, S, skip=0)
    half = X * (10 ** (-35 / 20))
    check("pause loss 0 when nothing is removed", abs(float(keep)) < 1e-6, f"{float(keep):.3g}")
    check("pause loss -1 when the pauses are silenced", abs(float(gone) + 1) < 1e-6, f"{float(gone):.3g}")
    check("pause loss blind to the speech frames", abs(float(same)) < 1e-6, f"{float(same):.3g}")
    check("pause loss -0.5 at 35 dB of attenuation", abs(float(pause_loss(half, X, S, skip=0)) + 0.5) < 1e-3)
    # digital silence: bins exactly zero in the input and the output
    Xz = X.clone()
    Xz[0, 12:14] = 0
    Yz = Xz.clone().requires_grad_(True)
    pause_loss(Yz, Xz, S, skip=0).backward()
    check("pause loss has a finite gradient where the output is exactly zero", bool(torch.isfinite(Yz.grad).all()))
    # a pause whose input is all but silent (an IIR tail of 1e-30) has
    # nothing to remove and must not blow the gradient up
    Xt = X.clone()
    Xt[0, 10:20] *= 1e-30
    Xt[1] *= 1e-30
    Yt = Xt.clone().requires_grad_(True)
    loss = pause_loss(Yt, Xt, S, skip=0)
    loss.backward()
    check("pause loss ignores near-silent input", abs(float(loss)) < 1e-6 and bool(torch.isfinite(Yt.grad).all()),
          f"{float(loss):.3g}")



def test_fidelity_loss():
    from train import fidelity_loss, FIDELITY_FLOOR_DB
    rng = np.random.default_rng(8)
    B, T, K = 3, 40, 481

    def spectra(*shape):
        return torch.from_numpy((rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64))

    S = spectra(B, T, K)
    N = torch.zeros_like(S)
    N[2] = S[2] * 0.1  # noise at 20 dB: not speech alone
    err = spectra(B, T, K)
    err *= (S.abs().pow(2).sum((1, 2)) / err.abs().pow(2).sum((1, 2))).sqrt()[:, None, None]
    rows = [  # (output, expected loss, what)
        (S * 0.5, -1.0, "-1 (its floor) when the speech comes out only scaled"),
        (S + err * 10 ** (-20 / 20), 20 / FIDELITY_FLOOR_DB, "-0.5 at 20 dB of distortion"),
        (S * 2 + 2 * err * 10 ** (-10 / 20), 10 / FIDELITY_FLOOR_DB, "-0.25 at 10 dB, whatever the scale"),
    ]
    for Y, want, what in rows:
        got, n = fidelity_loss(Y, S, S, N, skip=0)
        check("fidelity loss " + what, n == 2 and abs(float(got) - want) < 0.01, f"{float(got):.4f}, {n} examples")
    # the noisy example does not count, however distorted its output
    Y = S.clone()
    Y[2] = err[2]
    got, _ = fidelity_loss(Y, S, S, N, skip=0)
    check("fidelity loss blind to examples with noise", abs(float(got) + 1) < 0.01, f"{float(got):.4f}")
    got, n = fidelity_loss(S, S, S, S, skip=0)
    check("fidelity loss 0 without speech alone", n == 0 and float(got) == 0.0, f"{float(got):.4f}, {n} examples")
    # mixed=True: the example with noise alone counts, the clean ones not
    Y = S.clone()
    Y[0] = err[0]
    Y[2] = S[2] + err[2] * 10 ** (-20 / 20)
    got, n = fidelity_loss(Y, S, S, N, skip=0, mixed=True)
    check("fidelity loss on speech in noise only", n == 1 and abs(float(got) - 20 / FIDELITY_FLOOR_DB) < 0.01,
          f"{float(got):.4f}, {n} examples")


def test_segmental_fidelity_loss():
    from train import segmental_fidelity_loss, FIDELITY_FLOOR_DB
    rng = np.random.default_rng(9)
    B, T, K = 3, 40, 481
    S = torch.from_numpy((rng.standard_normal((B, T, K)) + 1j * rng.standard_normal((B, T, K))).astype(np.complex64))
    S[:, 30:] *= 0.1  # a stretch 20 dB quieter
    N = torch.zeros_like(S)
    N[2, :10] = S[2, :10]  # loud noise over example 2's first ten frames: those do not count
    floor = FIDELITY_FLOOR_DB
    rows = [  # (output, expected loss, what)
        (S.clone(), -1.0, "at its floor for a perfect output"),
        # the quiet stretch taken out: its frames at 0 dB, however little energy they hold (a quarter
        # of the frames in examples 0 and 1, a third of those that count in example 2)
        (torch.cat([S[:, :30], torch.zeros_like(S[:, 30:])], 1), (-0.75 - 0.75 - 2 / 3) / 3,
         "counts a quiet stretch removed"),
        # the whole output 1 dB low: every frame at -19.3 dB (not scale-invariant)
        (S * 10 ** (-1 / 20), 10 * np.log10((1 - 10 ** (-1 / 20)) ** 2 + 10 ** (floor / 10)) / -floor,
         "counts a level lost everywhere"),
    ]
    for Y, want, what in rows:
        got, n = segmental_fidelity_loss(Y, S, N, skip=0)
        check("segmental fidelity loss " + what, n == 3 and abs(float(got) - want) < 0.01,
              f"{float(got):.4f} (want {want:.4f}), {n} examples")
    # frames under noise do not count: ruining example 2's first ten frames changes nothing
    Y = S.clone()
    Y[2, :10] = 0
    got, _ = segmental_fidelity_loss(Y, S, N, skip=0)
    check("segmental fidelity loss skips frames under noise", abs(float(got) + 1) < 0.01, f"{float(got):.4f}")
    # nor do frames far below the example's speech (the silence between words)
    Z = S.clone()
    Z[:, 20:30] *= 1e-3
    Y = Z.clone()
    Y[:, 20:30] = 0
    got, _ = segmental_fidelity_loss(Y, Z, N, skip=0)
    check("segmental fidelity loss skips the silence between words", abs(float(got) + 1) < 0.01, f"{float(got):.4f}")
    # an example with fewer than 5 frames of speech alone does not count
    M = N.clone()
    M[1, 3:] = S[1, 3:]
    got, n = segmental_fidelity_loss(torch.zeros_like(S), S, M, skip=0)
    check("segmental fidelity loss needs 5 frames of speech alone", n == 2, f"{n} examples")


if __name__ == "__main__":
    torch.set_num_threads(2)
    test_features()
    test_enhance()
    test_network(gated=False)
    test_network(gated=True)
    test_pause_loss()
    test_fidelity_loss()
    test_segmental_fidelity_loss()
    print("all checks passed" if not failures else "failed: " + ", ".join(failures))
    sys.exit(1 if failures else 0)
