"""Torch version of the spectral front end (see features.py), batched.

Used by training and the torch-side evaluation; test_torch_features.py checks
it against the numpy reference.
"""
import torch

import features as F

_WINDOW = torch.from_numpy(F.make_window())
_NORM = float(F.window_norm())
_WIDTHS = F.erb_band_widths()
# band index of every spectrum bin, to expand band gains to bins
BAND_OF_BIN = torch.repeat_interleave(torch.arange(len(_WIDTHS)), torch.tensor(_WIDTHS))


def analysis(x):
    """x: float32 [B, N] -> complex64 [B, N // 480, 481], as the streaming analysis."""
    hop = F.HOP_SIZE
    n = x.shape[-1] // hop
    padded = torch.cat([x.new_zeros(x.shape[0], hop), x[:, : n * hop]], dim=1)
    frames = padded.unfold(1, F.FFT_SIZE, hop) * _WINDOW.to(x.device)
    return torch.fft.rfft(frames, dim=-1) * _NORM


def synthesis(spec):
    """complex [B, T, 481] -> float [B, T * 480] by overlap-add, as the streaming synthesis."""
    hop = F.HOP_SIZE
    frames = torch.fft.irfft(spec, n=F.FFT_SIZE, dim=-1) * F.FFT_SIZE * _WINDOW.to(spec.device)
    out = frames[:, :, :hop].clone()
    out[:, 1:] += frames[:, :-1, hop:]
    return out.reshape(spec.shape[0], -1)


def band_matrix(device=None):
    """[481, 32] matrix averaging power over the bins of each band."""
    m = torch.zeros(F.FFT_SIZE // 2 + 1, len(_WIDTHS))
    m[torch.arange(m.shape[0]), BAND_OF_BIN] = 1.0
    m = m / torch.tensor(_WIDTHS, dtype=torch.float32)[None, :]
    return m.to(device)


@torch.no_grad()
def erb_features(spec, alpha=float(F.NORM_ALPHA)):
    """complex [B, T, 481] -> float [B, T, 32] with the running mean from its start values."""
    power = spec.real ** 2 + spec.imag ** 2
    db = 10.0 * torch.log10(power @ band_matrix(spec.device) + 1e-10)
    state = torch.from_numpy(F.erb_mean_start()).to(spec.device).expand(spec.shape[0], -1)
    out = torch.empty_like(db)
    a = torch.tensor(alpha, dtype=torch.float32)
    b = 1.0 - a
    for t in range(db.shape[1]):
        state = state * a + b * db[:, t]
        out[:, t] = (db[:, t] - state) / 40.0
    return out


@torch.no_grad()
def complex_features(spec, alpha=float(F.NORM_ALPHA)):
    """complex [B, T, 481] -> complex [B, T, 96] divided by sqrt of the running magnitude mean."""
    low = spec[:, :, : F.NB_DF]
    mag = low.abs()
    state = torch.from_numpy(F.spec_unit_start()).to(spec.device).expand(spec.shape[0], -1)
    out = torch.empty_like(low)
    a = torch.tensor(alpha, dtype=torch.float32)
    b = 1.0 - a
    for t in range(low.shape[1]):
        state = state * a + mag[:, t] * b
        out[:, t] = low[:, t] / torch.sqrt(state)
    return out


def network_inputs(spec):
    """Network inputs for a batch of spectra: feat_erb [B,1,T,32], feat_spec [B,2,T,96]."""
    erb = erb_features(spec).unsqueeze(1)
    cplx = complex_features(spec)
    feat_spec = torch.stack([cplx.real, cplx.imag], dim=1)
    return erb, feat_spec
