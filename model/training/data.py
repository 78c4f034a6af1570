"""Mixing clean speech and noise from the corpus into training examples."""
import glob
import math
import os

import numpy as np
from scipy import signal
from scipy.io import wavfile

SR = 48000
CATEGORIES = ["stationary", "modulated", "hum", "transient", "babble", "fan", "music"]
# Training draws the harder categories (voices, music, tonal hum) more often;
# the easy stationary kinds are learnt quickly and need fewer examples.
CATEGORY_WEIGHTS = dict(stationary=0.8, modulated=1.0, hum=1.3, transient=0.8, babble=1.7, fan=0.8, music=1.6)


def _load(path):
    sr, x = wavfile.read(path)
    assert sr == SR, path
    return x  # int16, converted on use to keep memory small


class Corpus:
    """Speech and noise of one split, held in memory as int16."""

    def __init__(self, root, part):
        self.speech = [_load(p) for p in sorted(glob.glob(os.path.join(root, "speech", part, "*.wav")))]
        self.noise = {}
        for cat in CATEGORIES:
            files = sorted(glob.glob(os.path.join(root, "noise", part, cat, "*.wav")))
            self.noise[cat] = [_load(p) for p in files]
        self.categories = [c for c in CATEGORIES if self.noise[c]]
        if not self.speech or not self.categories:
            raise RuntimeError(f"corpus at {root} has no {part} speech or noise; run gen_corpus.py first")

    def seconds(self):
        sp = sum(len(x) for x in self.speech) / SR
        nz = {c: sum(len(x) for x in v) / SR for c, v in self.noise.items()}
        return sp, nz

    def speech_track(self, rng, n):
        """Utterances one after another with pauses between them, filling n samples."""
        out = np.zeros(n, np.float32)
        pos = int(rng.uniform(0, 0.6) * SR) if rng.random() < 0.5 else -int(rng.uniform(0, 1.0) * SR)
        while pos < n:
            u = self.speech[rng.integers(len(self.speech))].astype(np.float32) / 32768.0
            u = u * 10 ** (rng.uniform(-4, 4) / 20)
            a, b = max(0, pos), min(n, pos + len(u))
            if b > a:
                out[a:b] += u[a - pos:b - pos]
            pos += len(u) + int(rng.uniform(0.05, 0.9) * SR)
        if rng.random() < 0.5:
            out = random_eq(rng, out)
        return out

    def noise_track(self, rng, n, cat=None):
        if cat is None:
            w = np.array([CATEGORY_WEIGHTS.get(c, 1.0) for c in self.categories])
            cat = self.categories[rng.choice(len(self.categories), p=w / w.sum())]
        files = self.noise[cat]
        out = np.zeros(n, np.float32)
        pos = 0
        while pos < n:
            x = files[rng.integers(len(files))]
            start = rng.integers(len(x))
            seg = x[start:start + (n - pos)].astype(np.float32) / 32768.0
            out[pos:pos + len(seg)] = seg
            pos += len(seg)
        out *= 10 ** (rng.uniform(-3, 3) / 20)
        return out, cat


def random_eq(rng, x):
    """A gentle random tilt and low cut, as different microphones give."""
    fc = rng.uniform(50, 300)
    b, a = signal.butter(1, fc, fs=SR, btype="high")
    x = signal.lfilter(b, a, x)
    if rng.random() < 0.5:
        fc = rng.uniform(3000, 12000)
        g = 10 ** (rng.uniform(-9, 4) / 20)
        b, a = signal.butter(1, fc, fs=SR, btype="high")
        x = x + (g - 1) * signal.lfilter(b, a, x)
    return x.astype(np.float32)


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-12)


def mix(corpus, rng, seconds, snr=None, cat=None, kind=None):
    """One example: (clean, noise) scaled so that clean + noise is the noisy input.

    kind: "mix" (speech and noise at snr dB), "clean" (speech alone), "noise"
    (noise alone) or None to choose at random.
    """
    n = int(seconds * SR)
    if kind is None:
        r = rng.random()
        kind = "clean" if r < 0.06 else "noise" if r < 0.11 else "mix"
    speech_db = rng.uniform(-45, -15)
    clean = np.zeros(n, np.float32)
    noise = np.zeros(n, np.float32)
    if kind != "noise":
        clean = corpus.speech_track(rng, n)
        clean *= 10 ** (speech_db / 20) / rms(clean)
    if kind != "clean":
        noise, cat = corpus.noise_track(rng, n, cat)
        if rng.random() < 0.25:
            extra, _ = corpus.noise_track(rng, n)
            noise = noise + extra * (rms(noise) / rms(extra)) * 10 ** (rng.uniform(-15, -3) / 20)
        if kind == "noise":
            level = rng.uniform(-65, -20)
        else:
            if snr is None:
                snr = rng.uniform(-5, 20) if rng.random() < 0.9 else rng.uniform(20, 35)
            level = speech_db - snr
        noise *= 10 ** (level / 20) / rms(noise)
    peak = np.max(np.abs(clean + noise))
    if peak > 0.95:
        clean *= 0.95 / peak
        noise *= 0.95 / peak
    return clean.astype(np.float32), noise.astype(np.float32), cat
