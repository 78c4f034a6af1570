"""Reference spectral front end in numpy.

This is the denoiser's C++ front end written out step by step in numpy, with
the same float widths: the window is computed in float64 and stored as
float32, band edges, features and running means are float32. The comparison
test (compare_features.py) checks the C++ program against it, and the torch
version used for training (torch_features.py) is checked against it too, so
the network is trained on exactly the inputs it gets at run time.

Only numpy is needed here.
"""
import math

import numpy as np

SR = 48000
FFT_SIZE = 960
HOP_SIZE = 480
NB_ERB = 32
NB_DF = 96
MIN_NB_ERB_FREQS = 2
NORM_ALPHA = np.float32(0.99)

f32 = np.float32


def make_window(fft_size=FFT_SIZE):
    half = float(fft_size // 2)
    i = np.arange(fft_size, dtype=np.float64)
    s = np.sin((i + 0.5) * (math.pi / 2) / half)
    return np.sin(s * (s * math.pi / 2)).astype(np.float32)


def window_norm(fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    f = f32(fft_size * fft_size)
    h = f32(2 * hop_size)
    return f32(f32(1.0) / f32(f / h))


def erb_band_widths(sr=SR, fft_size=FFT_SIZE, nb_bands=NB_ERB, min_nb_freqs=MIN_NB_ERB_FREQS):
    nyquist = f32(sr // 2)
    erb_high = f32(np.log1p(f32(nyquist / f32(228.84552)))) * f32(9.265)
    step = f32(erb_high / f32(nb_bands))
    bin_width = f32(f32(sr) / f32(fft_size))
    widths = []
    prev_edge = 0
    carry = 0
    for i in range(1, nb_bands + 1):
        x = f32(f32(i) * step)
        edge_f = f32(f32(f32(np.exp(f32(x / f32(9.265)))) - f32(1.0)) * f32(228.84552)) / bin_width
        edge_r = np.round(f32(edge_f))  # halves never occur at these edges; roundf would round away
        edge = 0 if not np.isfinite(edge_r) or edge_r < 0 else int(edge_r)
        raw = edge - prev_edge - carry
        if raw < min_nb_freqs:
            widths.append(min_nb_freqs)
            carry = min_nb_freqs - raw
        else:
            widths.append(raw)
            carry = 0
        prev_edge = edge
    widths[-1] += 1
    total = sum(widths)
    if total != fft_size // 2 + 1:
        widths[-1] -= total - (fft_size // 2 + 1)
    return widths


def erb_mean_start(nb_bands=NB_ERB):
    d = f32(f32(30.0) / f32(nb_bands - 1))
    return np.array([f32(-60.0) - f32(f32(i) * d) for i in range(nb_bands)], dtype=np.float32)


def spec_unit_start(n=NB_DF):
    d = f32(f32(0.0009) / f32(n - 1))
    return np.array([f32(0.001) - f32(f32(i) * d) for i in range(n)], dtype=np.float32)


def analysis(x, fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    """STFT of a whole signal as the streaming analysis produces it, hop by hop.

    Returns complex64 [frames, fft_size/2+1]; frame j covers the samples of
    hops j-1 and j (the overlap memory starts as zeros). Samples after the
    last whole hop are ignored.
    """
    assert fft_size == 2 * hop_size
    w = make_window(fft_size)
    norm = window_norm(fft_size, hop_size)
    x = np.asarray(x, dtype=np.float32)
    n = len(x) // hop_size
    padded = np.concatenate([np.zeros(hop_size, np.float32), x[: n * hop_size]])
    idx = np.arange(n)[:, None] * hop_size + np.arange(fft_size)[None, :]
    frames = padded[idx] * w[None, :]
    spec = np.fft.rfft(frames.astype(np.float64), axis=-1).astype(np.complex64)
    return (spec * norm).astype(np.complex64)


def synthesis(spec, fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    """Overlap-add synthesis of [frames, bins] spectra, hop by hop (no scaling)."""
    w = make_window(fft_size)
    frames = np.fft.irfft(spec.astype(np.complex128), n=fft_size, axis=-1) * fft_size
    frames = (frames * w[None, :]).astype(np.float32)
    out = frames[:, :hop_size].copy()
    out[1:] += frames[:-1, hop_size:]
    return out.reshape(-1)


def erb_features(spec, widths=None, alpha=NORM_ALPHA, state=None):
    """ERB feature of every frame with its running mean, in float32.

    spec: complex [frames, bins]. Returns float32 [frames, nb_bands].
    """
    widths = erb_band_widths() if widths is None else widths
    state = erb_mean_start(len(widths)) if state is None else state.copy()
    alpha = f32(alpha)
    one_minus = f32(f32(1.0) - alpha)
    re = spec.real.astype(np.float32)
    im = spec.imag.astype(np.float32)
    power = re * re + im * im
    out = np.zeros((spec.shape[0], len(widths)), np.float32)
    start = 0
    for b, n in enumerate(widths):
        if n == 0:
            continue
        inv = f32(f32(1.0) / f32(n))
        acc = np.zeros(spec.shape[0], np.float32)
        for k in range(start, start + n):
            acc = (power[:, k] * inv + acc).astype(np.float32)
        out[:, b] = acc
        start += n
    out = (f32(10.0) * np.log10(out + f32(1e-10))).astype(np.float32)
    for t in range(out.shape[0]):
        state = (state * alpha + one_minus * out[t]).astype(np.float32)
        out[t] = (out[t] - state) / f32(40.0)
    return out


def complex_features(spec, nb_df=NB_DF, alpha=NORM_ALPHA, state=None):
    """Complex low-band feature with its running magnitude mean, in float32.

    Returns complex64 [frames, nb_df].
    """
    state = spec_unit_start(nb_df) if state is None else state.copy()
    alpha = f32(alpha)
    one_minus = f32(f32(1.0) - alpha)
    low = spec[:, :nb_df]
    re = low.real.astype(np.float32)
    im = low.imag.astype(np.float32)
    mag = np.hypot(re, im).astype(np.float32)
    out_re = np.empty_like(re)
    out_im = np.empty_like(im)
    for t in range(low.shape[0]):
        state = (state * alpha + mag[t] * one_minus).astype(np.float32)
        root = np.sqrt(state).astype(np.float32)
        out_re[t] = re[t] / root
        out_im[t] = im[t] / root
    return (out_re + 1j * out_im).astype(np.complex64)


def features(x):
    """(spectrum, erb feature, complex feature) of a 48 kHz signal."""
    spec = analysis(x)
    return spec, erb_features(spec), complex_features(spec)
