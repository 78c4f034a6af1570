#!/usr/bin/python3
"""Checks of the training mixtures (data.py) on a small corpus made here.

1. A synthetic room response decays by 60 dB in the T60 asked for, starts
   with its direct path, and its reflections fall where they should.
2. reverberate() keeps length and timing; the target (direct path plus early
   reflections) is the dry signal where the room adds nothing yet.
3. Band limits remove what lies above the cut-off and keep what lies below.
4. Every augmented example adds up: target + rest is the noisy input, inside
   [-1, 1]; clean-only examples have no noise, noise-only ones no target.
5. Rate and pitch changes by resampling change the length by the factor.
6. The speech groups: human and synthetic speech are drawn apart.
7. Deep voices: a deep track is lowered by a factor in DEEP_FACTORS, and
   about DEEP_SHARE_CLEAN of the speech-alone examples (and no mixture) are
   deep.
8. Voice variants with an echo are rendered from a copy of the
   synthesiser's data with the echo taken out; every other line and file
   stays as it is.
9. The wide sets' babble takes 3 to 8 different talkers and never one of
   the target's language; their machines have tonal parts and a level that
   moves.
10. The evaluation's ideal-band-gain oracle keeps speech alone as it is and
    lifts the SI-SDR of speech in noise.

Exits 77 (skipped) without scipy.
"""
import os
import sys
import tempfile

import numpy as np

try:
    from scipy.io import wavfile
except ImportError:
    print("scipy not installed: skipped")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import evaluate  # noqa: E402
import gen_corpus  # noqa: E402
import wide_sets  # noqa: E402

SR = data.SR
failures = []


def check(name, ok, detail=""):
    print(f"{'ok' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


def measured_t60(h):
    """T60 of the diffuse tail (after the early part) from the Schroeder
    backward integral, fitted between -5 and -25 dB."""
    h = h[int(data.EARLY_SECONDS * SR):]
    edc = np.cumsum((h.astype(np.float64) ** 2)[::-1])[::-1]
    edc_db = 10 * np.log10(edc / edc[0])
    i5, i25 = np.argmax(edc_db < -5), np.argmax(edc_db < -25)
    return 3.0 * (i25 - i5) / SR


def test_rooms():
    rng = np.random.default_rng(1)
    for t60 in (0.1, 0.3, 0.8):
        got = np.median([measured_t60(data.room_response(rng, t60)) for _ in range(5)])
        # the tail's bands decay at 0.6, 1 and 1.25 times the T60
        check(f"room response T60 {t60} s", 0.8 * t60 < got < 1.25 * t60, f"measured {got:.3f} s")
    h = data.room_response(rng, 0.5)
    check("direct path first and strongest", h[0] == 1.0 and np.max(np.abs(h[1:])) < 1.0)

    x = rng.standard_normal(SR).astype(np.float32)
    full, early = data.reverberate(x, h)
    check("reverberation keeps the length", len(full) == len(x) and len(early) == len(x))
    # a click: the target holds the response up to 50 ms and nothing after
    click = np.zeros(SR, np.float32)
    click[1000] = 1.0
    full, early = data.reverberate(click, h)
    k = int(data.EARLY_SECONDS * SR)
    check("target keeps direct path and early reflections",
          np.allclose(early[1000:1000 + k - 240], h[:k - 240], atol=1e-6) and early[1000] == 1.0)
    check("target has no late reverberation", float(np.max(np.abs(early[1000 + k:]))) < 1e-6)
    check("the whole response is heard", np.allclose(full[1000:1000 + len(h)], h[:SR - 1000], atol=1e-5))


def band_energy(x, lo, hi):
    f = np.fft.rfftfreq(len(x), 1 / SR)
    p = np.abs(np.fft.rfft(x)) ** 2
    return float(p[(f >= lo) & (f < hi)].sum())


def test_band_limits():
    rng = np.random.default_rng(2)
    x = rng.standard_normal(SR).astype(np.float32)
    cuts = set()
    for seed in range(40):
        y = data.band_limit(np.random.default_rng(seed), x)
        if y is x:
            cuts.add(None)
            continue
        for cut in (4000, 8000, 11025):
            above = band_energy(y, cut * 1.1, SR / 2) / band_energy(x, cut * 1.1, SR / 2)
            below = band_energy(y, 100, cut * 0.8) / band_energy(x, 100, cut * 0.8)
            if above < 1e-3 and below > 0.95:
                cuts.add(cut)
                break
        else:
            check("band limit at a known cut-off", False, f"seed {seed}")
            return
    check("band limits 4, 8, 11 kHz and full band all occur", cuts == {4000, 8000, 11025, None}, str(cuts))


def make_corpus(root):
    rng = np.random.default_rng(3)
    t = np.arange(SR) / SR
    for part in ("train",):
        d = os.path.join(root, "speech", part)
        os.makedirs(d)
        for i, src in enumerate(["espeak", "flite", "wben", "wbes", "rec", "htsslt"]):
            # a voiced "utterance": harmonics under a syllable-rate envelope
            f0 = 100 + 20 * i
            x = sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, 20))
            x *= 0.5 + 0.5 * np.sin(2 * np.pi * 4 * t)
            x = x / np.max(np.abs(x)) * 0.5
            wavfile.write(os.path.join(d, f"{src}_{i:03d}.wav"), SR, (x * 32767).astype(np.int16))
        for cat in ("stationary", "babble"):
            d = os.path.join(root, "noise", part, cat)
            os.makedirs(d)
            n = (rng.standard_normal(2 * SR) * 0.1 * 32767).astype(np.int16)
            wavfile.write(os.path.join(d, f"{cat}_0.wav"), SR, n)


def test_examples(root):
    corpus = data.Corpus(root, "train")
    check("speech groups", sorted(corpus.speech_sources[i] for i in corpus.groups["human"]) == ["rec", "wben", "wbes"]
          and sorted(corpus.speech_sources[i] for i in corpus.groups["synthetic"]) == ["espeak", "flite", "htsslt"])
    rng = np.random.default_rng(4)
    worst = 0.0
    kinds = {"mix": 0, "clean": 0, "noise": 0}
    for i in range(60):
        kind = ["mix", "clean", "noise"][i % 3]
        target, rest, cat = data.mix(corpus, rng, 2.0, kind=kind, augment=True)
        noisy = target + rest
        ok = len(target) == 2 * SR and np.all(np.isfinite(noisy)) and np.max(np.abs(noisy)) <= 1.0 + 1e-6
        if kind == "noise":
            ok = ok and not target.any() and rest.any() and cat in ("stationary", "babble")
        if kind == "clean":
            # no noise: what is not target is the room's late reverberation
            # or the clipping, never more than the speech itself
            ok = ok and target.any() and data.rms(rest) < data.rms(target)
        if kind == "mix":
            ok = ok and target.any() and rest.any()
        kinds[kind] += ok
        worst = max(worst, float(np.max(np.abs(noisy))))
    check("augmented examples add up, by kind", kinds == {"mix": 20, "clean": 20, "noise": 20}, str(kinds))
    # only human speech when asked for it: the test voices differ in pitch
    for group, sources in (("human", {"wben", "wbes", "rec"}), ("synthetic", {"espeak", "flite", "htsslt"})):
        track = corpus.speech_track(np.random.default_rng(5), 6 * SR, group)
        f0s = {100 + 20 * i for i, s in enumerate(["espeak", "flite", "wben", "wbes", "rec", "htsslt"])
               if s in sources}
        spec = np.abs(np.fft.rfft(track))
        f = np.fft.rfftfreq(len(track), 1 / SR)
        peaks = {f0 for f0 in range(100, 220, 20) if spec[np.argmin(np.abs(f - f0))] > 0.2 * spec.max()}
        check(f"{group} speech only", peaks and peaks <= f0s, f"fundamentals {sorted(peaks)}")


def fundamental(x):
    """Frequency of the strongest spectral peak between 50 and 300 Hz."""
    spec = np.abs(np.fft.rfft(x))
    f = np.fft.rfftfreq(len(x), 1 / SR)
    band = (f >= 50) & (f <= 300)
    return float(f[band][np.argmax(spec[band])])


def test_deep_voices(root):
    # one voice, fundamental 100 Hz
    corpus = data.Corpus(root, "train", sources=("espeak",))
    lo, hi = data.DEEP_FACTORS
    for deep, (a, b) in ((True, (100 * lo, 100 * hi)), (False, (88, 112))):
        f0s = [fundamental(corpus.speech_track(np.random.default_rng(seed), 4 * SR, perturb=True, deep=deep))
               for seed in range(8)]
        check(f"voice {'lowered' if deep else 'kept'} by the {'deep' if deep else 'usual'} factors",
              all(a - 1 <= f <= b + 1 for f in f0s), f"fundamentals {[round(f) for f in f0s]}")

    # which examples ask for a deep voice
    asked = []
    plain = corpus.speech_track
    corpus.speech_track = lambda *args, deep=False, **kw: asked.append(deep) or plain(*args, deep=deep, **kw)
    rng = np.random.default_rng(7)
    share = {}
    for kind in ("clean", "mix"):
        asked.clear()
        for _ in range(80):
            data.mix(corpus, rng, 0.5, kind=kind, augment=True)
        share[kind] = sum(asked) / len(asked)
    want = data.DEEP_SHARE_CLEAN
    check("deep voices on speech alone only", abs(share["clean"] - want) < 0.15 and share["mix"] == 0, str(share))


def test_resample():
    x = np.random.default_rng(6).standard_normal(SR).astype(np.float32)
    for factor in (0.9, 1.1):
        y = data.resample(x, factor)
        check(f"resampling by {factor}", abs(len(y) - SR / factor) < SR * 0.02, f"{len(y)} samples")


def test_echoes():
    for line, echo in (("echo 150 500", True), ("echo 40 10000", True), ("echo 8 10", True),
                       ("echo 200 0", False), ("echo 0 0", False)):
        check(f"'{line}' is {'an' if echo else 'no'} echo",
              gen_corpus.has_echo(f"language variant\nname v\n{line}\nroughness 5\n") == echo)
    check("a variant without an echo line has no echo", not gen_corpus.has_echo("name v\nvoicing 150\n"))

    variants = {"echo": "name echo\necho 150 500\n\nroughness 5\ntone 100 255 600 70\n",
                "plain": "name plain\nvoicing 150\n"}
    with tempfile.TemporaryDirectory() as td:
        src = os.path.join(td, "espeak-ng-data")
        os.makedirs(os.path.join(src, "voices", "!v"))
        with open(os.path.join(src, "phontab"), "wb") as f:
            f.write(b"\x00\x01phonemes")
        for name, text in variants.items():
            with open(os.path.join(src, "voices", "!v", name), "w") as f:
                f.write(text)
        saved = gen_corpus.ESPEAK_DATA
        gen_corpus.ESPEAK_DATA = src
        try:
            out = os.path.join(td, "corpus")
            path = gen_corpus.espeak_data_without_echoes(out)
            again = gen_corpus.espeak_data_without_echoes(out)
        finally:
            gen_corpus.ESPEAK_DATA = saved
        got = {n: open(os.path.join(path, "voices", "!v", n)).read() for n in variants}
        check("the echo is taken out and nothing else",
              got["echo"] == variants["echo"].replace("echo 150 500", "echo 0 0"), repr(got["echo"]))
        check("a variant without an echo is copied as it is", got["plain"] == variants["plain"])
        check("the rest of the data is copied byte for byte",
              open(os.path.join(path, "phontab"), "rb").read() == b"\x00\x01phonemes")
        check("the copy is made once and reused", again == path and path.startswith(out)
              and not os.path.exists(path + ".tmp"))


class ToneTalker(wide_sets.Talker):
    """A talker whose every utterance is a half-second tone of its own pitch."""

    def __init__(self, name, language, freq):
        super().__init__(name, language, [None])
        self.freq = freq

    def utterance(self, rng):
        return (0.5 * np.sin(2 * np.pi * self.freq * np.arange(SR // 2) / SR)).astype(np.float32)


def test_wide_kinds():
    # talkers 0-4 speak "xx", 5-11 "yy": babble for a "xx" target holds only the others
    talkers = [ToneTalker(f"t{i}", "xx" if i < 5 else "yy", 300 + 100 * i) for i in range(12)]
    rng = np.random.default_rng(5)
    counts, leaked = set(), 0
    for _ in range(12):
        x = wide_sets.babble(rng, talkers, 4 * SR, exclude_language="xx")
        spec = np.abs(np.fft.rfft(x))
        power = np.array([spec[int(round(t.freq * 4))] for t in talkers])
        present = power > power.max() * 0.05
        leaked += int(present[:5].any())
        counts.add(int(present.sum()))
    check("babble never in the target's language", leaked == 0, f"{leaked} clips")
    check("babble of 3 to 7 talkers (as many as there are)", min(counts) >= 3 and max(counts) <= 7 and len(counts) > 1,
          str(sorted(counts)))
    rng = np.random.default_rng(6)
    for _ in range(3):
        x = wide_sets.gen_machine(rng, 8 * SR)
        spec = np.abs(np.fft.rfft(x[:SR])) ** 2
        frames = np.sqrt(np.mean(x[: 8 * SR].reshape(-1, 4800) ** 2, axis=1))
        check("machines: finite, tonal and slowly modulated",
              np.isfinite(x).all() and len(x) == 8 * SR and spec.max() > 1e3 * np.median(spec)
              and np.std(frames) / np.mean(frames) > 0.02,
              f"peak/median {spec.max() / np.median(spec):.0f}, level spread {np.std(frames) / np.mean(frames):.3f}")


def test_oracle():
    rng = np.random.default_rng(7)
    t = np.arange(4 * SR) / SR
    speech = (0.1 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)).astype(np.float32)
    noise = (0.05 * rng.standard_normal(len(t))).astype(np.float32)
    same, _ = evaluate.align(evaluate.oracle(speech, speech), speech)
    check("oracle keeps speech alone", evaluate.si_sdr(same, speech) > 60, f"{evaluate.si_sdr(same, speech):.1f} dB")
    out, _ = evaluate.align(evaluate.oracle(speech + noise, speech), speech)
    gain = evaluate.si_sdr(out, speech) - evaluate.si_sdr(speech + noise, speech)
    check("oracle lifts speech out of noise", gain > 10, f"{gain:.1f} dB")


if __name__ == "__main__":
    test_wide_kinds()
    test_oracle()
    test_rooms()
    test_echoes()
    test_band_limits()
    test_resample()
    with tempfile.TemporaryDirectory() as td:
        make_corpus(td)
        test_examples(td)
        test_deep_voices(td)
    print("all checks passed" if not failures else "failed: " + ", ".join(failures))
    sys.exit(1 if failures else 0)
