#!/usr/bin/env python3
"""MivoAudio's speech-model worker.

Reads one JSON request per line on standard input and answers one JSON object per line on
standard output; everything else it or its libraries print goes to standard error, which the
program shows as progress. Requests run one at a time in order on a job thread; live audio
("stream" and "stream_stop") has a lane of its own, so standard input is always read. The
worker ends when its input ends, once the requests it has read are answered.

Two backends serve the same protocol:
- the model backend runs the speech models (PyTorch; CUDA when present, else CPU), each
  loaded on first use;
- the test backend speaks with espeak-ng and converts with sox. It is used only when the lab
  folder holds the marker file "mivo-test-backend.json", whose JSON object may set knobs:
  "delays" (seconds to wait before answering, by operation), "crash_on" (an operation that
  makes the worker exit at once) and "pid_file" (where to write the worker's process id).
"""

import base64
import collections
import json
import math
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

OUTPUT_RATE = 24000
STREAM_INPUT_RATE = 16000
FAST = "chatterbox-turbo"
BEST = "qwen"
HUB_IDS = {FAST: "ResembleAI/chatterbox-turbo", BEST: "Qwen/Qwen3-TTS-12Hz-1.7B-Base"}
WINDOWS = {FAST: 15.0, BEST: 40.0}
WHISPER_MODEL = "base.en"
TEST_MARKER = "mivo-test-backend.json"

# Live profiles: (block seconds, look-ahead seconds). The program adds its send period
# (0.04 s) and output cushion (0.08 s), so block + look-ahead + 0.12 s is the delay the
# program shows: about 0.3, 0.4 and 0.6 s.
PROFILES = {"fastest": (0.12, 0.06), "balanced": (0.16, 0.12), "clearest": (0.24, 0.24)}


class WorkerError(Exception):
    """A failure with a message for the user."""


def log(message):
    print(message, file=sys.stderr, flush=True)


class Channel:
    """The protocol channel: one JSON object per line, written whole under a lock."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def send(self, message):
        data = (json.dumps(message, separators=(",", ":"), ensure_ascii=True) + "\n").encode()
        with self._lock:
            try:
                self._stream.write(data)
                self._stream.flush()
            except (BrokenPipeError, OSError):
                os._exit(0)

    def status(self, text):
        self.send({"status": text})


def open_channel():
    """Takes standard output for the protocol and points file descriptor 1 at standard
    error, so prints of libraries (also of native code) never reach the protocol."""
    protocol_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return Channel(os.fdopen(protocol_fd, "wb", buffering=0))


# ---- audio helpers

def decode(path, rate, seconds=None):
    """The file's audio as mono float32 at `rate`, decoded by ffmpeg: only its first
    `seconds` when given, so a long file costs no more than the part that is used."""
    if not isinstance(path, str) or not os.path.isfile(path):
        raise WorkerError("Couldn't find the audio file %s." % os.path.basename(str(path)))
    limit = [] if seconds is None else ["-t", "%.3f" % max(0.0, seconds)]
    try:
        result = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-i", path] + limit +
            ["-f", "f32le", "-ac", "1", "-ar", str(rate), "pipe:1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    except OSError as error:
        raise WorkerError("Couldn't run ffmpeg: %s" % error)
    if result.returncode != 0:
        detail = result.stderr.decode(errors="replace").strip().splitlines()
        raise WorkerError("Couldn't read %s: %s" % (os.path.basename(path),
                                                    detail[-1] if detail else "not audio"))
    return np.frombuffer(result.stdout, dtype="<f4").astype(np.float32)


def write_wav(path, samples, rate=OUTPUT_RATE):
    """Writes a 16-bit mono WAV file atomically: a temporary file in the same folder,
    renamed over the target only when complete."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    data = np.clip(np.nan_to_num(np.asarray(samples, dtype=np.float64)), -1.0, 1.0)
    pcm = np.round(data * 32767.0).astype("<i2").tobytes()
    fd, temporary = tempfile.mkstemp(prefix=".part-", suffix=".wav", dir=folder)
    try:
        with os.fdopen(fd, "wb") as raw, wave.open(raw, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(int(rate))
            out.writeframes(pcm)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return len(data) / float(rate)


def read_wav(path):
    with wave.open(path, "rb") as f:
        rate = f.getframerate()
        channels = f.getnchannels()
        width = f.getsampwidth()
        frames = f.readframes(f.getnframes())
    if width != 2:
        raise WorkerError("Unexpected WAV sample size.")
    data = np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0
    if channels > 1:
        data = data.reshape(-1, channels).mean(axis=1)
    return data, rate


def resample(samples, source_rate, target_rate):
    samples = np.asarray(samples, dtype=np.float32)
    if source_rate == target_rate or len(samples) == 0:
        return samples
    count = int(round(len(samples) * float(target_rate) / float(source_rate)))
    positions = np.arange(count) * (float(source_rate) / float(target_rate))
    return np.interp(positions, np.arange(len(samples)), samples).astype(np.float32)


def estimate_pitch(samples, rate):
    """Median fundamental frequency in Hz of the voiced frames, or None."""
    samples = np.asarray(samples, dtype=np.float64)
    frame = int(rate * 0.04)
    if frame <= 0 or len(samples) < frame:
        return None
    low_lag, high_lag = int(rate / 400.0), int(rate / 70.0)
    level = np.sqrt(np.mean(samples ** 2)) if len(samples) else 0.0
    found = []
    for start in range(0, len(samples) - frame, frame):
        x = samples[start:start + frame]
        x = x - x.mean()
        energy = np.sqrt(np.mean(x ** 2))
        if energy < max(1e-3, 0.3 * level):
            continue
        spectrum = np.fft.rfft(x, 2 * frame)
        corr = np.fft.irfft(spectrum * np.conj(spectrum))[:frame]
        if corr[0] <= 0 or high_lag >= frame:
            continue
        lag = low_lag + int(np.argmax(corr[low_lag:high_lag]))
        if corr[lag] / corr[0] > 0.3:
            found.append(rate / float(lag))
    return float(np.median(found)) if found else None


def may_be_cut_off(samples, rate):
    """Whether speech seems to stop abruptly: the last 80 ms are still loud."""
    samples = np.asarray(samples, dtype=np.float64)
    tail = int(rate * 0.08)
    if len(samples) < 4 * tail:
        return False
    overall = np.sqrt(np.mean(samples ** 2))
    end = np.sqrt(np.mean(samples[-tail:] ** 2))
    return overall > 0 and end > 0.5 * overall


def select_references(durations, max_seconds, model):
    """The samples a model listens to, in stored order, as (index, seconds used): taken until
    less than half a second of the window remains; the last one is cut to fit, except that
    the best model stops before a sample that does not fit once it has one."""
    chosen = []
    used = 0.0
    for index, duration in enumerate(durations):
        remaining = max_seconds - used
        if remaining < 0.5:
            break
        counted = duration
        if remaining < duration:
            if model == BEST and chosen:
                break
            counted = remaining
        chosen.append((index, counted))
        used += counted
    return chosen


class References:
    """Decoded reference audio of a request, cached by file and modification time. Only the
    part a model can listen to is decoded, and the cache holds at most `max_bytes` of audio,
    dropping the clips used least recently first."""

    MAX_BYTES = 128 * 1024 * 1024
    # Decoded past the window, so a sample longer than the window is still seen as longer.
    MARGIN_SECONDS = 0.05

    def __init__(self, max_bytes=MAX_BYTES):
        self._cache = collections.OrderedDict()  # key -> (audio, seconds decoded or None: all)
        self._bytes = 0
        self._max_bytes = max_bytes

    def cached_bytes(self):
        return self._bytes

    def load(self, path, rate, seconds=None):
        """The file's audio at `rate`: its first `seconds` (and a little more), or all of it."""
        try:
            stamp = os.stat(path).st_mtime_ns
        except (OSError, TypeError):
            stamp = None
        key = (path, rate, stamp)
        entry = self._cache.get(key)
        if entry is not None and (entry[1] is None or (seconds is not None and entry[1] >= seconds)):
            self._cache.move_to_end(key)
            return entry[0]
        limit = None if seconds is None else max(0.0, seconds) + self.MARGIN_SECONDS
        audio = decode(path, rate, limit)
        if limit is not None and len(audio) < int(limit * rate):
            limit = None  # the file ended first: this is all of it
        self._store(key, audio, limit)
        return audio

    def _store(self, key, audio, limit):
        old = self._cache.pop(key, None)
        if old is not None:
            self._bytes -= old[0].nbytes
        if audio.nbytes > self._max_bytes:
            return
        while self._cache and self._bytes + audio.nbytes > self._max_bytes:
            _, (dropped, _) = self._cache.popitem(last=False)
            self._bytes -= dropped.nbytes
        self._cache[key] = (audio, limit)
        self._bytes += audio.nbytes

    def window(self, references, max_seconds, model, rate):
        """(audio, transcript, count) of the references a model listens to."""
        if not isinstance(references, list):
            raise WorkerError("The request names no samples.")
        clips, texts = [], []
        for reference in references:
            if not isinstance(reference, dict) or not isinstance(reference.get("path"), str):
                continue
            try:
                clips.append(self.load(reference["path"], rate, max_seconds))
            except WorkerError as error:
                log("Skipping a sample: %s" % error)
                continue
            transcript = reference.get("transcript")
            texts.append(transcript.strip() if isinstance(transcript, str) else "")
        if not clips:
            raise WorkerError("None of the voice's samples could be read.")
        chosen = select_references([len(c) / float(rate) for c in clips], max_seconds, model)
        parts, words = [], []
        for index, seconds in chosen:
            parts.append(clips[index][: int(round(seconds * rate))])
            if texts[index]:
                words.append(texts[index])
        audio = np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)
        return audio, " ".join(words), len(chosen)


def number(request, key, default):
    value = request.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return default
    return float(value)


def text_of(request, key):
    value = request.get(key)
    if not isinstance(value, str) or not value:
        raise WorkerError("The request has no %s." % key)
    return value


def model_of(request):
    model = request.get("model")
    if model not in WINDOWS:
        raise WorkerError("Unknown voice model %r." % (model,))
    return model


def seed_everything(seed, torch=None):
    seed = int(seed) % (2 ** 32)
    random.seed(seed)
    np.random.seed(seed)
    if torch is not None:
        torch.manual_seed(seed)
        if torch.cuda.is_available():
            torch.cuda.manual_seed_all(seed)
    return seed


class Upsampler:
    """16 kHz to 24 kHz for blocks of an even number of samples: exactly three output
    samples for every two input samples, aligned in time."""

    def __call__(self, block):
        block = np.asarray(block, dtype=np.float32)
        count = len(block) * 3 // 2
        positions = np.arange(count) * (2.0 / 3.0)
        return np.interp(positions, np.arange(len(block)), block).astype(np.float32)


class LiveStream:
    """Blocks of the live stream: takes 16 kHz samples, hands out whole blocks."""

    def __init__(self, profile):
        if profile not in PROFILES:
            raise WorkerError("Unknown latency profile %r." % (profile,))
        block_seconds, lookahead_seconds = PROFILES[profile]
        self.profile = profile
        self.block = int(round(block_seconds * STREAM_INPUT_RATE)) // 2 * 2
        self.lookahead = int(round(lookahead_seconds * STREAM_INPUT_RATE)) // 2 * 2
        self._pending = np.zeros(0, dtype=np.float32)

    def feed(self, samples):
        self._pending = np.concatenate([self._pending, samples])
        # Never more than two seconds behind: older audio is dropped, not queued.
        limit = 2 * STREAM_INPUT_RATE
        if len(self._pending) > limit + self.block:
            self._pending = self._pending[-limit:]
        blocks = []
        while len(self._pending) >= self.block:
            blocks.append(self._pending[: self.block])
            self._pending = self._pending[self.block:]
        return blocks


# ---- backends

class TestBackend:
    """Serves the protocol with espeak-ng and sox, for tests."""

    def __init__(self, knobs, channel):
        self.knobs = knobs if isinstance(knobs, dict) else {}
        self.channel = channel
        self.references = References()
        self.stream = None
        self.upsampler = Upsampler()
        self.delayed = np.zeros(0, dtype=np.float32)

    def before(self, op):
        if self.knobs.get("crash_on") == op:
            log("Test backend: crashing on %s" % op)
            os._exit(7)
        delays = self.knobs.get("delays")
        if isinstance(delays, dict):
            delay = delays.get(op)
            if isinstance(delay, (int, float)) and delay > 0:
                log("Test backend: waiting %.1f s before %s" % (delay, op))
                time.sleep(float(delay))

    def reference_pitch(self, request, model=FAST, max_seconds=None):
        audio, _, count = self.references.window(
            request.get("references"), max_seconds or WINDOWS[model], model, OUTPUT_RATE)
        return estimate_pitch(audio, OUTPUT_RATE), count

    def generate(self, request):
        model = model_of(request)
        text = text_of(request, "text")
        output = text_of(request, "output")
        seed_everything(number(request, "seed", 0))
        pitch, count = self.reference_pitch(request, model, number(request, "max_seconds",
                                                                   WINDOWS[model]))
        espeak_pitch = 50 if pitch is None else int(min(99, max(0, round(50 + (pitch - 118) / 2))))
        with tempfile.TemporaryDirectory(prefix="mivo-speak-") as folder:
            spoken = os.path.join(folder, "spoken.wav")
            converted = os.path.join(folder, "converted.wav")
            # The text goes on standard input, never on the command line.
            run_tool(["espeak-ng", "--stdin", "-v", "en-us", "-p", str(espeak_pitch),
                      "-w", spoken], text.encode("utf-8"))
            run_tool(["sox", spoken, "-r", str(OUTPUT_RATE), "-c", "1", "-b", "16",
                      converted], b"")
            samples, _ = read_wav(converted)
        seconds = write_wav(output, samples)
        return {"output": output, "audio_seconds": seconds, "samples_used": count,
                "verified": not may_be_cut_off(samples, OUTPUT_RATE)}

    def transcribe(self, request):
        source = text_of(request, "source")
        samples = decode(source, STREAM_INPUT_RATE)
        return {"output": source, "text": recognise(samples)}

    def prepare(self, request):
        self.references.window(request.get("references"), WINDOWS[FAST], FAST, OUTPUT_RATE)
        return {"output": ""}

    def convert(self, request):
        source = text_of(request, "source")
        output = text_of(request, "output")
        target, count = self.reference_pitch(request)
        clip = decode(source, OUTPUT_RATE)
        own = estimate_pitch(clip, OUTPUT_RATE)
        cents = 0.0
        if target and own:
            cents = max(-1200.0, min(1200.0, 1200.0 * math.log2(target / own)))
        with tempfile.TemporaryDirectory(prefix="mivo-convert-") as folder:
            plain = os.path.join(folder, "plain.wav")
            shifted = os.path.join(folder, "shifted.wav")
            write_wav(plain, clip)
            run_tool(["sox", plain, "-r", str(OUTPUT_RATE), "-c", "1", "-b", "16", shifted,
                      "pitch", "%.1f" % cents], b"")
            samples, _ = read_wav(shifted)
        # Keep the clip's length exactly.
        samples = np.pad(samples, (0, max(0, len(clip) - len(samples))))[: len(clip)]
        write_wav(output, samples)
        return {"output": output, "samples_used": count}

    def stream_start(self, request):
        profile = request.get("profile")
        stream = LiveStream(profile)
        self.references.window(request.get("references"), WINDOWS[FAST], FAST, OUTPUT_RATE)
        self.stream = stream
        # The answer runs exactly the look-ahead behind the microphone.
        self.delayed = np.zeros(stream.lookahead * 3 // 2, dtype=np.float32)
        return {"output": ""}

    def stream_audio(self, samples):
        if self.stream is None:
            return []
        out = []
        for block in self.stream.feed(samples):
            self.delayed = np.concatenate([self.delayed, self.upsampler(block)])
            size = len(block) * 3 // 2
            out.append(self.delayed[:size])
            self.delayed = self.delayed[size:]
        return out

    def stream_stop(self):
        self.stream = None


def run_tool(command, stdin_bytes):
    try:
        result = subprocess.run(command, input=stdin_bytes, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=False)
    except OSError as error:
        raise WorkerError("Couldn't run %s: %s" % (command[0], error))
    if result.returncode != 0:
        detail = result.stderr.decode(errors="replace").strip().splitlines()
        raise WorkerError("%s failed: %s" % (command[0], detail[-1] if detail else "no message"))
    return result.stdout


_DECODER = []


def recognise(samples):
    """On-machine recognition of 16 kHz audio when a recogniser is installed, else ""."""
    try:
        from pocketsphinx import Decoder  # noqa: PLC0415
    except Exception:  # noqa: BLE001 - no recogniser here
        return ""
    try:
        if _DECODER:
            decoder = _DECODER[0]
        elif hasattr(Decoder, "default_config"):  # the older bindings need the model named
            import pocketsphinx  # noqa: PLC0415
            model = pocketsphinx.get_model_path()
            config = Decoder.default_config()
            config.set_string("-hmm", os.path.join(model, "en-us"))
            config.set_string("-lm", os.path.join(model, "en-us.lm.bin"))
            config.set_string("-dict", os.path.join(model, "cmudict-en-us.dict"))
            config.set_string("-logfn", os.devnull)
            decoder = Decoder(config)
        else:
            decoder = Decoder()
        if not _DECODER:
            _DECODER.append(decoder)
        pcm = (np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes()
        decoder.start_utt()
        decoder.process_raw(pcm, False, True)  # no_search off, whole utterance
        decoder.end_utt()
        hypothesis = decoder.hyp()
        return hypothesis.hypstr if hypothesis is not None else ""
    except Exception as error:  # noqa: BLE001
        log("Recogniser failed: %s" % error)
        return ""


class Models:
    """The speech models, each loaded on first use. `loaders` may be replaced in tests."""

    def __init__(self, channel):
        self.channel = channel
        self._torch = None
        self._loaded = {}
        self._lock = threading.Lock()

    @property
    def torch(self):
        if self._torch is None:
            try:
                import torch  # noqa: PLC0415
            except ImportError:
                raise WorkerError("The voice lab is missing the Python package torch. Set up "
                                  "voice cloning again.")
            self._torch = torch
        return self._torch

    @property
    def device(self):
        return "cuda" if self.torch.cuda.is_available() else "cpu"

    def get(self, name):
        with self._lock:
            if name not in self._loaded:
                self.channel.status(LOADING[name])
                try:
                    self._loaded[name] = LOADERS[name](self)
                except ImportError as error:
                    raise WorkerError("The voice lab is missing the Python package %s. Set up "
                                      "voice cloning again." % (error.name or error))
                self.channel.status("Voice model ready.")
            return self._loaded[name]


def load_fast(models):
    from chatterbox.tts_turbo import ChatterboxTurboTTS  # noqa: PLC0415
    return ChatterboxTurboTTS.from_pretrained(device=models.device)


def load_best(models):
    from qwen_tts import Qwen3TTSModel  # noqa: PLC0415
    torch = models.torch
    cuda = models.device == "cuda"
    return Qwen3TTSModel.from_pretrained(
        HUB_IDS[BEST], device_map="cuda:0" if cuda else "cpu",
        dtype=torch.bfloat16 if cuda else torch.float32)


def load_converter(models):
    from chatterbox.vc import ChatterboxVC  # noqa: PLC0415
    return ChatterboxVC.from_pretrained(device=models.device)


def load_recogniser(models):
    from faster_whisper import WhisperModel  # noqa: PLC0415
    cuda = models.device == "cuda"
    return WhisperModel(WHISPER_MODEL, device=models.device,
                        compute_type="float16" if cuda else "int8")


LOADERS = {FAST: load_fast, BEST: load_best, "converter": load_converter,
           "recogniser": load_recogniser}
LOADING = {FAST: "Loading the fast voice model (downloads once)…",
           BEST: "Loading the best-match voice model (downloads once)…",
           "converter": "Loading the voice converter (downloads once)…",
           "recogniser": "Loading the speech recogniser (downloads once)…"}


def to_numpy(audio):
    """Model output (a tensor or array, possibly batched) as a flat float32 array."""
    if hasattr(audio, "detach"):
        audio = audio.detach().float().cpu().numpy()
    audio = np.asarray(audio, dtype=np.float32)
    return audio.reshape(-1) if audio.ndim > 1 else audio


class ModelBackend:
    """Runs the speech models."""

    def __init__(self, channel, models=None):
        self.channel = channel
        self.models = models or Models(channel)
        self.references = References()
        self.stream = None
        self.target = None  # references the converter is set to
        self.live = None

    def generate(self, request):
        model = model_of(request)
        text = text_of(request, "text")
        output = text_of(request, "output")
        max_seconds = number(request, "max_seconds", WINDOWS[model])
        tts = self.models.get(model)
        seed_everything(number(request, "seed", 0), self.models.torch)
        if model == FAST:
            rate = getattr(tts, "sr", OUTPUT_RATE)
            audio, _, count = self.references.window(request.get("references"), max_seconds,
                                                     model, rate)
            with tempfile.TemporaryDirectory(prefix="mivo-ref-") as folder:
                prompt = os.path.join(folder, "reference.wav")
                write_wav(prompt, audio, rate)
                speech = to_numpy(tts.generate(text, audio_prompt_path=prompt))
        else:
            rate = OUTPUT_RATE
            audio, transcript, count = self.references.window(
                request.get("references"), max_seconds, model, rate)
            options = {"text": text, "language": "English", "ref_audio": (audio, rate)}
            if transcript:
                options["ref_text"] = transcript
            else:  # no words to align with: the model listens to the voice alone
                options["x_vector_only_mode"] = True
            wavs, rate = tts.generate_voice_clone(**options)
            speech = to_numpy(wavs[0])
        speech = resample(speech, rate, OUTPUT_RATE)
        seconds = write_wav(output, speech)
        return {"output": output, "audio_seconds": seconds, "samples_used": count,
                "verified": not may_be_cut_off(speech, OUTPUT_RATE)}

    def transcribe(self, request):
        source = text_of(request, "source")
        samples = decode(source, STREAM_INPUT_RATE)
        recogniser = self.models.get("recogniser")
        segments, _ = recogniser.transcribe(samples, language="en")
        return {"output": source, "text": "".join(s.text for s in segments).strip()}

    def converter_for(self, references):
        converter = self.models.get("converter")
        rate = getattr(converter, "sr", OUTPUT_RATE)
        audio, _, count = self.references.window(references, WINDOWS[FAST], FAST, rate)
        key = json.dumps(references, sort_keys=True)
        if self.target != key:
            with tempfile.TemporaryDirectory(prefix="mivo-ref-") as folder:
                prompt = os.path.join(folder, "target.wav")
                write_wav(prompt, audio, rate)
                converter.set_target_voice(prompt)
            self.target = key
        return converter, count

    def prepare(self, request):
        self.converter_for(request.get("references"))
        return {"output": ""}

    def convert_samples(self, converter, samples16k):
        """Converts 16 kHz samples with the converter's current target; 24 kHz out."""
        torch = self.models.torch
        with torch.inference_mode():
            if hasattr(converter, "s3gen"):
                audio = torch.from_numpy(np.ascontiguousarray(samples16k)).float()
                audio = audio.to(self.models.device)[None, :]
                tokens, _ = converter.s3gen.tokenizer(audio)
                wav, _ = converter.s3gen.inference(speech_tokens=tokens,
                                                   ref_dict=converter.ref_dict)
                out = to_numpy(wav)
                # The converter marks what it makes, as its own generate() does.
                marker = getattr(converter, "watermarker", None)
                if marker is not None:
                    out = np.asarray(marker.apply_watermark(out, sample_rate=converter.sr),
                                     dtype=np.float32)
            else:
                with tempfile.TemporaryDirectory(prefix="mivo-block-") as folder:
                    path = os.path.join(folder, "block.wav")
                    write_wav(path, samples16k, STREAM_INPUT_RATE)
                    out = to_numpy(converter.generate(path))
        return resample(out, getattr(converter, "sr", OUTPUT_RATE), OUTPUT_RATE)

    def convert(self, request):
        source = text_of(request, "source")
        output = text_of(request, "output")
        converter, count = self.converter_for(request.get("references"))
        samples = decode(source, STREAM_INPUT_RATE)
        converted = self.convert_samples(converter, samples)
        write_wav(output, converted)
        return {"output": output, "samples_used": count}

    def stream_start(self, request):
        stream = LiveStream(request.get("profile"))
        converter, _ = self.converter_for(request.get("references"))
        self.live = {"converter": converter, "history": np.zeros(0, dtype=np.float32),
                     "tail": np.zeros(0, dtype=np.float32)}
        self.stream = stream
        return {"output": ""}

    def stream_audio(self, samples):
        """Each block is converted with the look-ahead after it and half a second of context
        before it; the block's part of the result goes out with a short cross-fade."""
        if self.stream is None or self.live is None:
            return []
        out = []
        stream, live = self.stream, self.live
        context = STREAM_INPUT_RATE // 2
        for block in stream.feed(samples):
            live["history"] = np.concatenate([live["history"], block])
            history = live["history"]
            if len(history) < stream.block + stream.lookahead:
                out.append(np.zeros(len(block) * 3 // 2, dtype=np.float32))
                continue
            end = len(history)
            start = max(0, end - stream.lookahead - stream.block - context)
            converted = self.convert_samples(live["converter"], history[start:end])
            scale = len(converted) / float(end - start)
            first = int(round((end - stream.lookahead - stream.block - start) * scale))
            size = len(block) * 3 // 2
            piece = np.array(converted[first:first + size], dtype=np.float32)
            piece = np.pad(piece, (0, max(0, size - len(piece))))
            fade = min(len(live["tail"]), size, OUTPUT_RATE // 100)
            if fade:
                ramp = np.linspace(0.0, 1.0, fade, dtype=np.float32)
                piece[:fade] = piece[:fade] * ramp + live["tail"][:fade] * (1.0 - ramp)
            live["tail"] = np.array(converted[first + size:first + size + fade], dtype=np.float32)
            out.append(piece)
            live["history"] = history[-(context + stream.block + stream.lookahead):]
        return out

    def stream_stop(self):
        self.stream = None
        self.live = None


# ---- the worker

class Worker:
    def __init__(self, backend, channel):
        self.backend = backend
        self.channel = channel
        self.jobs = queue.Queue()
        self.live = queue.Queue()
        self.stream_lock = threading.Lock()
        # The lanes keep the order of the input by numbering: every "stream_start" and
        # "stream_stop" read starts a new generation; audio belongs to the generation it was
        # read in and is used only by the stream that generation started.
        self.generation = 0
        self.session = None  # generation of the running stream

    def reply(self, request_id, result):
        message = {"id": request_id, "ok": True}
        message.update(result)
        self.channel.send(message)

    def fail(self, request_id, text):
        if request_id is not None:
            self.channel.send({"id": request_id, "ok": False, "error": text})

    def handle(self, request):
        request_id = request.get("id")
        if isinstance(request_id, bool) or not isinstance(request_id, int):
            request_id = None
        op = request.get("op", "generate")
        started = time.monotonic()
        try:
            if isinstance(self.backend, TestBackend):
                self.backend.before(op)
            if op == "stream_start":
                handler = self.start_stream
            elif op in ("generate", "transcribe", "prepare", "convert"):
                handler = getattr(self.backend, op)
            else:
                raise WorkerError("Unknown request %r." % (op,))
            result = handler(request)
            result.setdefault("seconds", round(time.monotonic() - started, 3))
            if request_id is not None:
                self.reply(request_id, result)
        except WorkerError as error:
            self.fail(request_id, str(error))
        except Exception as error:  # noqa: BLE001 - every failure gets an answer
            log("%s failed: %r" % (op, error))
            self.fail(request_id, "Voice cloning failed: %s" % error)

    def start_stream(self, request):
        with self.stream_lock:
            result = self.backend.stream_start(request)
            generation = request.get("_generation")
            if generation == self.generation:
                self.session = generation
            else:
                # A later stop or start was read meanwhile: this stream ends at once.
                self.backend.stream_stop()
            return result

    def job_loop(self):
        while True:
            request = self.jobs.get()
            if request is None:
                return
            self.handle(request)

    def live_loop(self):
        while True:
            request = self.live.get()
            if request is None:
                return
            try:
                with self.stream_lock:
                    generation = request.get("_generation")
                    if request.get("op") == "stream_stop":
                        if self.session is not None and self.session < generation:
                            self.backend.stream_stop()
                            self.session = None
                        continue
                    if self.session is None or self.session != generation:
                        continue
                    pcm = request.get("pcm")
                    if not isinstance(pcm, str):
                        continue
                    raw = base64.b64decode(pcm, validate=True)
                    samples = np.frombuffer(raw[: len(raw) // 2 * 2], dtype="<i2")
                    blocks = self.backend.stream_audio(samples.astype(np.float32) / 32767.0)
                for block in blocks:
                    data = np.asarray(block, dtype="<f4").tobytes()
                    self.channel.send({"stream_out": base64.b64encode(data).decode("ascii")})
            except Exception as error:  # noqa: BLE001 - a bad block never ends the stream
                log("Live audio failed: %r" % (error,))

    def run(self, stdin):
        jobs = threading.Thread(target=self.job_loop, daemon=True)
        jobs.start()
        threading.Thread(target=self.live_loop, daemon=True).start()
        self.channel.send({"ready": True})
        try:
            self.read(stdin)
        finally:
            # End of input: the requests already read still get their answers.
            self.live.put(None)
            self.jobs.put(None)
            jobs.join()

    def read(self, stdin):
        for line in stdin:
            line = line.strip()
            if not line:
                continue
            try:
                request = json.loads(line.decode("utf-8"))
            except (ValueError, UnicodeDecodeError, RecursionError):
                # Nested too deep for the parser is as bad a line as any other.
                log("Ignoring a line that is not JSON.")
                continue
            if isinstance(request, dict):
                self.dispatch(request)

    def dispatch(self, request):
        """Puts one request into its lane, in the order read."""
        op = request.get("op")
        if op in ("stream_start", "stream_stop"):
            self.generation += 1
        request["_generation"] = self.generation
        if op == "stream":
            # About two seconds may wait; a worker that falls further behind drops audio
            # instead of growing without bound.
            if self.live.qsize() < 50:
                self.live.put(request)
        elif op == "stream_stop":
            self.live.put(request)
        else:
            self.jobs.put(request)


def read_knobs(lab_folder):
    path = os.path.join(lab_folder, TEST_MARKER)
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "r", encoding="utf-8") as f:
            knobs = json.load(f)
    except (OSError, ValueError):
        knobs = {}
    return knobs if isinstance(knobs, dict) else {}


def main():
    channel = open_channel()
    lab_folder = os.getcwd()
    knobs = read_knobs(lab_folder)
    if knobs is not None:
        if isinstance(knobs.get("pid_file"), str):
            # Renamed into place, so a reader never sees it empty.
            partial = knobs["pid_file"] + ".part"
            with open(partial, "w", encoding="utf-8") as f:
                f.write(str(os.getpid()))
            os.replace(partial, knobs["pid_file"])
        if knobs.get("crash_on") == "start":
            log("Test backend: crashing on start")
            os._exit(7)
        log("Using the test backend.")
        backend = TestBackend(knobs, channel)
    else:
        backend = ModelBackend(channel)
    Worker(backend, channel).run(sys.stdin.buffer)
    os._exit(0)


if __name__ == "__main__":
    main()
