"""The wide held-out sets: babble of many recorded talkers, music with and
without vocals across genres, and machines (fans, engines, air conditioning).

Everything here is held out by source, not by clip: the target talkers, the
babble talkers and their languages, the music and the machine recordings
come from packages that the training corpus never reads (tools/install-deps,
group "training"):

- target talkers (recorded people never trained on): the Colombian Spanish
  prompts, the French prompts of a second talker, the Italian prompts of a
  second talker, and the rally game's three English co-drivers;
- babble talkers: the Canadian French, Italian and Russian telephone prompts
  (wideband) and the alphabet tutor's letters and syllables in eleven
  languages (EVAL_LETTER_LANGUAGES; the other languages are training
  material, LETTER_LANGUAGES_TRAIN), mixed 3 to 8 at once, never in the
  target talker's language;
- music: an adventure game's score and a strategy game's electronic and
  orchestral tracks (instrumental), the guitar game's rock and metal songs,
  and instrumental tracks with a sung line made of the held-out languages'
  recorded syllables set to a melody (`song`);
- machines: vehicle, aircraft and machinery recordings of the transport
  game's sound set, the rally game's engine loop driven through slow changes
  of speed, and generated air conditioners, fans and engines (gen_machine,
  seeds of their own) with tonal whine and slow modulation.

Sets (each made on first use under work/eval/<name>, like evaluate.py's):
  wide            the recorded target talkers, 12 clips of 8 s per category
  wide-synthetic  the corpus's held-out synthetic talkers, 10 clips of 6 s
  wide-noise      noise alone, 4 clips of 8 s per category, -55 to -25 dBFS
  wide-clean      each recorded target talker alone, 2 clips of 8 s each
Babble is mixed at 0 to 15 dB SNR, the other categories at -5 to 15 dB.
"""
import glob
import math
import os
import subprocess
import zipfile

import numpy as np
from scipy import signal

SR = 48000
WIDE_CATEGORIES = ["babble", "music", "song", "machine"]

ASTERISK = "/usr/share/asterisk/sounds"
LETTERS = "/usr/share/klettres"
RALLY = "/usr/share/games/trigger-rally/data.zip"
TRANSPORT_SFX = "/usr/share/games/openttd/baseset/opensfx/opensfx.cat"
SONGS = "/usr/share/games/fretsonfire/data/songs"
INSTRUMENTAL = ["/usr/share/scummvm/drascula/audio/*.ogg", "/usr/share/games/singularity/music/**/*.ogg"]

# The alphabet tutor's languages: those held out for the babble of the wide
# sets, and those that training may use. Russian and Ukrainian share a
# talker, so both are held out.
EVAL_LETTER_LANGUAGES = ["ar", "cs", "he", "hu", "lt", "ml", "nl", "pt_BR", "ru", "uk", "tn"]
LETTER_LANGUAGES_TRAIN = ["da", "de", "en", "en_GB", "es", "fr", "it", "nb", "nds"]

# the transport game's engines, aircraft and machinery (index in its sound set)
TRANSPORT_MACHINES = [8, 9, 11, 24, 25, 27, 28, 59, 61, 65, 69]


def decode(src, fmt=None):
    """Samples of any audio file (a path, or bytes) as float32 mono at 48 kHz."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"]
    if fmt:
        cmd += ["-f", fmt]
    data = None
    if isinstance(src, bytes):
        cmd += ["-i", "pipe:0"]
        data = src
    else:
        cmd += ["-i", src]
    cmd += ["-ac", "1", "-ar", str(SR), "-f", "f32le", "pipe:1"]
    out = subprocess.run(cmd, input=data, check=True, capture_output=True).stdout
    return np.frombuffer(out, np.float32).copy()


def trim(x, thresh_db=-45.0, keep=0.08):
    """x without its leading and trailing silence (keeping `keep` seconds)."""
    if len(x) == 0:
        return x
    env = np.convolve(np.abs(x), np.ones(480) / 480, mode="same")
    idx = np.nonzero(env > (np.max(env) + 1e-9) * 10 ** (thresh_db / 20))[0]
    if len(idx) == 0:
        return x[:0]
    k = int(keep * SR)
    return x[max(0, idx[0] - k): idx[-1] + k]


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-12)


class Talker:
    """One recorded talker: a language and the files of their recordings,
    decoded on first use. Rally co-driver recordings live in a zip file."""

    def __init__(self, name, language, files, fmt=None, zip_path=None):
        self.name, self.language, self.files, self.fmt, self.zip_path = name, language, files, fmt, zip_path
        self._cache = {}

    def utterance(self, rng):
        i = int(rng.integers(len(self.files)))
        if i not in self._cache:
            f = self.files[i]
            if self.zip_path:
                with zipfile.ZipFile(self.zip_path) as z:
                    x = decode(z.read(f))
            else:
                x = decode(f, self.fmt)
            x = trim(x)
            self._cache[i] = x / (np.max(np.abs(x)) + 1e-9) * 0.5 if len(x) else x
        return self._cache[i]


def _files(pattern):
    return sorted(glob.glob(pattern, recursive=True))


def target_talkers():
    """The recorded target talkers of the wide set, none of them ever trained on."""
    talkers = [Talker("es-co", "es", _files(os.path.join(ASTERISK, "es", "*.gsm")), "gsm"),
               Talker("fr-armelle", "fr", _files(os.path.join(ASTERISK, "fr", "*.gsm")), "gsm"),
               Talker("it-menardi", "it", _files(os.path.join(ASTERISK, "it_IT_f_Menardi", "**", "*.wav")))]
    if os.path.exists(RALLY):
        with zipfile.ZipFile(RALLY) as z:
            names = z.namelist()
        for who in ("ab", "paula", "tim"):
            files = sorted(n for n in names if n.startswith(f"sounds/codriver/{who}/") and n.endswith(".wav"))
            talkers.append(Talker(f"en-codriver-{who}", "en", files, zip_path=RALLY))
    return [t for t in talkers if t.files]


def letter_talkers(languages):
    out = []
    for lang in languages:
        files = _files(os.path.join(LETTERS, lang, "alpha", "*.ogg")) + \
            _files(os.path.join(LETTERS, lang, "syllab", "*.ogg"))
        if files:
            out.append(Talker(f"letters-{lang}", lang.split("_")[0], files))
    return out


def babble_talkers():
    """The held-out babble talkers: wideband telephone prompts in three
    languages and the held-out languages of the alphabet tutor."""
    talkers = [Talker("fr-ca-june", "fr", _files(os.path.join(ASTERISK, "fr_CA_f_June", "**", "*.g722")), "g722"),
               Talker("it-carlo", "it", _files(os.path.join(ASTERISK, "it_IT_m_Carlo", "**", "*.g722")), "g722"),
               Talker("ru-ivr", "ru", _files(os.path.join(ASTERISK, "ru_RU_f_IvrvoiceRU", "**", "*.g722")), "g722")]
    return [t for t in talkers if t.files] + letter_talkers(EVAL_LETTER_LANGUAGES)


def talker_stream(rng, talker, n, gap=(0.05, 0.9)):
    """The talker's utterances one after another with pauses, n samples."""
    out = np.zeros(n, np.float32)
    pos = int(rng.uniform(0, 0.6) * SR) if rng.random() < 0.5 else -int(rng.uniform(0, 1.0) * SR)
    while pos < n:
        u = talker.utterance(rng) * 10 ** (rng.uniform(-4, 4) / 20)
        a, b = max(0, pos), min(n, pos + len(u))
        if b > a:
            out[a:b] += u[a - pos:b - pos]
        pos += len(u) + int(rng.uniform(*gap) * SR)
    return out


def babble(rng, talkers, n, exclude_language=None):
    """3 to 8 different talkers at once, none speaking `exclude_language`;
    short items (letters, syllables) come with short gaps, as in a stream of
    talk. Heard from across a room, with less top end."""
    pool = [t for t in talkers if t.language != exclude_language]
    count = min(len(pool), int(rng.integers(3, 9)))
    x = np.zeros(n, np.float32)
    for k in rng.choice(len(pool), count, replace=False):
        t = pool[k]
        short = t.name.startswith("letters-")
        s = talker_stream(rng, t, n, gap=(0.02, 0.25) if short else (0.05, 0.6))
        x += s * 10 ** (rng.uniform(-8, 0) / 20) / rms(s)
    b, a = signal.butter(2, rng.uniform(3000, 9000), fs=SR, btype="low")
    return signal.lfilter(b, a, x).astype(np.float32)


# --------------------------------------------------------------------------
# Music

class Tracks:
    """Music files decoded on first use; an excerpt of n samples from one."""

    def __init__(self, files, mix_with=None):
        self.files, self.mix_with = files, mix_with
        self._cache = {}

    def load(self, i):
        if i not in self._cache:
            x = decode(self.files[i])
            if self.mix_with:  # the game's songs come as a guitar part and the rest
                other = decode(self.mix_with(self.files[i]))
                m = min(len(x), len(other))
                x = x[:m] + other[:m]
            self._cache[i] = trim(x, -60, 0.0)
        return self._cache[i]

    def excerpt(self, rng, n):
        x = self.load(int(rng.integers(len(self.files))))
        if len(x) <= n:
            x = np.tile(x, n // max(1, len(x)) + 1)
        start = int(rng.integers(len(x) - n + 1))
        return x[start:start + n].copy()


def instrumental_tracks():
    return Tracks(sorted(sum((_files(p) for p in INSTRUMENTAL), [])))


def song_tracks():
    guitars = _files(os.path.join(SONGS, "*", "*", "guitar.ogg"))
    return Tracks(guitars, mix_with=lambda g: os.path.join(os.path.dirname(g), "song.ogg"))


def sung_line(rng, talkers, n):
    """A vocal line: one talker's recorded syllables set to the notes of a
    scale (pitch moved by resampling), one per beat, some held by repeating
    their middle, with vibrato-free legato gaps."""
    t = talkers[int(rng.integers(len(talkers)))]
    key = rng.uniform(-4, 4)
    scale = np.array([0, 2, 4, 5, 7, 9, 11, 12])
    beat = rng.uniform(0.25, 0.6)
    out = np.zeros(n, np.float32)
    pos = int(rng.uniform(0, 0.5) * SR)
    while pos < n:
        if rng.random() < 0.15:  # a breath
            pos += int(beat * rng.integers(1, 4) * SR)
            continue
        semis = key + scale[int(rng.integers(len(scale)))] - 4
        factor = 2 ** (semis / 12)
        u = t.utterance(rng)
        if len(u) < 480:
            continue
        u = signal.resample_poly(u, 100, max(1, int(round(100 * factor)))).astype(np.float32)
        length = int(beat * rng.choice([1, 1, 2, 3]) * SR)
        if len(u) < length:  # hold the vowel: loop the middle with crossfades
            mid = u[len(u) // 4: 3 * len(u) // 4]
            reps = [u[: len(u) // 4]]
            while sum(len(r) for r in reps) < length:
                reps.append(mid)
            u = np.concatenate(reps)[:length]
            u *= np.minimum(1, np.linspace(4, 0, len(u)))  # a soft release
        a, b = pos, min(n, pos + len(u))
        out[a:b] += u[: b - a]
        pos += max(length, len(u) // 2)
    return out


# --------------------------------------------------------------------------
# Machines

def transport_sounds(indices=TRANSPORT_MACHINES):
    """The listed sounds of the transport game's sound set (its .cat file:
    a table of offsets and sizes, then for each a name and a WAV file)."""
    import struct
    if not os.path.exists(TRANSPORT_SFX):
        return []
    d = open(TRANSPORT_SFX, "rb").read()
    count = (struct.unpack("<I", d[:4])[0] & 0x7FFFFFFF) // 8
    out = []
    for i in indices:
        if i >= count:
            continue
        off, size = struct.unpack("<II", d[i * 8:i * 8 + 8])
        off &= 0x7FFFFFFF
        name_len = d[off]
        wav = d[off + 1 + name_len: off + size]
        x = trim(decode(wav), -50, 0.0)
        if len(x) > SR:
            out.append(x)
    return out


def rally_engine():
    if not os.path.exists(RALLY):
        return None
    with zipfile.ZipFile(RALLY) as z:
        return decode(z.read("sounds/engine.wav"))


def smooth_random(rng, n, per_second):
    """A slowly wandering curve around 0 with unit spread."""
    knots = max(4, int(n / SR * per_second) + 4)
    c = signal.resample(rng.standard_normal(knots), n)
    return (c / (np.std(c) + 1e-9)).astype(np.float32)


def vary_speed(rng, loop, n):
    """An engine loop driven through slow changes of speed (0.6 to 1.8 times)."""
    rate = np.exp(np.log(1.15) + 0.3 * smooth_random(rng, n, 0.3))
    pos = np.cumsum(rate) + rng.uniform(0, len(loop))
    return np.interp(pos % len(loop), np.arange(len(loop)), loop).astype(np.float32)


def gen_machine(rng, n):
    """An air conditioner, a fan or an engine: broadband airflow or rumble,
    tonal parts (compressor hum, blade tones, firing harmonics, a motor or
    power-supply whine) and slow modulation of level and pitch.
    rng: a numpy Generator."""
    t = np.arange(n) / SR
    kind = rng.choice(["ac", "fan", "engine"])
    # broadband part
    spec = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    spec *= (f / 1000.0) ** (-rng.uniform(2, 8) / (20 * math.log10(2)))
    x = np.fft.irfft(spec, n)
    b, a = signal.butter(2, rng.uniform(400, 7000), fs=SR, btype="low")
    x = signal.lfilter(b, a, x)
    x /= rms(x)
    drift = smooth_random(rng, n, rng.uniform(0.1, 0.6))
    tones = np.zeros(n)
    if kind == "engine":
        rpm = rng.uniform(700, 2500) * np.exp(rng.uniform(0.1, 0.5) * drift)
        fire = rpm / 60 * rng.choice([2, 3, 4]) / 2
        phase = 2 * np.pi * np.cumsum(fire) / SR
        for h in range(1, int(rng.integers(4, 16))):
            tones += rng.uniform(0.2, 1.0) / h ** rng.uniform(0.5, 1.2) * np.sin(h * phase + rng.uniform(0, 6))
        x *= 1 + rng.uniform(0.2, 0.7) * np.sin(phase)  # the rumble pulses with the firing
        tones *= rng.uniform(0.5, 2.0)
    else:
        if kind == "ac":  # compressor hum at the mains frequency and its harmonics
            f0 = rng.choice([50.0, 60.0])
            for h in range(1, int(rng.integers(3, 10))):
                tones += rng.uniform(0.1, 1.0) / h * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6))
        blade = rng.uniform(25, 200) * (1 + rng.uniform(0.005, 0.05) * drift)
        phase = 2 * np.pi * np.cumsum(blade) / SR
        for h in range(1, int(rng.integers(2, 8))):
            tones += rng.uniform(0.05, 0.6) / h * np.sin(h * phase + rng.uniform(0, 6))
        tones *= rng.uniform(0.2, 1.0)
    # the whine of a motor or power supply, its pitch wandering a little
    if rng.random() < 0.8:
        fw = rng.uniform(1000, 9000) * (1 + rng.uniform(0.002, 0.03) * smooth_random(rng, n, 0.3))
        whine = np.sin(2 * np.pi * np.cumsum(fw) / SR)
        if rng.random() < 0.5:
            whine += 0.4 * np.sin(2 * 2 * np.pi * np.cumsum(fw) / SR)
        tones += whine * 10 ** (rng.uniform(-25, -5) / 20)
    y = x + tones
    # slow modulation of the level: a swell, a beat between two units
    level = 1 + rng.uniform(0.05, 0.3) * smooth_random(rng, n, rng.uniform(0.05, 0.5))
    if rng.random() < 0.5:
        level *= 1 + rng.uniform(0.05, 0.3) * np.sin(2 * np.pi * rng.uniform(0.1, 2) * t)
    return (y * np.maximum(level, 0.1)).astype(np.float32)


def loop_to(rng, x, n):
    """n samples of x looped from a random start, with a 20 ms crossfade at each seam."""
    fade = 960
    out = np.zeros(n, np.float32)
    pos = 0
    first = True
    while pos < n:
        start = int(rng.integers(len(x) // 2)) if first else 0
        seg = x[start:].copy()
        if not first:
            seg[:fade] *= np.linspace(0, 1, fade)
            pos = max(0, pos - fade)
        seg[-fade:] *= np.linspace(1, 0, fade)
        m = min(n - pos, len(seg))
        out[pos:pos + m] += seg[:m]
        pos += m
        first = False
    return out


# --------------------------------------------------------------------------
# The sets

class Sources:
    """Everything the wide sets draw from, loaded on first use."""

    def __init__(self):
        self.targets = target_talkers()
        self.babble = babble_talkers()
        self.instrumental = instrumental_tracks()
        self.songs = song_tracks()
        self.singers = [t for t in self.babble if t.name.startswith("letters-")]
        self._machines = None

    def machines(self):
        if self._machines is None:
            self._machines = transport_sounds()
            engine = rally_engine()
            self._engine = engine
        return self._machines

    def noise(self, rng, cat, n, exclude_language=None):
        if cat == "babble":
            return babble(rng, self.babble, n, exclude_language)
        if cat == "music":
            return self.instrumental.excerpt(rng, n)
        if cat == "song":
            if rng.random() < 0.5 and self.songs.files:
                return self.songs.excerpt(rng, n)
            music = self.instrumental.excerpt(rng, n)
            voice = sung_line(rng, self.singers, n)
            return music + voice * rms(music) / rms(voice) * 10 ** (rng.uniform(-3, 3) / 20)
        if cat == "machine":
            r = rng.random()
            recordings = self.machines()
            if r < 0.35 and recordings:
                return loop_to(rng, recordings[int(rng.integers(len(recordings)))], n)
            if r < 0.5 and self._engine is not None:
                return vary_speed(rng, self._engine, n)
            return gen_machine(rng, n)
        raise ValueError(cat)


WIDE_SETS = {
    "wide": dict(kind="mix", group="recorded", per_category=12, seconds=8.0, seed=3031),
    "wide-synthetic": dict(kind="mix", group="synthetic", per_category=10, seconds=6.0, seed=3032),
    "wide-noise": dict(kind="noise", per_category=4, seconds=8.0, levels=[-55, -45, -35, -25], seed=3033),
    "wide-clean": dict(kind="clean", per_talker=2, seconds=8.0, seed=3034),
}
SNRS = {"babble": [0, 5, 10, 15]}
DEFAULT_SNRS = [-5, 0, 5, 10, 15]


def target_speech(rng, talkers, n):
    """n samples of one talker, drawn by language first so that the three
    English co-drivers weigh as much as one talker of another language."""
    languages = sorted({t.language for t in talkers})
    lang = languages[int(rng.integers(len(languages)))]
    group = [t for t in talkers if t.language == lang]
    t = group[int(rng.integers(len(group)))]
    return talker_stream(rng, t, n), t


def make_wide_set(name, corpus_root, write):
    """Makes the clips of wide set `name`, handing each to
    write(category, index, clean, noisy, **extra)."""
    import data
    spec = WIDE_SETS[name]
    rng = np.random.default_rng(spec["seed"])
    src = Sources()
    n = int(spec["seconds"] * SR)
    synthetic = None
    if spec.get("group") == "synthetic":
        synthetic = data.Corpus(corpus_root, "test", data.SYNTHETIC_SOURCES)
    if spec["kind"] == "clean":  # each target talker alone, under their own name
        for t in src.targets:
            for i in range(spec["per_talker"]):
                clean = talker_stream(rng, t, n)
                clean = (clean * 10 ** (rng.uniform(-45, -15) / 20) / rms(clean)).astype(np.float32)
                write(t.name, i, clean, clean.copy())
        return
    for cat in WIDE_CATEGORIES:
        for i in range(spec["per_category"]):
            if spec["kind"] == "noise":
                noise = src.noise(rng, cat, n)
                level = spec["levels"][i % len(spec["levels"])]
                noise *= 10 ** (level / 20) / rms(noise)
                write(cat, i, np.zeros_like(noise), noise, level=level)
                continue
            if synthetic is not None:
                clean = synthetic.speech_track(rng, n, "synthetic")
                talker, lang = "synthetic", "en"
            else:
                clean, t = target_speech(rng, src.targets, n)
                talker, lang = t.name, t.language
            snrs = SNRS.get(cat, DEFAULT_SNRS)
            snr = snrs[i % len(snrs)]
            speech_db = rng.uniform(-45, -15)
            clean = clean * 10 ** (speech_db / 20) / rms(clean)
            noise = src.noise(rng, cat, n, exclude_language=lang)
            noise = noise * 10 ** ((speech_db - snr) / 20) / rms(noise)
            peak = np.max(np.abs(clean + noise))
            if peak > 0.95:
                clean, noise = clean * 0.95 / peak, noise * 0.95 / peak
            write(cat, i, clean.astype(np.float32), (clean + noise).astype(np.float32), snr=snr, talker=talker)
