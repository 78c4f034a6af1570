#!/usr/bin/python3
"""Builds the training and held-out corpus under model/training/work/corpus.

Speech comes from the speech synthesisers and recorded prompts installed by
tools/install-deps (group "training"); noise is generated here or taken from
the installed music and sample packs. Everything is written as 48 kHz mono
16-bit WAV. The held-out split uses voices, sentences and noise files that the
training split never sees, so the evaluation measures generalisation.

Usage: gen_corpus.py [--out DIR] [--jobs N] [--scale F] [--seed S]
"""
import argparse
import glob
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib
from multiprocessing import Pool

import numpy as np
from scipy import signal
from scipy.io import wavfile

SR = 48000
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wide_sets  # noqa: E402

NOISE_CATEGORIES = ["stationary", "modulated", "hum", "transient", "babble", "fan", "music"]

# --------------------------------------------------------------------------
# Sentences: a small grammar with a large vocabulary gives many distinct
# sentences. The held-out split draws from a disjoint part of every word list
# so that no held-out sentence can occur in training.

SUBJECTS = """the old man|my sister|a tired driver|the new teacher|our neighbour|the little girl|a young doctor|the
 farmer|his brother|the pilot|every student|the manager|a quiet woman|the baker|the children|my uncle|the nurse|
 the captain|a tall stranger|her grandmother|the engineer|the musician|the police officer|a small dog|the cat|
 the committee|the mayor|our team|the driver of the bus|the boy next door|the lawyer|my best friend|the painter|
 the scientist|a famous singer|the waiter|the postman|the cook|the students|the workers|the tourists|the family|
 the king|the old woman|a clever fox|the programmer|the gardener|the shopkeeper|the soldier|the twins|the judge|
 the reporter|my cousin|the patient|the villagers|the coach|the librarian|a lonely sailor|the director""".replace("\n", "").split("|")
VERBS = """opened|closed|painted|carried|found|lost|bought|sold|cleaned|fixed|watched|visited|answered|followed|
 remembered|forgot|counted|collected|borrowed|returned|ordered|delivered|measured|explained|described|moved|
 pushed|pulled|washed|checked|signed|printed|covered|wrapped|dropped|lifted|painted over|looked at|asked about|
 talked about|dreamed of|waited for|searched for|listened to|worked on|argued about|laughed at|cared for|
 read|wrote|built|broke|drew|drove|caught|threw|held|kept|left|brought|sent|showed|took|gave|made|saw|heard|
 chose|hid|stole|sang|rang|fed|met|paid|sold off|swept|tore|wore|wound|bent|lent|spent|shook|woke""".replace("\n", "").split("|")
OBJECTS = """the red door|a heavy box|the kitchen window|an old letter|the garden gate|the blue car|a small boat|
 the morning paper|the broken chair|a bottle of water|the wooden table|a bag of apples|the front door|the
 computer|a yellow umbrella|the silver key|a loaf of bread|the long report|the music box|a pair of shoes|the
 green bicycle|the school bus|a cup of coffee|the radio|the television|the piano|a basket of eggs|the map|
 the ticket|the old photograph|the birthday cake|a jar of honey|the garden hose|the travel bag|the phone|
 the clock on the wall|a box of matches|the last train|a glass of milk|the heavy coat|the blanket|the lamp|
 the bookshelf|the mirror|a packet of seeds|the ladder|the fence|the bridge|the lantern|the envelope|the parcel|
 the invoice|the recipe|the painting|the trumpet|the guitar|the violin|the candle|the toaster|the kettle""".replace("\n", "").split("|")
PLACES = """in the park|at the station|near the river|behind the house|in the kitchen|on the roof|at the market|
 in the office|under the bridge|by the window|at the airport|in the library|on the beach|in the garden|at school|
 in the hospital|on the farm|in the city|at the harbour|in the forest|on the train|at the bakery|in the garage|
 upstairs|downstairs|across the street|in the village|at the museum|in the hotel lobby|on the mountain|
 at the corner shop|in the basement|on the balcony|in the meeting room|at the bus stop|by the lake""".replace("\n", "").split("|")
TIMES = """yesterday|this morning|last night|on Monday|on Tuesday|every Friday|at noon|before dinner|after lunch|
 last week|in the spring|at midnight|early today|late in the evening|two days ago|on Sunday afternoon|
 at half past seven|in December|during the storm|after the meeting|just now|once a year|every morning|
 on Thursday evening|around six o'clock|in the summer|before sunrise|at the weekend""".replace("\n", "").split("|")
ADVERBS = """quickly|slowly|carefully|quietly|happily|suddenly|finally|nervously|loudly|gently|badly|eagerly|
 patiently|secretly|proudly|calmly|angrily|politely|bravely|easily|rarely|often|never|always""".replace("\n", "").split("|")
QUESTIONS = """did you see|have you heard about|why did they move|where did she put|who opened|when will we get|
 can you bring me|could you check|would you like|do you remember|is there still|how much did you pay for|
 what happened to|should we call about|will they fix""".replace("\n", "").split("|")
EXTRAS = """but nobody noticed|and then it started to rain|because the shop was closed|although it was late|
 so we went home early|while the music was playing|and everybody cheered|before anyone could stop them|
 after a long discussion|and it was wonderful|but the door was locked|so the meeting was cancelled|
 and the lights went out|as the sun went down|and nobody knows why|which surprised everyone""".replace("\n", "").split("|")
NUMBER_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]


def split_list(words, part):
    """Every fifth entry goes to the held-out split."""
    words = [w.strip() for w in words if w.strip()]
    held = words[2::5]
    return held if part == "test" else [w for w in words if w not in held]


def make_sentence(rng, part):
    L = {name: split_list(lst, part) for name, lst in
         dict(S=SUBJECTS, V=VERBS, O=OBJECTS, P=PLACES, T=TIMES, A=ADVERBS, Q=QUESTIONS, E=EXTRAS).items()}
    kind = rng.random()
    c = rng.choice
    if kind < 0.45:
        s = f"{c(L['S'])} {c(L['A'])} {c(L['V'])} {c(L['O'])} {c(L['P'])} {c(L['T'])}"
        if rng.random() < 0.4:
            s += f", {c(L['E'])}"
        s += "."
    elif kind < 0.65:
        s = f"{c(L['Q'])} {c(L['O'])} {c(L['P'])}?"
    elif kind < 0.8:
        s = f"{c(L['T'])}, {c(L['S'])} {c(L['V'])} {c(L['O'])} and {c(L['S'])} {c(L['V'])} {c(L['O'])}."
    elif kind < 0.9:
        n = rng.randint(4, 10)
        digits = " ".join(c(NUMBER_WORDS) for _ in range(n))
        s = f"please call {digits}, {c(['thank you', 'and ask for the manager', 'before five', 'any time'])}."
    else:
        s = f"{c(L['S'])} said that {c(L['S'])} {c(L['V'])} {c(L['O'])} {c(L['A'])}."
    return s[0].upper() + s[1:]


# --------------------------------------------------------------------------
# Voices. The held-out split uses accents, variants and synthetic voices that
# training never uses.

ESPEAK_LANGS_TRAIN = ["en-us", "en-gb", "en-029", "en-gb-x-gbclan", "en-gb-x-rp", "en-us-nyc",
                      "de", "fr-fr", "es", "nl", "pt-br", "pl", "sv"]
ESPEAK_LANGS_TEST = ["en-gb-scotland", "en-gb-x-gbcwmd", "it"]
FLITE_TRAIN = ["slt", "awb", "kal16", "kal"]
FLITE_TEST = ["rms"]


ESPEAK_DATA = "/usr/lib/x86_64-linux-gnu/espeak-ng-data"


def espeak_variants():
    vdir = os.path.join(ESPEAK_DATA, "voices", "!v")
    names = sorted(os.listdir(vdir)) if os.path.isdir(vdir) else []
    names = [n for n in names if " " not in n]
    held = names[3::6]
    return [n for n in names if n not in held], held


def has_echo(variant_text):
    """True when a voice variant's "echo DELAY_MS AMPLITUDE" line adds an echo."""
    for line in variant_text.splitlines():
        words = line.split()
        if len(words) >= 3 and words[0] == "echo":
            return float(words[1]) > 0 and float(words[2]) > 0
    return False


def espeak_data_without_echoes(out):
    """Writes under `out` a copy of espeak-ng's data in which the voice
    variants that add an echo have it taken out, and returns its path.

    The echo feeds back: it repeats every DELAY_MS, each time at up to about
    a third of the level before, so even a 40 ms one rings on well past the
    50 ms of early reflections that the training target keeps of a room.
    That is reverberation: left in the clean speech, it would ask the network
    to keep what it learns to remove from rooms, and in the held-out voices
    it would score the removal as damage to clean speech.
    """
    dst = os.path.join(out, "espeak-ng-data")
    if not os.path.isdir(dst):
        tmp = dst + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.copytree(ESPEAK_DATA, tmp, symlinks=True)
        vdir = os.path.join(tmp, "voices", "!v")
        for name in sorted(os.listdir(vdir)):
            path = os.path.join(vdir, name)
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                text = f.read()
            if has_echo(text):
                text = "\n".join("echo 0 0" if line.split()[:1] == ["echo"] else line
                                 for line in text.splitlines()) + "\n"
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(text)
        os.rename(tmp, dst)
    return dst


def read_any(path):
    """Reads any audio file via sox as 48 kHz mono float32."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        subprocess.run(["sox", "-q", path, "-r", str(SR), "-c", "1", "-b", "16", "-e", "signed-integer", tmp.name],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sr, x = wavfile.read(tmp.name)
    return x.astype(np.float32) / 32768.0


def to48k(x, sr):
    if sr == SR:
        return x.astype(np.float32)
    g = math.gcd(SR, sr)
    return signal.resample_poly(x.astype(np.float64), SR // g, sr // g).astype(np.float32)


def trim(x, thresh_db=-50.0, keep=0.15):
    """Cuts leading and trailing silence down to `keep` seconds."""
    if len(x) == 0:
        return x
    peak = np.max(np.abs(x)) + 1e-9
    env = np.convolve(np.abs(x), np.ones(480) / 480, mode="same")
    idx = np.nonzero(env > peak * 10 ** (thresh_db / 20))[0]
    if len(idx) == 0:
        return x[:0]
    k = int(keep * SR)
    return x[max(0, idx[0] - k): idx[-1] + k]


def write_wav(path, x):
    x = np.clip(x, -1.0, 32767 / 32768)
    wavfile.write(path, SR, (x * 32768).astype(np.int16))


def normalise(x, dbfs=-20.0):
    rms = np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-12
    y = x * (10 ** (dbfs / 20) / rms)
    peak = np.max(np.abs(y))
    if peak > 0.99:
        y *= 0.99 / peak
    return y.astype(np.float32)


def save_utterance(path, x, sr):
    """Writes an utterance at 48 kHz with its silence trimmed and its level
    normalised; None (nothing written) when less than half a second is left."""
    x = trim(to48k(x, sr))
    if len(x) < SR // 2:
        return None
    write_wav(path, normalise(x))
    return path


def utterance_text(rng, part, sentence):
    """One sentence, or two a third of the time."""
    text = sentence(rng, part)
    if rng.random() < 0.35:
        text += " " + sentence(rng, part)
    return text


def speech_job(job):
    kind, part, idx, seed, outdir = job
    rng = random.Random(seed)
    path = os.path.join(outdir, "speech", part, f"{kind}_{idx:05d}.wav")
    if os.path.exists(path):
        return path
    text = utterance_text(rng, part, make_sentence)
    with tempfile.TemporaryDirectory() as td:
        tmp = os.path.join(td, "s.wav")
        if kind == "espeak":
            train_v, test_v = espeak_variants()
            langs = ESPEAK_LANGS_TEST if part == "test" else ESPEAK_LANGS_TRAIN
            variants = test_v if part == "test" else train_v
            voice = rng.choice(langs)
            if variants and rng.random() < 0.85:
                voice += "+" + rng.choice(variants)
            cmd = ["espeak-ng", f"--path={espeak_data_without_echoes(outdir)}",
                   "-v", voice, "-p", str(rng.randint(15, 85)), "-s", str(rng.randint(110, 230)),
                   "-a", "150", "-g", str(rng.randint(0, 6)), "-w", tmp, text]
        else:
            voice = rng.choice(FLITE_TEST if part == "test" else FLITE_TRAIN)
            cmd = ["flite", "-voice", voice, "--setf", f"duration_stretch={rng.uniform(0.75, 1.35):.2f}",
                   "--setf", f"int_f0_target_mean={rng.uniform(80, 220):.0f}", "-t", text, "-o", tmp]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sr, x = wavfile.read(tmp)
    return save_utterance(path, x.astype(np.float32) / 32768.0, sr)


def prompt_job(job):
    src, part, outdir = job
    path = os.path.join(outdir, "speech", part, "prompt_" + os.path.splitext(os.path.basename(src))[0] + ".wav")
    if os.path.exists(path):
        return path
    sr, x = wavfile.read(src)
    if x.ndim > 1:
        x = x[:, 0]
    return save_utterance(path, x.astype(np.float32) / 32768.0, sr)


# --------------------------------------------------------------------------
# Festival's HTS voices: a US English voice reading the English sentences and
# a Catalan voice reading sentences from a small Catalan grammar (held-out
# words split as for English).

CA_SUBJECTS = """el meu germà|la mestra|un vell pescador|la nena petita|el metge|la veïna|el conductor|els nens|
 la meva àvia|el forner|una dona tranquil·la|el capità|el gat|el pagès|la cantant|el jutge|els turistes|
 la infermera|el cuiner|el carter""".replace("\n", "").split("|")
CA_VERBS = """va obrir|va tancar|va pintar|va comprar|va vendre|va trobar|va perdre|va netejar|va portar|va mirar|
 va escriure|va llegir|va arreglar|va buscar|va agafar|va deixar|va rentar|va moure|va comptar|va explicar""".replace("\n", "").split("|")
CA_OBJECTS = """la porta vermella|una caixa pesada|la finestra de la cuina|una carta antiga|el cotxe blau|una barca petita|
 el diari del matí|la cadira trencada|una ampolla d'aigua|la taula de fusta|una bossa de pomes|el paraigua groc|
 la clau de plata|una tassa de cafè|la ràdio|el piano|el mapa|el bitllet|la fotografia|el pastís""".replace("\n", "").split("|")
CA_PLACES = """al parc|a l'estació|a prop del riu|darrere la casa|a la cuina|al mercat|a l'oficina|sota el pont|
 a la biblioteca|a la platja|al jardí|a l'escola|a l'hospital|al poble|al port|al bosc|al tren|al museu|
 a la muntanya|a la parada de l'autobús""".replace("\n", "").split("|")
CA_TIMES = """ahir|aquest matí|ahir a la nit|dilluns|cada divendres|al migdia|abans de sopar|després de dinar|
 la setmana passada|a la primavera|a mitjanit|fa dos dies|diumenge a la tarda|a l'estiu|durant la tempesta""".replace("\n", "").split("|")


def make_catalan_sentence(rng, part):
    L = {name: split_list(lst, part) for name, lst in
         dict(S=CA_SUBJECTS, V=CA_VERBS, O=CA_OBJECTS, P=CA_PLACES, T=CA_TIMES).items()}
    c = rng.choice
    kind = rng.random()
    if kind < 0.5:
        s = f"{c(L['T'])}, {c(L['S'])} {c(L['V'])} {c(L['O'])} {c(L['P'])}."
    elif kind < 0.8:
        s = f"{c(L['S'])} {c(L['V'])} {c(L['O'])} i {c(L['S'])} {c(L['V'])} {c(L['O'])}."
    else:
        s = f"Has vist {c(L['O'])} {c(L['P'])}?"
    return s[0].upper() + s[1:]


HTS_VOICES = {"slt": ("voice_cmu_us_slt_arctic_hts", make_sentence),
              "ona": ("voice_upc_ca_ona_hts", make_catalan_sentence)}


def hts_job(job):
    voice, part, idx, seed, outdir = job
    rng = random.Random(seed)
    path = os.path.join(outdir, "speech", part, f"hts{voice}_{idx:05d}.wav")
    if os.path.exists(path):
        return path
    proc, sentence = HTS_VOICES[voice]
    text = utterance_text(rng, part, sentence)
    with tempfile.TemporaryDirectory() as td:
        txt, tmp = os.path.join(td, "s.txt"), os.path.join(td, "s.wav")
        with open(txt, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", f"({proc})", txt, "-o", tmp], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sr, x = wavfile.read(tmp)
    return save_utterance(path, x.astype(np.float32) / 32768.0, sr)


# --------------------------------------------------------------------------
# Recorded human speech: the wideband (G.722) prompt recordings in English and
# Spanish and the recordings of the speech recogniser's test data. Part of each
# speaker's prompts is held out: for the English prompts exactly those that the
# telephone-band (8 kHz) copies always held out, so that no held-out prompt was
# ever heard in training in either band; for the others a fixed share by name.

ASTERISK = "/usr/share/asterisk/sounds"
SPHINX = "/usr/share/pocketsphinx/test/data"


def telephone_prompts():
    return sorted(glob.glob(os.path.join(ASTERISK, "en*", "**", "*.wav"), recursive=True))


def telephone_held_out():
    """Prompt names (relative paths without extension) that the 8 kHz set holds out."""
    root = os.path.join(ASTERISK, "en_US_f_Allison")
    return {os.path.splitext(os.path.relpath(p, root))[0]
            for i, p in enumerate(telephone_prompts()) if i % 10 == 7}


def held_out_by_name(name, share=12):
    return zlib.crc32(name.encode()) % share == 3


def human_sources():
    """(source path, part, output name, decoder) of every human recording."""
    out = []
    held_en = telephone_held_out()
    for lang in ("en_US_f_Allison", "es_MX_f_Allison"):
        root = os.path.join(ASTERISK, lang)
        for p in sorted(glob.glob(os.path.join(root, "**", "*.g722"), recursive=True)):
            rel = os.path.splitext(os.path.relpath(p, root))[0]
            if rel.startswith("silence"):
                continue
            held = rel in held_en or (lang.startswith("es") and held_out_by_name(rel))
            tag = "wben" if lang.startswith("en") else "wbes"
            out.append((p, "test" if held else "train", f"{tag}_{rel.replace('/', '-')}", "g722"))
    # The recogniser's test recordings: a handful of speakers, a few files
    # each; every third file of each folder is held out.
    groups = {}
    for p in sorted(glob.glob(os.path.join(SPHINX, "**", "*.wav"), recursive=True) +
                    glob.glob(os.path.join(SPHINX, "**", "*.raw"), recursive=True)):
        groups.setdefault(os.path.dirname(p), []).append(p)
    for d, files in sorted(groups.items()):
        for i, p in enumerate(files):
            rel = os.path.splitext(os.path.relpath(p, SPHINX))[0].replace("/", "-")
            out.append((p, "test" if i % 3 == 1 else "train", f"rec_{rel}", "raw" if p.endswith(".raw") else "wav"))
    return out


def decode_16k(src, how):
    """Samples of a 16 kHz recording as float32 at its own rate."""
    if how == "raw":  # headerless 16-bit little-endian mono at 16 kHz
        return np.fromfile(src, "<i2").astype(np.float32) / 32768.0, 16000
    if how == "g722":
        with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
            subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "g722",
                            "-i", src, "-ac", "1", "-c:a", "pcm_s16le", tmp.name], check=True)
            sr, x = wavfile.read(tmp.name)
    else:
        sr, x = wavfile.read(src)
    if x.ndim > 1:
        x = x[:, 0]
    return x.astype(np.float32) / 32768.0, sr


def human_job(job):
    src, part, name, how, outdir = job
    path = os.path.join(outdir, "speech", part, name + ".wav")
    if os.path.exists(path):
        return path
    return save_utterance(path, *decode_16k(src, how))


# --------------------------------------------------------------------------
# Noise generators. Each returns `n` samples of float32 noise at 48 kHz.

def coloured(rng, n, slope_db_per_oct):
    """Gaussian noise whose power falls by `slope_db_per_oct` per octave."""
    spec = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    spec *= (f / 1000.0) ** (-slope_db_per_oct / (20 * math.log10(2)))
    x = np.fft.irfft(spec, n)
    return x.astype(np.float32)


def random_filter(rng, x, count=3):
    """Adds a few random resonances or notches."""
    for _ in range(count):
        f0 = math.exp(rng.uniform(math.log(80), math.log(16000)))
        q = rng.uniform(0.5, 8)
        gain_db = rng.uniform(-12, 15)
        b, a = peaking(f0, q, gain_db)
        x = signal.lfilter(b, a, x)
    return x.astype(np.float32)


def peaking(f0, q, gain_db):
    A = 10 ** (gain_db / 40)
    w0 = 2 * math.pi * f0 / SR
    alpha = math.sin(w0) / (2 * q)
    b = np.array([1 + alpha * A, -2 * math.cos(w0), 1 - alpha * A])
    a = np.array([1 + alpha / A, -2 * math.cos(w0), 1 - alpha / A])
    return b / a[0], a / a[0]


def gen_stationary(rng, n):
    x = coloured(rng, n, rng.uniform(-3, 9))
    if rng.random() < 0.7:
        x = random_filter(rng, x, rng.randint(1, 4))
    return x


def gen_modulated(rng, n):
    x = gen_stationary(rng, n)
    t = np.arange(n) / SR
    kind = rng.random()
    if kind < 0.4:  # slow random swell, like passing traffic or wind
        ctrl = signal.resample(rng.standard_normal(max(4, int(n / SR * rng.uniform(0.5, 4)))), n)
        env = np.exp(ctrl * rng.uniform(0.3, 1.2))
    elif kind < 0.7:  # periodic modulation
        env = 1 + rng.uniform(0.3, 0.95) * np.sin(2 * math.pi * rng.uniform(0.2, 8) * t + rng.uniform(0, 6))
    else:  # bursts
        env = np.zeros(n)
        pos = 0
        while pos < n:
            length = int(rng.uniform(0.1, 1.5) * SR)
            if rng.random() < 0.6:
                env[pos:pos + length] = rng.uniform(0.3, 1.0)
            pos += length + int(rng.uniform(0.05, 1.0) * SR)
        env = signal.lfilter([0.002], [1, -0.998], env) + 0.02
    return (x * env).astype(np.float32)


def gen_hum(rng, n):
    t = np.arange(n) / SR
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.995, 1.005)
    x = np.zeros(n)
    nh = rng.randint(3, 40)
    tilt = rng.uniform(0.3, 1.5)
    for h in range(1, nh + 1):
        if h * f0 > 20000:
            break
        amp = h ** (-tilt) * rng.uniform(0.2, 1.0)
        if rng.random() < 0.3:  # odd-heavy buzz of a transformer or ground loop
            amp *= 1.0 if h % 2 else 0.2
        x += amp * np.sin(2 * math.pi * h * f0 * t + rng.uniform(0, 6.28))
    if rng.random() < 0.5:  # a hint of broadband hiss under it
        x += coloured(rng, n, 0) * rng.uniform(0.01, 0.1) * np.std(x) / 1.0
    if rng.random() < 0.3:  # whine of a power supply
        x += 0.1 * np.sin(2 * math.pi * rng.uniform(2000, 15000) * t)
    return x.astype(np.float32)


def gen_transient(rng, n):
    x = np.zeros(n)
    kind = rng.random()
    rate = rng.uniform(2, 14) if kind < 0.6 else rng.uniform(0.5, 4)
    pos = int(rng.uniform(0, 0.3) * SR)
    while pos < n:
        length = int(rng.uniform(0.003, 0.06) * SR)
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (length * rng.uniform(0.1, 0.4)))
        if kind < 0.6:  # keyboard-like: a click plus a short resonant knock
            f = rng.uniform(500, 6000)
            burst += 0.5 * np.sin(2 * math.pi * f * np.arange(length) / SR) * np.exp(-np.arange(length) / (length * 0.2))
            b, a = peaking(rng.uniform(1000, 8000), 2, rng.uniform(0, 12))
            burst = signal.lfilter(b, a, burst)
        elif kind < 0.8:  # sharp clicks and pops
            burst = burst[: max(8, length // 8)]
        else:  # knocks, thumps
            burst = signal.lfilter([0.05], [1, -0.95], burst)
        end = min(n, pos + len(burst))
        x[pos:end] += burst[: end - pos] * rng.uniform(0.2, 1.0)
        pos += int(rng.expovariate(rate) * SR) + length
    x += coloured(rng, n, 3) * 0.003 * (np.std(x) + 1e-6) / 0.05
    return x.astype(np.float32)


def gen_fan(rng, n):
    x = coloured(rng, n, rng.uniform(2, 8))
    b, a = signal.butter(2, rng.uniform(300, 6000), fs=SR, btype="low")
    x = signal.lfilter(b, a, x)
    x = random_filter(rng, x, rng.randint(2, 5))
    t = np.arange(n) / SR
    blade = rng.uniform(20, 180)
    for h in range(1, rng.randint(2, 8)):
        x += np.std(x) * rng.uniform(0.05, 0.5) / h * np.sin(2 * math.pi * blade * h * t + rng.uniform(0, 6))
    x *= 1 + 0.1 * np.sin(2 * math.pi * rng.uniform(0.1, 2) * t)
    return x.astype(np.float32)


def gen_drone(rng, n):
    t = np.arange(n) / SR
    x = np.zeros(n)
    base = rng.uniform(40, 400)
    for k in range(rng.randint(2, 6)):
        f = base * rng.choice([1, 1.5, 2, 2.5, 3, 4, 5, 6]) * rng.uniform(0.99, 1.01)
        x += rng.uniform(0.2, 1) * np.sin(2 * math.pi * f * t + 0.5 * np.sin(2 * math.pi * rng.uniform(0.1, 1) * t))
    return x.astype(np.float32)


GENERATORS = {"stationary": gen_stationary, "modulated": gen_modulated, "hum": gen_hum,
              "transient": gen_transient, "fan": gen_fan}


def noise_job(job):
    cat, part, idx, seed, outdir, seconds = job
    path = os.path.join(outdir, "noise", part, cat, f"{cat}_{idx:04d}.wav")
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)
    prng = random.Random(seed)

    class R:  # the generators use both random APIs
        standard_normal = staticmethod(rng.standard_normal)
        random = staticmethod(prng.random)
        uniform = staticmethod(prng.uniform)
        randint = staticmethod(prng.randint)
        choice = staticmethod(prng.choice)
        expovariate = staticmethod(prng.expovariate)

    n = int(seconds * SR)
    if cat == "music":
        x = gen_drone(R, n)
    else:
        x = GENERATORS[cat](R, n)
    write_wav(path, normalise(x, -20))
    return path


def music_job(job):
    src, part, outdir = job
    name = os.path.splitext(os.path.basename(src))[0]
    path = os.path.join(outdir, "noise", part, "music", f"file_{name}.wav")
    if os.path.exists(path):
        return path
    x = read_any(src)
    x = trim(x, -60, 0.05)
    if len(x) < SR // 4:
        return None
    if len(x) > 120 * SR:
        x = x[: 120 * SR]
    write_wav(path, normalise(x, -20))
    return path


def babble_job(job):
    part, idx, seed, outdir, seconds, pool = job
    path = os.path.join(outdir, "noise", part, "babble", f"babble_{idx:04d}.wav")
    if os.path.exists(path):
        return path
    rng = random.Random(seed)
    n = int(seconds * SR)
    x = np.zeros(n, np.float32)
    talkers = rng.randint(3, 8)
    for _ in range(talkers):
        pos = -rng.randint(0, SR)
        gain = 10 ** (rng.uniform(-8, 0) / 20)
        while pos < n:
            sr, s = wavfile.read(rng.choice(pool))
            s = s.astype(np.float32) / 32768.0
            a, b = max(0, pos), min(n, pos + len(s))
            if b > a:
                x[a:b] += gain * s[a - pos: b - pos]
            pos += len(s) + rng.randint(0, SR // 3)
    # babble heard from across a room has little top end
    bb, aa = signal.butter(2, rng.uniform(3000, 9000), fs=SR, btype="low")
    x = signal.lfilter(bb, aa, x)
    write_wav(path, normalise(x, -20))
    return path


# --------------------------------------------------------------------------
# Training material of the kinds the wide held-out sets measure, from sources
# that those sets never use (wide_sets.py): babble with recorded talkers (the
# alphabet tutor's training languages beside the training split's people),
# instrumental training music with a sung line, and generated machines.

class CorpusTalker(wide_sets.Talker):
    """A talker made of corpus files of one source (already 48 kHz WAV)."""

    def utterance(self, rng):
        i = int(rng.integers(len(self.files)))
        if i not in self._cache:
            sr, x = wavfile.read(self.files[i])
            self._cache[i] = x.astype(np.float32) / 32768.0 * 0.5
        return self._cache[i]


_TALKERS = {}  # per worker process: decoded recordings are reused by its next jobs


def letter_talkers_train():
    if "letters" not in _TALKERS:
        _TALKERS["letters"] = wide_sets.letter_talkers(wide_sets.LETTER_LANGUAGES_TRAIN)
    return _TALKERS["letters"]


def recorded_talkers(outdir):
    talkers = list(letter_talkers_train())
    for src, lang in (("wben", "en"), ("wbes", "es"), ("rec", "en"), ("prompt", "en")):
        files = sorted(glob.glob(os.path.join(outdir, "speech", "train", f"{src}_*.wav")))
        if files:
            talkers.append(CorpusTalker(src, lang, files))
    return talkers


def letters_job(job):
    """One letter or syllable of the alphabet tutor's training languages as
    recorded speech (source `letters`): more real voices than the prompts'."""
    src, lang, outdir = job
    name = os.path.splitext(os.path.basename(src))[0]
    kind = os.path.basename(os.path.dirname(src))
    path = os.path.join(outdir, "speech", "train", f"letters_{lang}-{kind}-{name}.wav")
    if os.path.exists(path):
        return path
    return save_utterance(path, wide_sets.decode(src), SR)


def wide_kind_job(job):
    kind, idx, seed, outdir, seconds = job
    cat = {"rbabble": "babble", "song": "music", "machine": "fan"}[kind]
    path = os.path.join(outdir, "noise", "train", cat, f"{kind}_{idx:04d}.wav")
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    if kind == "rbabble":
        x = wide_sets.babble(rng, recorded_talkers(outdir), n)
    elif kind == "song":
        music = sorted(glob.glob(os.path.join(outdir, "noise", "train", "music", "file_*.wav")))
        sr, m = wavfile.read(music[int(rng.integers(len(music)))])
        m = np.tile(m.astype(np.float32) / 32768.0, n // max(1, len(m)) + 1)[:n]
        singers = letter_talkers_train()
        voice = wide_sets.sung_line(rng, singers, n)
        x = m + voice * wide_sets.rms(m) / wide_sets.rms(voice) * 10 ** (rng.uniform(-3, 3) / 20)
    else:
        x = wide_sets.gen_machine(rng, n)
    write_wav(path, normalise(x, -20))
    return path


# --------------------------------------------------------------------------

def stable_seed(*parts):
    """A seed that does not change between runs (str hashes do)."""
    return zlib.crc32(repr(parts).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(HERE, "work", "corpus"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the number of generated items")
    ap.add_argument("--seed", type=int, default=1234)
    args = ap.parse_args()
    out = args.out
    for part in ("train", "test"):
        os.makedirs(os.path.join(out, "speech", part), exist_ok=True)
        for cat in NOISE_CATEGORIES:
            os.makedirs(os.path.join(out, "noise", part, cat), exist_ok=True)

    s = args.scale
    jobs = []
    for part, count in (("train", int(3000 * s)), ("test", int(150 * s))):
        for i in range(count):
            kind = "espeak" if i % 10 < 7 else "flite"
            jobs.append((kind, part, i, stable_seed(args.seed, part, i), out))
    prompt_jobs = [(p, "test" if i % 10 == 7 else "train", out) for i, p in enumerate(telephone_prompts())]
    hts = []
    for part, count in (("train", int(250 * s)), ("test", int(30 * s))):
        for i in range(count):
            voice = "slt" if i % 5 < 3 else "ona"
            hts.append((voice, part, i, stable_seed(args.seed, "hts", part, i), out))
    human = [(*h, out) for h in human_sources()]

    espeak_data_without_echoes(out)  # once, before the workers share it
    with Pool(args.jobs) as pool:
        done = [p for p in pool.imap_unordered(speech_job, jobs, chunksize=8) if p]
        done += [p for p in pool.imap_unordered(prompt_job, prompt_jobs, chunksize=8) if p]
        done += [p for p in pool.imap_unordered(human_job, human, chunksize=8) if p]
        done += [p for p in pool.imap_unordered(hts_job, hts, chunksize=4) if p]
        print(f"speech files: {len(done)}", flush=True)

        noise_jobs = []
        for part, count, secs in (("train", int(120 * s), 8.0), ("test", int(10 * s), 8.0)):
            for cat in ["stationary", "modulated", "hum", "transient", "fan", "music"]:
                n = count if cat != "music" else count // 3
                for i in range(n):
                    noise_jobs.append((cat, part, i, stable_seed(args.seed, cat, part, i), out, secs))
        music_files = sorted(glob.glob("/usr/share/asterisk/moh/*.wav")) + \
            sorted(glob.glob("/usr/share/sonic-pi/samples/*.flac"))
        music_jobs = [(p, "test" if i % 6 == 4 else "train", out) for i, p in enumerate(music_files)]
        nd = [p for p in pool.imap_unordered(noise_job, noise_jobs, chunksize=4) if p]
        nd += [p for p in pool.imap_unordered(music_job, music_jobs, chunksize=4) if p]
        print(f"noise files: {len(nd)}", flush=True)

        babble = []
        for part, count in (("train", int(80 * s)), ("test", int(10 * s))):
            pool_files = sorted(glob.glob(os.path.join(out, "speech", part, "*.wav")))
            for i in range(count):
                babble.append((part, i, stable_seed(args.seed, "babble", part, i), out, 8.0, pool_files))
        bd = [p for p in pool.imap_unordered(babble_job, babble, chunksize=2) if p]
        print(f"babble files: {len(bd)}", flush=True)

        letters = [(p, lang, out) for lang in wide_sets.LETTER_LANGUAGES_TRAIN
                   for p in sorted(glob.glob(os.path.join(wide_sets.LETTERS, lang, "*", "*.ogg")))]
        ld = [p for p in pool.imap_unordered(letters_job, letters, chunksize=8) if p]
        print(f"letters and syllables: {len(ld)}", flush=True)

        wide = [(kind, i, stable_seed(args.seed, kind, i), out, 8.0)
                for kind, count in (("rbabble", int(60 * s)), ("song", int(50 * s)), ("machine", int(80 * s)))
                for i in range(count)]
        wd = [p for p in pool.imap_unordered(wide_kind_job, wide, chunksize=2) if p]
        print(f"recorded babble, songs and machines: {len(wd)}", flush=True)

    summary = {}
    for part in ("train", "test"):
        sp = glob.glob(os.path.join(out, "speech", part, "*.wav"))
        summary[part] = {"speech_files": len(sp),
                         "speech_seconds": round(sum(os.path.getsize(p) - 44 for p in sp) / 2 / SR, 1)}
        for cat in NOISE_CATEGORIES:
            nf = glob.glob(os.path.join(out, "noise", part, cat, "*.wav"))
            summary[part][cat] = {"files": len(nf),
                                  "seconds": round(sum(os.path.getsize(p) - 44 for p in nf) / 2 / SR, 1)}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps(summary, indent=1))


if __name__ == "__main__":
    main()
