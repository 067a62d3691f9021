"""The speech-model worker's model backend, with stand-in model objects in place of the real
models (whose weights cannot be downloaded here), and the worker's protocol channel."""

import base64
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import types
import unittest
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.join(os.environ.get("MIVO_SOURCE_DIR", os.path.join(HERE, "..", "..", "..")),
                         "resources")
sys.path.insert(0, RESOURCES)

import clone_worker as worker  # noqa: E402


def write_wav(path, samples, rate):
    pcm = (np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes()
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(pcm)


def read_wav(path):
    with wave.open(path, "rb") as f:
        return (np.frombuffer(f.readframes(f.getnframes()), dtype="<i2") / 32768.0,
                f.getframerate(), f.getnchannels())


def tone(seconds, rate, hz=200.0, fade=True):
    t = np.arange(int(seconds * rate)) / float(rate)
    x = 0.4 * np.sin(2 * np.pi * hz * t)
    if fade:  # ends in silence, like finished speech
        x[-int(0.2 * rate):] = 0
    return x.astype(np.float32)


class FakeTensor:
    """Enough of a tensor for the worker: detach().float().cpu().numpy()."""

    def __init__(self, array):
        self.array = np.asarray(array, dtype=np.float32)

    def detach(self):
        return self

    def to(self, device):
        return self

    def __getitem__(self, index):
        return FakeTensor(self.array[index])

    def float(self):
        return self

    def cpu(self):
        return self

    def numpy(self):
        return self.array


class FakeTorch:
    def from_numpy(self, array):
        return FakeTensor(array)

    def __init__(self):
        self.seeds = []
        self.cuda = types.SimpleNamespace(is_available=lambda: False,
                                          manual_seed_all=lambda s: None)

    def manual_seed(self, seed):
        self.seeds.append(seed)

    def inference_mode(self):
        return contextlib.nullcontext()


class FakeTurbo:
    sr = 24000

    def __init__(self, speech):
        self.speech = speech
        self.calls = []

    def generate(self, text, audio_prompt_path=None):
        prompt, rate, _ = read_wav(audio_prompt_path)
        self.calls.append({"text": text, "prompt_seconds": len(prompt) / float(rate),
                           "prompt_rate": rate, "random": np.random.random()})
        return FakeTensor(self.speech[None, :])


class FakeQwen:
    def __init__(self, speech, rate):
        self.speech, self.rate = speech, rate
        self.calls = []

    def generate_voice_clone(self, text, language, ref_audio, ref_text=None,
                             x_vector_only_mode=False):
        audio, rate = ref_audio
        self.calls.append({"text": text, "language": language, "ref_seconds": len(audio) / rate,
                           "ref_rate": rate, "ref_text": ref_text, "x_vector": x_vector_only_mode})
        return [self.speech], self.rate


class FakeConverter:
    """Answers with 1.5 times the samples of its 16 kHz input, at 24 kHz."""
    sr = 24000

    def __init__(self):
        self.targets = []
        self.inputs = []

    def set_target_voice(self, path):
        audio, rate, _ = read_wav(path)
        self.targets.append(len(audio) / float(rate))

    def generate(self, path):
        audio, rate, _ = read_wav(path)
        self.inputs.append((len(audio), rate))
        return FakeTensor(worker.resample(audio, rate, 24000)[None, :])


class FakeWhisper:
    def __init__(self):
        self.inputs = []

    def transcribe(self, samples, language=None):
        self.inputs.append((samples.dtype, len(samples), language))
        segments = [types.SimpleNamespace(text=" Hello"), types.SimpleNamespace(text=" world. \n")]
        return iter(segments), None


class FakeModels:
    def __init__(self, **loaded):
        self.torch = FakeTorch()
        self.device = "cpu"
        self.loaded = loaded
        self.asked = []

    def get(self, name):
        self.asked.append(name)
        return self.loaded[name]


class Recorder:
    """A protocol channel that keeps what was sent."""

    def __init__(self):
        self.sent = []

    def send(self, message):
        self.sent.append(json.loads(json.dumps(message)))

    def status(self, text):
        self.send({"status": text})


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def reference(self, name, seconds, transcript="", rate=16000):
        path = os.path.join(self.dir, name + ".wav")
        write_wav(path, tone(seconds, rate), rate)
        return {"path": path, "transcript": transcript}

    def backend(self, **models):
        self.models = FakeModels(**models)
        self.channel = Recorder()
        return worker.ModelBackend(self.channel, self.models)

    def test_references_are_chosen_by_the_window_rule(self):
        rows = [
            # model, durations, max_seconds, expected (index, seconds) pairs
            (worker.FAST, [10, 10], 15, [(0, 10), (1, 5)]),
            (worker.FAST, [14.5, 3], 15, [(0, 14.5), (1, 0.5)]),
            (worker.FAST, [14.6, 3], 15, [(0, 14.6)]),
            (worker.BEST, [30, 20, 5], 40, [(0, 30)]),
            (worker.BEST, [50, 5], 40, [(0, 40)]),
            (worker.BEST, [10, 10, 30], 40, [(0, 10), (1, 10)]),
            (worker.FAST, [30, 20, 5], 15, [(0, 15)]),
            (worker.FAST, [], 15, []),
        ]
        for model, durations, window, expected in rows:
            with self.subTest(model=model, durations=durations):
                got = worker.select_references(durations, window, model)
                self.assertEqual([(i, round(s, 6)) for i, s in got], expected)

    def test_fast_model_gets_one_prompt_of_its_window_and_the_seed(self):
        turbo = FakeTurbo(tone(2.0, 24000))
        backend = self.backend(**{worker.FAST: turbo})
        output = os.path.join(self.dir, "takes", "take.wav")
        refs = [self.reference("a", 10, "first"), self.reference("b", 10, "second"),
                self.reference("c", 10, "third")]
        reply = backend.generate({"id": 1, "model": worker.FAST, "references": refs,
                                  "max_seconds": 15.0, "text": "Say this.", "output": output,
                                  "seed": 1234})
        self.assertEqual(len(turbo.calls), 1)
        call = turbo.calls[0]
        self.assertEqual(call["text"], "Say this.")
        self.assertAlmostEqual(call["prompt_seconds"], 15.0, places=3)
        self.assertEqual(call["prompt_rate"], 24000)
        self.assertEqual(self.models.torch.seeds, [1234])
        self.assertEqual(reply["output"], output)
        self.assertEqual(reply["samples_used"], 2)
        self.assertTrue(reply["verified"])
        samples, rate, channels = read_wav(output)
        self.assertEqual((rate, channels), (24000, 1))
        self.assertAlmostEqual(reply["audio_seconds"], len(samples) / 24000.0)
        self.assertEqual([f for f in os.listdir(os.path.dirname(output))], ["take.wav"])

        # The same seed gives the same random state; another seed another one.
        backend.generate({"model": worker.FAST, "references": refs, "text": "Say this.",
                          "output": output, "seed": 1234})
        backend.generate({"model": worker.FAST, "references": refs, "text": "Say this.",
                          "output": output, "seed": 99})
        self.assertEqual(turbo.calls[0]["random"], turbo.calls[1]["random"])
        self.assertNotEqual(turbo.calls[0]["random"], turbo.calls[2]["random"])

    def test_max_seconds_limits_the_prompt(self):
        turbo = FakeTurbo(tone(1.0, 24000))
        backend = self.backend(**{worker.FAST: turbo})
        backend.generate({"model": worker.FAST, "references": [self.reference("a", 10)],
                          "max_seconds": 4, "text": "x",
                          "output": os.path.join(self.dir, "o.wav"), "seed": 1})
        self.assertAlmostEqual(turbo.calls[0]["prompt_seconds"], 4.0, places=3)

    def test_best_model_gets_whole_samples_with_their_transcripts(self):
        qwen = FakeQwen(tone(3.0, 48000), 48000)
        backend = self.backend(**{worker.BEST: qwen})
        output = os.path.join(self.dir, "best.wav")
        refs = [self.reference("a", 30, "First words."), self.reference("b", 20, "Second.")]
        reply = backend.generate({"model": worker.BEST, "references": refs, "max_seconds": 40.0,
                                  "text": "Speak.", "output": output, "seed": 7})
        call = qwen.calls[0]
        self.assertEqual(call["language"], "English")
        self.assertAlmostEqual(call["ref_seconds"], 30.0, places=3)
        self.assertEqual(call["ref_text"], "First words.")
        self.assertFalse(call["x_vector"])
        self.assertEqual(reply["samples_used"], 1)
        samples, rate, _ = read_wav(output)
        self.assertEqual(rate, 24000)
        self.assertEqual(len(samples), 72000)  # 3 s, from 48 kHz to 24 kHz

        # Without transcripts the model listens to the voice alone.
        refs = [self.reference("c", 5), self.reference("d", 5)]
        backend.generate({"model": worker.BEST, "references": refs, "text": "Speak.",
                          "output": output, "seed": 7})
        self.assertTrue(qwen.calls[1]["x_vector"])
        self.assertIsNone(qwen.calls[1]["ref_text"])
        self.assertAlmostEqual(qwen.calls[1]["ref_seconds"], 10.0, places=3)

    def test_speech_that_ends_loud_is_not_verified(self):
        turbo = FakeTurbo(tone(2.0, 24000, fade=False))
        backend = self.backend(**{worker.FAST: turbo})
        reply = backend.generate({"model": worker.FAST, "references": [self.reference("a", 3)],
                                  "text": "x", "output": os.path.join(self.dir, "o.wav")})
        self.assertFalse(reply["verified"])

    def test_a_failed_generation_leaves_no_file_and_keeps_an_earlier_one(self):
        class Broken(FakeTurbo):
            def generate(self, text, audio_prompt_path=None):
                raise RuntimeError("out of memory")

        backend = self.backend(**{worker.FAST: Broken(None)})
        output = os.path.join(self.dir, "keep.wav")
        with open(output, "wb") as f:
            f.write(b"earlier take")
        channel = Recorder()
        w = worker.Worker(backend, channel)
        w.handle({"id": 5, "model": worker.FAST, "references": [self.reference("a", 3)],
                  "text": "x", "output": output})
        self.assertEqual(channel.sent, [{"id": 5, "ok": False,
                                         "error": "Voice cloning failed: out of memory"}])
        with open(output, "rb") as f:
            self.assertEqual(f.read(), b"earlier take")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.wav", "keep.wav"])

    def test_write_is_atomic(self):
        output = os.path.join(self.dir, "sub", "x.wav")
        real_replace = os.replace
        seen = []

        def replace(source, target):
            seen.append((os.path.basename(source), os.path.exists(target)))
            real_replace(source, target)

        os.replace = replace
        try:
            worker.write_wav(output, tone(1.0, 24000))
        finally:
            os.replace = real_replace
        self.assertEqual(len(seen), 1)
        self.assertTrue(seen[0][0].startswith(".part-"))
        self.assertFalse(seen[0][1])
        self.assertEqual(os.listdir(os.path.dirname(output)), ["x.wav"])

    def test_bad_requests_get_their_error(self):
        backend = self.backend()
        channel = Recorder()
        w = worker.Worker(backend, channel)
        rows = [
            ({"id": 1, "model": "other", "text": "x", "output": "/tmp/x.wav"},
             "Unknown voice model 'other'."),
            ({"id": 2, "op": "transcribe"}, "The request has no source."),
            ({"id": 3, "op": "dance"}, "Unknown request 'dance'."),
            ({"id": 4, "op": "prepare", "references": [{"path": "/nonexistent.wav"}]},
             "None of the voice's samples could be read."),
            ({"id": 5, "op": "stream_start", "profile": "slowest", "references": []},
             "Unknown latency profile 'slowest'."),
        ]
        for request, error in rows:
            with self.subTest(request=request):
                channel.sent.clear()
                self.models.loaded["converter"] = FakeConverter()
                w.handle(request)
                self.assertEqual(channel.sent, [{"id": request["id"], "ok": False, "error": error}])

    def test_long_samples_give_the_model_its_window(self):
        rows = [
            # model, sample seconds, expected prompt seconds, samples used
            (worker.FAST, [60], 15.0, 1),
            (worker.FAST, [10, 60], 15.0, 2),
            (worker.BEST, [90, 5], 40.0, 1),
            (worker.BEST, [10, 60], 10.0, 1),
        ]
        for model, durations, seconds, used in rows:
            with self.subTest(model=model, durations=durations):
                turbo, qwen = FakeTurbo(tone(1.0, 24000)), FakeQwen(tone(1.0, 24000), 24000)
                backend = self.backend(**{worker.FAST: turbo, worker.BEST: qwen})
                refs = [self.reference("r%d" % i, d, "words") for i, d in enumerate(durations)]
                reply = backend.generate({"model": model, "references": refs, "text": "x",
                                          "output": os.path.join(self.dir, "o.wav")})
                call = (turbo.calls if model == worker.FAST else qwen.calls)[0]
                got = call["prompt_seconds"] if model == worker.FAST else call["ref_seconds"]
                self.assertAlmostEqual(got, seconds, places=3)
                self.assertEqual(reply["samples_used"], used)

    def test_only_the_window_is_decoded_and_the_cache_is_bounded_by_bytes(self):
        decoded = []
        real_decode = worker.decode

        def counting_decode(path, rate, seconds=None):
            audio = real_decode(path, rate, seconds)
            decoded.append((os.path.splitext(os.path.basename(path))[0], len(audio) / float(rate)))
            return audio

        worker.decode = counting_decode
        try:
            long_path = self.reference("long", 120)["path"]
            refs = worker.References()
            self.assertLess(len(refs.load(long_path, 24000, 15.0)) / 24000.0, 15.5)
            self.assertLess(len(refs.load(long_path, 24000, 40.0)) / 24000.0, 40.5)
            refs.load(long_path, 24000, 15.0)  # the wider decode serves the narrower window
            self.assertEqual([n for n, _ in decoded], ["long", "long"])
            self.assertLess(refs.cached_bytes(), 41 * 24000 * 4)

            # A file shorter than the window is decoded whole, once.
            short_path = self.reference("short", 3)["path"]
            self.assertAlmostEqual(len(refs.load(short_path, 24000, 15.0)) / 24000.0, 3.0, places=3)
            refs.load(short_path, 24000, 40.0)
            refs.load(short_path, 24000)
            self.assertEqual([n for n, _ in decoded], ["long", "long", "short"])

            # Room for two clips of 3 s: a third drops the one used longest ago.
            clip_bytes = 3 * 24000 * 4
            refs = worker.References(max_bytes=int(2.5 * clip_bytes))
            paths = [self.reference("c%d" % i, 3)["path"] for i in range(3)]
            decoded.clear()
            refs.load(paths[0], 24000, 15.0)
            refs.load(paths[1], 24000, 15.0)
            refs.load(paths[0], 24000, 15.0)  # now c1 is the oldest
            refs.load(paths[2], 24000, 15.0)
            self.assertLessEqual(refs.cached_bytes(), 2.5 * clip_bytes)
            refs.load(paths[0], 24000, 15.0)
            refs.load(paths[2], 24000, 15.0)
            self.assertEqual([n for n, _ in decoded], ["c0", "c1", "c2"])
            refs.load(paths[1], 24000, 15.0)
            self.assertEqual([n for n, _ in decoded], ["c0", "c1", "c2", "c1"])

            # A clip larger than the whole cache is used but not kept.
            refs = worker.References(max_bytes=clip_bytes // 2)
            refs.load(paths[0], 24000, 15.0)
            self.assertEqual(refs.cached_bytes(), 0)
        finally:
            worker.decode = real_decode

    def test_transcribe_hands_16khz_samples_to_the_recogniser(self):
        whisper = FakeWhisper()
        backend = self.backend(recogniser=whisper)
        source = self.reference("speech", 2.0, rate=44100)["path"]
        reply = backend.transcribe({"source": source})
        self.assertEqual(reply, {"output": source, "text": "Hello world."})
        self.assertEqual(whisper.inputs, [(np.float32, 32000, "en")])

    def test_convert_sets_the_target_once_and_writes_24khz(self):
        converter = FakeConverter()
        backend = self.backend(converter=converter)
        refs = [self.reference("a", 10), self.reference("b", 10)]
        clip = self.reference("clip", 2.0, rate=48000)["path"]
        output = os.path.join(self.dir, "converted.wav")
        reply = backend.convert({"references": refs, "source": clip, "output": output,
                                 "live": False})
        self.assertEqual(reply["output"], output)
        self.assertEqual(reply["samples_used"], 2)
        self.assertEqual(len(converter.targets), 1)
        self.assertAlmostEqual(converter.targets[0], 15.0, places=3)
        self.assertEqual(converter.inputs, [(32000, 16000)])
        samples, rate, _ = read_wav(output)
        self.assertEqual((rate, len(samples)), (24000, 48000))
        backend.prepare({"references": refs})
        self.assertEqual(len(converter.targets), 1, "same voice: the target stays")
        backend.prepare({"references": refs[:1]})
        self.assertEqual(len(converter.targets), 2)

    def test_live_blocks_come_back_in_the_profile_block_size(self):
        for profile, (block_seconds, lookahead_seconds) in worker.PROFILES.items():
            with self.subTest(profile=profile):
                converter = FakeConverter()
                backend = self.backend(converter=converter)
                backend.stream_start({"profile": profile,
                                      "references": [self.reference("a", 3)]})
                block = int(round(block_seconds * 16000))
                out = []
                for _ in range(50):
                    out += backend.stream_audio(np.full(640, 0.1, dtype=np.float32))
                self.assertEqual(len(out), (50 * 640) // block)
                self.assertTrue(all(len(b) == block * 3 // 2 for b in out))
                self.assertTrue(converter.inputs, "blocks went through the converter")
                backend.stream_stop()
                self.assertEqual(backend.stream_audio(np.zeros(640, dtype=np.float32)), [])

    def test_live_output_runs_exactly_the_look_ahead_behind(self):
        # With a converter that only changes the rate, the answer is the input itself, late by
        # the profile's look-ahead.
        for profile, (block_seconds, lookahead_seconds) in worker.PROFILES.items():
            with self.subTest(profile=profile):
                backend = self.backend(converter=FakeConverter())
                backend.stream_start({"profile": profile, "references": [self.reference("a", 3)]})
                signal = np.zeros(3 * 16000, dtype=np.float32)
                onset = 16000
                signal[onset:] = 0.5
                out = []
                for at in range(0, len(signal), 640):
                    out += backend.stream_audio(signal[at:at + 640])
                out = np.concatenate(out)
                first = int(np.argmax(np.abs(out) > 0.25))
                expected = int(round((onset + lookahead_seconds * 16000) * 1.5))
                self.assertLessEqual(abs(first - expected), 3, (first, expected))
                # Samples after the onset are the steady level again: blocks join seamlessly.
                steady = out[first + 50:]
                self.assertTrue(np.allclose(steady, 0.5, atol=0.02), steady.min())

    def test_live_blocks_use_the_converter_inside_and_keep_its_watermark(self):
        calls = []

        class Marker:
            def apply_watermark(self, wav, sample_rate):
                calls.append(("mark", len(wav), sample_rate))
                return wav

        def tokenizer(audio):
            calls.append(("tokens", audio.array.shape))
            return audio, None

        def inference(speech_tokens, ref_dict):
            calls.append(("speak", ref_dict))
            x = speech_tokens.array.reshape(-1)
            return FakeTensor(worker.resample(x, 16000, 24000)[None, :]), None

        converter = FakeConverter()
        converter.s3gen = types.SimpleNamespace(tokenizer=tokenizer, inference=inference)
        converter.ref_dict = {"voice": "ann"}
        converter.watermarker = Marker()
        backend = self.backend(converter=converter)
        out = backend.convert_samples(converter, np.zeros(1600, dtype=np.float32))
        self.assertEqual(len(out), 2400)
        self.assertEqual(calls, [("tokens", (1, 1600)), ("speak", {"voice": "ann"}),
                                 ("mark", 2400, 24000)])

    def test_models_load_once_with_progress_lines(self):
        channel = Recorder()
        models = worker.Models(channel)
        made = []
        saved = dict(worker.LOADERS)
        worker.LOADERS[worker.FAST] = lambda m: made.append(1) or "model"
        try:
            self.assertEqual(models.get(worker.FAST), "model")
            self.assertEqual(models.get(worker.FAST), "model")
        finally:
            worker.LOADERS.clear()
            worker.LOADERS.update(saved)
        self.assertEqual(made, [1])
        self.assertEqual(channel.sent, [{"status": worker.LOADING[worker.FAST]},
                                        {"status": "Voice model ready."}])


class ChannelTest(unittest.TestCase):
    def test_prints_of_libraries_never_reach_the_protocol(self):
        code = (
            "import os, sys\n"
            "sys.path.insert(0, %r)\n"
            "import clone_worker as w\n"
            "channel = w.open_channel()\n"
            "print('a library prints')\n"
            "os.write(1, b'native code writes\\n')\n"
            "channel.send({'ready': True})\n"
            "channel.status('loading')\n" % RESOURCES)
        result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=True)
        self.assertEqual(result.stdout, b'{"ready":true}\n{"status":"loading"}\n')
        self.assertIn(b"a library prints", result.stderr)
        self.assertIn(b"native code writes", result.stderr)

    def test_the_worker_says_ready_first_and_ends_with_its_input(self):
        with tempfile.TemporaryDirectory() as lab:
            with open(os.path.join(lab, worker.TEST_MARKER), "w") as f:
                f.write("{}")
            process = subprocess.Popen(
                [sys.executable, os.path.join(RESOURCES, "clone_worker.py")], cwd=lab,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = process.communicate(
                b'{"id": 1, "op": "dance"}\nnot json\n[1]\n{"id": 2, "op": "prepare", '
                b'"references": []}\n', timeout=30)
            self.assertEqual(process.returncode, 0)
            lines = [json.loads(l) for l in out.decode().splitlines()]
            self.assertEqual(lines[0], {"ready": True})
            self.assertEqual({l.get("id") for l in lines[1:]}, {1, 2})
            self.assertIn(b"Using the test backend.", err)

    def test_a_line_nested_too_deep_is_a_bad_line_and_the_worker_goes_on(self):
        deep = 100000
        rows = [("lists", b"[" * deep + b"]" * deep),
                ("objects", b'{"a":' * deep + b"1" + b"}" * deep),
                ("a request holding it", b'{"id": 1, "op": "prepare", "references": ' +
                 b"[" * deep + b"]" * deep + b"}")]
        for name, line in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as lab:
                with open(os.path.join(lab, worker.TEST_MARKER), "w") as f:
                    f.write("{}")
                process = subprocess.Popen(
                    [sys.executable, os.path.join(RESOURCES, "clone_worker.py")], cwd=lab,
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = process.communicate(
                    line + b'\n{"id": 2, "op": "dance"}\n', timeout=60)
                self.assertEqual(process.returncode, 0, err.decode(errors="replace")[-2000:])
                self.assertNotIn(b"Traceback", err)
                lines = [json.loads(l) for l in out.decode().splitlines()]
                self.assertEqual(lines, [{"ready": True},
                                         {"id": 2, "ok": False, "error": "Unknown request 'dance'."}])

    def test_stream_lines_follow_the_order_of_starts_and_stops(self):
        class Backend:
            def __init__(self):
                self.audio = []
                self.running = False

            def stream_start(self, request):
                self.running = True
                return {"output": ""}

            def stream_audio(self, samples):
                self.audio.append(len(samples))
                return []

            def stream_stop(self):
                self.running = False

        pcm = base64.b64encode(np.zeros(4, dtype="<i2").tobytes()).decode()
        start = {"id": 1, "op": "stream_start", "profile": "fastest"}
        audio = {"op": "stream", "pcm": pcm}
        stop = {"op": "stream_stop"}

        def drain_live(w):
            w.live.put(None)
            w.live_loop()

        # Started, audio, stopped, late audio: only the audio of the running stream is used.
        backend = Backend()
        w = worker.Worker(backend, Recorder())
        w.dispatch(dict(start))
        w.handle(w.jobs.get())
        for line in (audio, stop, audio):
            w.dispatch(dict(line))
        drain_live(w)
        self.assertEqual(backend.audio, [4])
        self.assertFalse(backend.running)

        # A stop read while the start still runs ends that stream as soon as it has started,
        # even when the live lane handles the stop first.
        backend = Backend()
        w = worker.Worker(backend, Recorder())
        w.dispatch(dict(start))
        w.dispatch(dict(stop))
        drain_live(w)
        w.handle(w.jobs.get())
        w.dispatch(dict(audio))
        drain_live(w)
        self.assertEqual(backend.audio, [])
        self.assertFalse(backend.running)


if __name__ == "__main__":
    unittest.main()
