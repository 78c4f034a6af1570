"""Mixing clean speech and noise from the corpus into training examples.

Two ways of mixing:
- mix(): the plain mixture (speech with a gentle random EQ plus noise at a
  given SNR) that the evaluation sets are made of;
- mix(..., augment=True): what training draws, made to look like real
  microphones in real rooms: speaking rate and voice pitch changed by
  resampling, speech band-limited to 4, 8, 11 or 24 kHz, its level moving
  within the clip, synthetic room impulse responses on the speech and
  separately on the noise, a random microphone colouration over everything,
  and now and then a little clipping. The target is the speech's direct path
  plus its early reflections (the first 50 ms of the room's response), so the
  network also removes late reverberation; everything else in the input
  counts as noise. Half the examples of speech alone have their voice
  lowered into a deep one.
"""
import glob
import math
import os

import numpy as np
from scipy import signal
from scipy.io import wavfile

SR = 48000
CATEGORIES = ["stationary", "modulated", "hum", "transient", "babble", "fan", "music"]
# Training draws the harder categories (voices, music, tonal hum, sparse clicks
# with clean speech between them) more often; the easy stationary kinds are
# learnt quickly and need fewer examples.
CATEGORY_WEIGHTS = dict(stationary=0.8, modulated=1.0, hum=1.3, transient=1.3, babble=1.7, fan=0.8, music=1.6)

# Speech files are named <source>_<id>.wav; the source says who speaks.
HUMAN_SOURCES = ("prompt", "wben", "wbes", "rec", "letters")  # recorded people
SYNTHETIC_SOURCES = ("espeak", "flite", "htsslt", "htsona")
# share of training examples spoken by recorded people: far fewer hours than
# the synthesisers, but the voices users actually have
HUMAN_SHARE = 0.5

# target = direct path plus this much of the room's response after it
EARLY_SECONDS = 0.05
# how often the augmented mixtures have a room on the speech (on speech
# alone: SPEECH_ROOM_SHARE_CLEAN), a room on the noise, and a microphone
# colouration
SPEECH_ROOM_SHARE = 0.4
SPEECH_ROOM_SHARE_CLEAN = 0.3
NOISE_ROOM_SHARE = 0.3
MICROPHONE_SHARE = 0.6
# Share of the speech-alone examples whose voice is lowered by resampling by
# a factor in DEEP_FACTORS (fundamental and vocal tract alike): voices with a
# fundamental below 100 Hz are rare in the corpus, and on them the network
# took stretches of the low harmonics for noise.
DEEP_SHARE_CLEAN = 0.5
DEEP_FACTORS = (0.7, 0.88)


def _load(path):
    sr, x = wavfile.read(path)
    assert sr == SR, path
    return x  # int16, converted on use to keep memory small


def source_of(path):
    return os.path.basename(path).split("_", 1)[0]


class Corpus:
    """Speech and noise of one split, held in memory as int16.

    sources: keep only speech of these sources (default: all); the speech is
    also grouped into `human` and `synthetic` for drawing.
    """

    def __init__(self, root, part, sources=None):
        paths = sorted(glob.glob(os.path.join(root, "speech", part, "*.wav")))
        if sources is not None:
            paths = [p for p in paths if source_of(p) in sources]
        self.speech = [_load(p) for p in paths]
        self.speech_sources = [source_of(p) for p in paths]
        self.groups = {"human": [i for i, s in enumerate(self.speech_sources) if s in HUMAN_SOURCES],
                       "synthetic": [i for i, s in enumerate(self.speech_sources) if s not in HUMAN_SOURCES]}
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

    def speech_seconds_by_group(self):
        return {g: sum(len(self.speech[i]) for i in idx) / SR for g, idx in self.groups.items()}

    def speech_track(self, rng, n, group=None, perturb=False, long_pauses=False, deep=False):
        """Utterances one after another with pauses between them, filling n samples.

        group: draw only from "human" or "synthetic" speech (default: any);
        perturb: change rate and pitch of each utterance by resampling;
        long_pauses: now and then a pause of 1 to 2.5 s between utterances;
        deep: lower every utterance by a factor in DEEP_FACTORS instead.
        """
        pool = self.groups[group] if group else range(len(self.speech))
        pool = pool if len(pool) else range(len(self.speech))
        out = np.zeros(n, np.float32)
        pos = int(rng.uniform(0, 0.6) * SR) if rng.random() < 0.5 else -int(rng.uniform(0, 1.0) * SR)
        if deep:
            factor = rng.uniform(*DEEP_FACTORS)
        else:
            factor = rng.uniform(0.88, 1.12) if perturb and rng.random() < 0.6 else 1.0
        while pos < n:
            u = self.speech[pool[rng.integers(len(pool))]].astype(np.float32) / 32768.0
            if factor != 1.0:
                u = resample(u, factor)
            u = u * 10 ** (rng.uniform(-4, 4) / 20)
            a, b = max(0, pos), min(n, pos + len(u))
            if b > a:
                out[a:b] += u[a - pos:b - pos]
            gap = rng.uniform(1.0, 2.5) if long_pauses and rng.random() < 0.2 else rng.uniform(0.05, 0.9)
            pos += len(u) + int(gap * SR)
        if not perturb and rng.random() < 0.5:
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


def resample(x, factor):
    """x played `factor` times faster: shorter, higher voice (vocal tract and pitch alike)."""
    down = 40
    up = max(1, round(down / factor))
    return signal.resample_poly(x, up, down).astype(np.float32)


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


# --------------------------------------------------------------------------
# Rooms and microphones

def biquad(kind, f0, gain_db=0.0, q=0.707):
    """Second-order section (b, a) of the usual audio EQ shapes."""
    A = 10 ** (gain_db / 40)
    w0 = 2 * math.pi * f0 / SR
    cw, sw = math.cos(w0), math.sin(w0)
    alpha = sw / (2 * q)
    if kind == "peak":
        b = [1 + alpha * A, -2 * cw, 1 - alpha * A]
        a = [1 + alpha / A, -2 * cw, 1 - alpha / A]
    elif kind == "lowshelf":
        s = 2 * math.sqrt(A) * alpha
        b = [A * ((A + 1) - (A - 1) * cw + s), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - s)]
        a = [(A + 1) + (A - 1) * cw + s, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - s]
    elif kind == "highshelf":
        s = 2 * math.sqrt(A) * alpha
        b = [A * ((A + 1) + (A - 1) * cw + s), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - s)]
        a = [(A + 1) - (A - 1) * cw + s, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - s]
    else:
        raise ValueError(kind)
    return np.array(b) / a[0], np.array(a) / a[0]


def microphone_sos(rng):
    """A gentle random microphone colouration: shelves, a peak or two, a low cut."""
    sections = []
    for kind, lo, hi in (("lowshelf", 80, 400), ("highshelf", 2500, 9000)):
        if rng.random() < 0.7:
            sections.append(biquad(kind, rng.uniform(lo, hi), rng.uniform(-6, 6)))
    for _ in range(rng.integers(0, 3)):
        sections.append(biquad("peak", math.exp(rng.uniform(math.log(150), math.log(8000))),
                               rng.uniform(-5, 5), rng.uniform(0.7, 2.5)))
    if rng.random() < 0.5:
        b, a = signal.butter(2, rng.uniform(40, 150), fs=SR, btype="high")
        sections.append((b, a))
    if not sections:
        return None
    return np.array([np.concatenate([b, a]) for b, a in sections])


def band_limit(rng, x):
    """Speech as a 8, 16, 22 or 48 kHz recording would carry it."""
    r = rng.random()
    cutoff = 4000 if r < 0.15 else 8000 if r < 0.4 else 11025 if r < 0.55 else None
    if cutoff is None:
        return x
    sos = signal.butter(10, cutoff * 0.95, fs=SR, btype="low", output="sos")
    return signal.sosfiltfilt(sos, x).astype(np.float32)


def room_response(rng, t60):
    """A synthetic room impulse response at 48 kHz: the direct path (sample 0),
    a few discrete early reflections within 50 ms, then a diffuse tail of
    exponentially decaying noise that dies faster at high frequencies.
    Returns the whole response; its first EARLY_SECONDS are the target's part."""
    n = int(min(1.2 * t60 + 0.02, 1.0) * SR)
    t = np.arange(n) / SR
    h = np.zeros(n)
    h[0] = 1.0
    decay = lambda tt, k=1.0: np.exp(-6.9 * tt / (t60 * k))  # noqa: E731 (60 dB in t60)
    for _ in range(rng.integers(3, 12)):  # walls, desk, ceiling
        k = int(rng.uniform(0.001, EARLY_SECONDS) * SR)
        h[k] += rng.choice([-1, 1]) * rng.uniform(0.15, 0.7) * decay(k / SR)
    # diffuse tail from a few ms on, three bands with their own decay
    onset = rng.uniform(0.003, 0.015)
    ramp = np.clip((t - onset) / 0.01, 0, 1)
    tail = np.zeros(n)
    for (lo, hi), k in (((None, 500), 1.25), ((500, 4000), 1.0), ((4000, None), 0.6)):
        z = rng.standard_normal(n)
        if lo is None:
            sos = signal.butter(2, hi, fs=SR, btype="low", output="sos")
        elif hi is None:
            sos = signal.butter(2, lo, fs=SR, btype="high", output="sos")
        else:
            sos = signal.butter(2, [lo, hi], fs=SR, btype="band", output="sos")
        tail += signal.sosfilt(sos, z) * decay(t, k)
    tail *= ramp
    # direct-to-reverberant ratio: near talkers hear little of the room
    drr_db = rng.uniform(-2, 14)
    e_direct = 1.0
    tail *= math.sqrt(e_direct / (np.sum(tail ** 2) + 1e-12) * 10 ** (-drr_db / 10))
    return (h + tail).astype(np.float32)


def reverberate(x, h, early=True):
    """x through room response h: (everything heard, direct plus early part).

    Both keep x's length and timing (the direct path is h[0])."""
    n = len(x)
    full = signal.fftconvolve(x, h)[:n].astype(np.float32)
    if not early:
        return full, None
    k = int(EARLY_SECONDS * SR)
    fade = np.ones(k, np.float32)
    fade[-240:] = np.linspace(1, 0, 240)  # 5 ms fade: no step at the cut
    part = h[:k] * fade[:len(h[:k])]
    return full, signal.fftconvolve(x, part)[:n].astype(np.float32)


def level_envelope(rng, n):
    """Slow level changes within a clip (a talker turning, moving closer), +-8 dB."""
    knots = max(2, int(n / SR / rng.uniform(0.6, 2.0)) + 2)
    db = rng.uniform(-8, 8, knots)
    if rng.random() < 0.5:  # hold, then a step
        db = np.repeat(db[::2], 2)[:knots]
    env = np.interp(np.arange(n), np.linspace(0, n, knots), db)
    env = np.convolve(env, np.ones(2400) / 2400, mode="same")  # no clicks
    return (10 ** (env / 20)).astype(np.float32)


# --------------------------------------------------------------------------

def mix(corpus, rng, seconds, snr=None, cat=None, kind=None, augment=False, group=None):
    """One example: (target, rest, category) where target + rest is the noisy input.

    kind: "mix" (speech and noise at snr dB), "clean" (speech alone), "noise"
    (noise alone) or None to choose at random; group: "human" or "synthetic"
    speech only. Without `augment` the target is the clean speech itself and
    the rest the noise.
    """
    if augment:
        return mix_augmented(corpus, rng, seconds, snr, cat, kind, group)
    n = int(seconds * SR)
    if kind is None:
        r = rng.random()
        kind = "clean" if r < 0.06 else "noise" if r < 0.11 else "mix"
    speech_db = rng.uniform(-45, -15)
    clean = np.zeros(n, np.float32)
    noise = np.zeros(n, np.float32)
    if kind != "noise":
        clean = corpus.speech_track(rng, n, group)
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


def mix_augmented(corpus, rng, seconds, snr, cat, kind, group):
    n = int(seconds * SR)
    if kind is None:
        r = rng.random()
        kind = "clean" if r < 0.14 else "noise" if r < 0.22 else "mix"
    if group is None:
        group = "human" if rng.random() < HUMAN_SHARE else "synthetic"
    target = np.zeros(n, np.float32)
    heard = np.zeros(n, np.float32)  # the speech as the microphone gets it
    noise = np.zeros(n, np.float32)
    room = rng.random() < (SPEECH_ROOM_SHARE_CLEAN if kind == "clean" else SPEECH_ROOM_SHARE)
    if kind != "noise":
        deep = kind == "clean" and rng.random() < DEEP_SHARE_CLEAN
        dry = corpus.speech_track(rng, n, group, perturb=True, long_pauses=True, deep=deep)
        dry = band_limit(rng, dry)
        if rng.random() < 0.4:
            dry = dry * level_envelope(rng, n)
        if room:
            heard, target = reverberate(dry, room_response(rng, rng.uniform(0.1, 0.8)))
        else:
            heard, target = dry, dry.copy()
        scale = 10 ** (rng.uniform(-45, -15) / 20) / rms(target)
        target *= scale
        heard *= scale
    if kind != "clean":
        noise, cat = corpus.noise_track(rng, n, cat)
        if rng.random() < 0.25:
            extra, _ = corpus.noise_track(rng, n)
            noise = noise + extra * (rms(noise) / rms(extra)) * 10 ** (rng.uniform(-15, -3) / 20)
        if rng.random() < NOISE_ROOM_SHARE:
            noise, _ = reverberate(noise, room_response(rng, rng.uniform(0.1, 0.8)), early=False)
        if kind == "noise":
            level = rng.uniform(-65, -20)
        else:
            if snr is None:
                snr = rng.uniform(-5, 20) if rng.random() < 0.9 else rng.uniform(20, 35)
            level = 20 * math.log10(rms(target)) - snr
        noise *= 10 ** (level / 20) / rms(noise)
    sos = microphone_sos(rng) if rng.random() < MICROPHONE_SHARE else None
    if sos is not None:
        target, heard, noise = (signal.sosfilt(sos, x).astype(np.float32) for x in (target, heard, noise))
    noisy = heard + noise
    peak = np.max(np.abs(noisy)) + 1e-12
    if kind != "noise" and rng.random() < 0.05:
        # a little clipping: the loudest peaks cut off by an input overdriven by 1-6 dB
        drive = 10 ** (rng.uniform(1, 6) / 20) / peak
        noisy = np.clip(noisy * drive, -1.0, 1.0)
        target *= drive
    elif peak > 0.95:
        noisy *= 0.95 / peak
        target *= 0.95 / peak
    return target.astype(np.float32), (noisy - target).astype(np.float32), cat
