"""ktvad from Python: voice activity detection through ctypes.

    import ktvad
    ktvad.load(ktvad.model_path())      # the model shipped with the package
    ktvad.segments("speech.wav")        # [(320, 2270), (3270, 4410), ...]
    ktvad.segments(samples)             # mono 16 kHz floats: lists, array('f'), numpy
    ktvad.unload()

Audio is mono, 16000 samples per second; samples are floats scaled to -1..1.
Failures of the library raise KtvadError; mistakes that Python can see before
the call (another sample rate, several channels, integers, unscaled values,
NaN or infinities) raise ValueError or TypeError saying how to fix them. The engine writes its
progress to standard error; `with ktvad.quiet():` keeps it off (process-wide).
A KeyboardInterrupt takes effect when the current call returns. Standard
library only.
"""

import array
import contextlib
import ctypes
import ctypes.util
import json
import math
import os
import signal
import struct
import sys
import threading
from typing import Iterator, List, Optional, Sequence, Tuple, Union

__all__ = ["KtvadError", "Library", "library", "find_library", "model_path", "load", "unload",
           "segments", "version", "last_error", "quiet", "SAMPLE_RATE", "__version__"]

#: The only sample rate the library accepts, in samples per second.
SAMPLE_RATE = 16000

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Segments = List[Tuple[int, int]]

_INT_MAX = 2**31 - 1
# Samples whose peak reaches this are taken for unscaled integers.
_UNSCALED_PEAK = 16.0
# How many samples the peak check looks at, evenly spread.
_PEAK_PROBES = 4096
_HERE = os.path.dirname(os.path.abspath(__file__))
# In a checkout this package is python/ktvad/: the builds and the set-up's
# model are two folders up.
_CHECKOUT = os.path.dirname(os.path.dirname(_HERE))
_BUILD_FOLDERS = ("build", "build-sample")
# The version and the model's file name. A checkout reads them from
# scripts/lib/project.sh; the wheel and the Windows zip carry them in the line
# below, which their scripts write.
_PACKAGED_FACTS = None


def _project_facts() -> dict:
    if _PACKAGED_FACTS is not None:
        return _PACKAGED_FACTS
    facts = {}
    with open(os.path.join(_CHECKOUT, "scripts", "lib", "project.sh"), encoding="utf-8") as f:
        for line in f:
            name, equals, value = line.rstrip("\r\n").partition("=")
            if equals and name.isidentifier():
                facts[name] = value
    return facts


__version__ = _project_facts()["version"]
_MODEL_NAME = _project_facts()["model_file"]
# Buffer format prefixes that mean this machine's byte order.
_NATIVE_ORDER = ("@", "=", "<" if sys.byteorder == "little" else ">")
# The library's texts that name C arguments, and what Python says instead.
_PYTHON_TEXTS = {
    "no VAD model loaded \u2014 call ktvad_load first": "no VAD model loaded \u2014 call load() first",
}

if sys.platform == "win32":
    _NAMES = ("ktvad.dll", "libktvad.dll")
else:
    _NAMES = ("libktvad.so.1", "libktvad.so")


class KtvadError(Exception):
    """A failed ktvad call; str(error) and error.message are its message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def _decode(raw: bytes) -> str:
    # Messages are UTF-8, except when a path in them is not (then the
    # undecodable bytes come back as they do from os.fsdecode).
    return raw.decode("utf-8", "surrogateescape")


def _library_error(raw_message: str) -> KtvadError:
    return KtvadError(_PYTHON_TEXTS.get(raw_message, raw_message))


def _path_bytes(path: PathArg, what: str) -> bytes:
    # A C string ends at the first NUL, so such a path would name another file.
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    if not raw:
        raise ValueError("empty %s path" % what)
    return raw


def _first_file(folder: str, names: Sequence[str]) -> Optional[str]:
    for name in names:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def find_library(path: Optional[PathArg] = None) -> str:
    """The library to load: path if given, else the first of: the copy
    bundled in this package, $KTVAD_LIBRARY, the checkout's build/ and
    build-sample/ (the main job's), and the system loader's (by its default
    name)."""
    if path is not None:
        return os.fsdecode(os.fspath(path))
    bundled = _first_file(_HERE, _NAMES)
    if bundled:
        return bundled
    env = os.environ.get("KTVAD_LIBRARY")
    if env:
        return env
    for folder in _BUILD_FOLDERS:
        built = _first_file(os.path.join(_CHECKOUT, folder), _NAMES)
        if built:
            return built
    return ctypes.util.find_library("ktvad") or _NAMES[0]


def model_path() -> str:
    """The path of the VAD model shipped with this package (in a checkout:
    the one the set-up leaves in .deps/models/). Raises KtvadError when
    there is none; then pass your own model file to load()."""
    found = _first_file(_HERE, (_MODEL_NAME,)) or _first_file(
        os.path.join(_CHECKOUT, ".deps", "models"), (_MODEL_NAME,))
    if found is None:
        raise KtvadError("no %s shipped with the ktvad package in %s; pass a model path to load()"
                         % (_MODEL_NAME, _HERE))
    return found


# --- signals while a document's address is taken ---------------------------
# Python runs a signal handler between bytecodes, so a KeyboardInterrupt could
# be raised after the C call returned and before its result is stored, and the
# document would never be freed. The main thread's handlers are swapped for
# recorders around the call; what they caught goes to the handlers afterwards
# (called directly: a wakeup fd, as asyncio's, was already written).
_DEFERRED_SIGNALS = tuple(getattr(signal, name) for name in (
    "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGUSR1", "SIGUSR2",
    "SIGCHLD", "SIGWINCH") if hasattr(signal, name))


class _SignalsHeld:
    def __init__(self) -> None:
        self.saved = []  # type: List[Tuple[int, object]]
        self.caught = []  # type: List[Tuple[int, object]]

    def _record(self, signum: int, frame: object) -> None:
        self.caught.append((signum, frame))

    def __enter__(self) -> "_SignalsHeld":
        if threading.current_thread() is not threading.main_thread():
            return self  # handlers run in the main thread only
        try:
            for signum in _DEFERRED_SIGNALS:
                handler = signal.getsignal(signum)
                if callable(handler):
                    self.saved.append((signum, handler))
                    signal.signal(signum, self._record)
        except BaseException:
            self._restore()
            raise
        return self

    def _restore(self) -> None:
        for signum, handler in self.saved:
            signal.signal(signum, handler)

    def __exit__(self, *exc: object) -> None:
        self._restore()
        handlers = dict(self.saved)
        for signum, frame in self.caught:
            handlers[signum](signum, frame)


class Library:
    """One loaded copy of the ktvad shared library.

    The model is process-wide inside the library, so every Library object on
    the same file shares it.
    """

    def __init__(self, path: Optional[PathArg] = None) -> None:
        self.path = find_library(path)
        try:
            lib = ctypes.CDLL(self.path)
        except OSError as e:
            hint = "" if path is not None else (
                "; install the ktvad wheel, set KTVAD_LIBRARY to libktvad.so.1, or, in a checkout, "
                "build it with `bash scripts/run-sample.sh` (build-sample/) or `bash scripts/build.sh` (build/)")
            raise KtvadError("cannot load the ktvad library %s: %s%s" % (self.path, e, hint)) from None

        def bind(name, restype, argtypes):
            try:
                fn = getattr(lib, name)
            except AttributeError:
                raise KtvadError("%s does not export %s" % (self.path, name)) from None
            fn.restype = restype
            fn.argtypes = argtypes
            return fn

        self._cdll = lib
        self._load = bind("ktvad_load", ctypes.c_int, [ctypes.c_char_p])
        self._unload = bind("ktvad_unload", None, [])
        self._last_error = bind("ktvad_last_error", ctypes.c_char_p, [])
        self._version = bind("ktvad_version", ctypes.c_char_p, [])
        # Documents come back as plain addresses, so the exact pointer can be freed.
        self._free = bind("ktvad_free_string", None, [ctypes.c_void_p])
        self._segments_pcm = bind("ktvad_segments_pcm", ctypes.c_void_p,
                                  [ctypes.POINTER(ctypes.c_float), ctypes.c_int])
        self._segments_file = bind("ktvad_segments_file", ctypes.c_void_p, [ctypes.c_char_p])

    def version(self) -> str:
        """The library's version text, "MAJOR.MINOR.PATCH"."""
        return _decode(self._version())

    def last_error(self) -> str:
        """The library's last-error text, shared by all threads: it may
        describe another thread's call. The errors raised here never come
        from it, except for load()'s in a single thread."""
        return _decode(self._last_error())

    def load(self, model_path: PathArg) -> None:
        """Loads the VAD model at model_path (str, bytes or os.PathLike),
        replacing the one loaded before. Raises KtvadError when the model
        cannot be loaded (then none is loaded), ValueError for an empty path
        or one holding a NUL character (as open() does)."""
        if self._load(_path_bytes(model_path, "model")) != 0:
            raise _library_error(self.last_error())

    def unload(self) -> None:
        """Releases the model; harmless when none is loaded."""
        self._unload()

    def segments(self, audio: Union[PathArg, Sequence[float], object],
                 sample_rate: int = SAMPLE_RATE) -> Segments:
        """Speech segments as a list of (start_ms, end_ms) tuples.

        audio is either a WAV file path (str, bytes or os.PathLike; mono,
        16 kHz, 16-bit PCM or 32-bit float) or samples: a numpy array or
        other object with the buffer protocol, or a sequence of numbers.

        Samples must be mono floats scaled to -1..1 at sample_rate, which must
        be 16000; the library does not resample. float32 buffers are passed as
        they are; float64, float16 and byte-swapped floats are converted to a
        float32 copy (4 bytes per sample on top of the input).

        Raises:
            ValueError: another sample_rate (resample first), more than one
                dimension (mix the channels down first), NaN or infinite
                samples, samples far outside -1..1 (integers converted
                without scaling), no samples, an empty path or one holding
                a NUL character.
            TypeError: integer samples (divide by 32768 or their full scale).
            KtvadError: the library's failure, e.g. a missing file, a WAV
                that is not mono 16 kHz, or no model loaded.
        """
        if isinstance(audio, (str, bytes, os.PathLike)):
            if sample_rate != SAMPLE_RATE:
                raise ValueError("sample_rate is for samples; a WAV file carries its own rate")
            raw = _path_bytes(audio, "WAV file")
            return self._run(self._segments_file, raw, path=raw)
        _check_rate(sample_rate)
        pcm, n = _float32_samples(audio)
        return self._run(self._segments_pcm, pcm, n)

    def _run(self, fn, *args, path: Optional[bytes] = None) -> Segments:
        address = None
        try:
            with _SignalsHeld():
                address = fn(*args)
            if not address:
                raise _no_document(path)
            text = ctypes.string_at(address)
        finally:
            if address:
                self._free(address)
        doc = json.loads(_decode(text))
        if "error" in doc:
            raise _library_error(doc["error"])
        return [(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


def _no_document(path: Optional[bytes]) -> KtvadError:
    """The error of a call that returned no document, from the call alone:
    the library returns none when out of memory or when its message, which
    names the path, is not UTF-8."""
    if path is not None:
        try:
            path.decode("utf-8")
        except UnicodeDecodeError:
            return KtvadError("cannot read %s: missing, unreadable, empty or too large (the library's "
                              "message names the path, which is not UTF-8, so it gives none)" % os.fsdecode(path))
    return KtvadError("out of memory")


def _check_rate(sample_rate: int) -> None:
    if sample_rate == SAMPLE_RATE:
        return
    if not isinstance(sample_rate, int) or isinstance(sample_rate, bool) or sample_rate <= 0:
        raise ValueError("sample_rate must be a positive whole number of samples per second, got %r"
                         % (sample_rate,))
    g = math.gcd(SAMPLE_RATE, sample_rate)
    raise ValueError("ktvad needs %d samples per second, got sample_rate=%d; resample first, e.g. "
                     "scipy.signal.resample_poly(samples, %d, %d), or convert the file with "
                     "ffmpeg -ar 16000 -ac 1" % (SAMPLE_RATE, sample_rate, SAMPLE_RATE // g, sample_rate // g))


# Buffer format letters of integers and their names, for the refusal.
_INTEGER_FORMATS = {"b": "int", "h": "int", "i": "int", "l": "int", "q": "int", "n": "int",
                    "B": "uint", "H": "uint", "I": "uint", "L": "uint", "Q": "uint", "N": "uint",
                    "?": "bool"}
_FLOAT_FORMATS = ("f", "d", "e")


def _mix_down_hint(shape: Tuple[int, ...]) -> str:
    if len(shape) == 2:
        axis = 1 if shape[1] <= shape[0] else 0
        return ("expected mono samples (one dimension), got shape %s; mix the channels down first, "
                "e.g. samples.mean(axis=%d)" % (shape, axis))
    return "expected mono samples (one dimension), got shape %s" % (shape,)


def _float32_samples(audio):
    """(samples, count) for ktvad_segments_pcm: a ctypes float array on the
    caller's memory when it is native float32, on a float32 copy otherwise."""
    dtype = getattr(audio, "dtype", None)
    if dtype is not None and hasattr(audio, "astype"):
        # numpy and alike: refuse integers by name, convert floats in one step.
        kind = getattr(dtype, "kind", None)
        if kind in ("i", "u", "b"):
            raise TypeError("expected float samples scaled to -1..1, got %s; divide by 32768 "
                            "(or the type's full scale) first" % dtype)
        if getattr(audio, "ndim", 1) > 1:
            raise ValueError(_mix_down_hint(tuple(audio.shape)))
        if kind == "f":
            audio = audio.astype("=f4", copy=False)
    try:
        view = memoryview(audio)
    except TypeError:
        view = None
    if view is None:
        view = memoryview(array.array("f", audio))
    if view.ndim > 1:
        raise ValueError(_mix_down_hint(view.shape))
    order, letter = "", view.format
    if letter[:1] in "@=<>!":
        order, letter = letter[:1], letter[1:]
    if letter in _INTEGER_FORMATS:
        name = _INTEGER_FORMATS[letter]
        if name != "bool":
            name += str(8 * view.itemsize)
        raise TypeError("expected float samples scaled to -1..1, got %s; divide by 32768 "
                        "(or the type's full scale) first" % name)
    if letter not in _FLOAT_FORMATS:
        raise TypeError("expected float samples, got a buffer of format %r" % view.format)
    n = view.nbytes // view.itemsize
    if n == 0:
        raise ValueError("no samples")
    if n > _INT_MAX:
        raise ValueError("too many samples for one call: %d" % n)
    kind = ctypes.c_float * n
    native = order in _NATIVE_ORDER + ("",)
    if native and letter == "d":
        pcm = kind.from_buffer(array.array("f", view))
    elif not native or letter != "f":
        unpacked = struct.iter_unpack(view.format, view.tobytes())
        pcm = kind.from_buffer(array.array("f", (x for (x,) in unpacked)))
    elif view.c_contiguous and not view.readonly:
        pcm = kind.from_buffer(view)
    else:
        pcm = kind.from_buffer_copy(view.tobytes())
    _check_scale(pcm, n)
    return pcm, n


def _all_finite(floats) -> bool:
    """Whether a float32 buffer holds no NaN or infinity. One pass in C: with
    numpy already imported by the caller, numpy's (about 0.1 ms per minute of
    audio); otherwise the sum in a double, which no sum of finite float32
    values overflows (about 4 ms per minute)."""
    numpy = sys.modules.get("numpy")
    if numpy is not None:
        try:
            return bool(numpy.isfinite(numpy.frombuffer(floats, dtype=numpy.float32)).all())
        except Exception:  # a numpy that cannot read this buffer: the plain pass
            pass
    return math.isfinite(sum(floats))


def _check_scale(pcm, n: int) -> None:
    """Refuses NaN and infinities anywhere (the engine finds no speech where
    they stand), then samples whose peak is far above 1, as int16 values converted
    with astype(float32) without scaling are; the peak is read at up to
    _PEAK_PROBES samples spread over the whole buffer."""
    floats = memoryview(pcm).cast("B").cast("f")
    if not _all_finite(floats):
        index, value = next((i, x) for i, x in enumerate(floats) if not math.isfinite(x))
        raise ValueError("samples hold %s at index %d; ktvad needs finite samples scaled to -1..1: replace "
                         "NaN and infinities first, e.g. numpy.nan_to_num(samples)" % (value, index))
    probes = floats[::max(1, n // _PEAK_PROBES)]
    peak = max(max(probes), -min(probes))
    if peak >= _UNSCALED_PEAK:
        raise ValueError("samples reach %g, far outside -1..1: integer samples converted without "
                         "scaling? divide int16 values by 32768 first" % peak)


_default = None
_default_lock = threading.Lock()


def library(path: Optional[PathArg] = None) -> Library:
    """The module's shared Library: loaded on first use from path (or as
    find_library() says); a later call with another path replaces it."""
    global _default
    with _default_lock:
        if _default is None or (path is not None and find_library(path) != _default.path):
            _default = Library(path)
        return _default


def load(model_path: PathArg) -> None:
    """Loads the VAD model at model_path (e.g. model_path()), replacing the
    one loaded before; the model is shared by the whole process. Raises
    KtvadError when it cannot be loaded. See Library.load."""
    library().load(model_path)


def unload() -> None:
    """Releases the model; harmless when none is loaded."""
    library().unload()


def segments(audio: Union[PathArg, Sequence[float], object], sample_rate: int = SAMPLE_RATE) -> Segments:
    """Speech segments of a WAV file or of samples, as a list of
    (start_ms, end_ms) tuples.

    audio: a WAV file path (mono, 16 kHz, 16-bit PCM or 32-bit float), or
    mono float samples scaled to -1..1 (numpy array, array('f'), list...).
    sample_rate: the samples' rate; must be 16000 (resample first otherwise).

    Raises ValueError for another rate, several channels, NaN or infinite
    samples, unscaled samples or no samples; TypeError for integer samples; KtvadError for the
    library's failures (missing or unsuitable file, no model loaded). See
    Library.segments.
    """
    return library().segments(audio, sample_rate)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return library().version()


def last_error() -> str:
    """The library's last-error text, shared by all threads; see
    Library.last_error."""
    return library().last_error()


_quiet_lock = threading.Lock()
_quiet_depth = 0
_quiet_saved = -1


@contextlib.contextmanager
def quiet() -> Iterator[None]:
    """Keeps the engine's progress lines off standard error while the block
    runs, as the command-line host does: file descriptor 2 points at the
    null device until the block ends.

    Process-wide: for that time, everything written to descriptor 2 by any
    thread (Python's sys.stderr included) is dropped. Nested and concurrent
    blocks are fine; the last one to end restores descriptor 2. On Windows
    the DLL's C runtime keeps descriptors of its own, so this is not sure to
    reach it there.
    """
    global _quiet_depth, _quiet_saved
    with _quiet_lock:
        if _quiet_depth == 0:
            sys.stderr.flush()
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                _quiet_saved = os.dup(2)
                os.dup2(null, 2)
            finally:
                os.close(null)
        _quiet_depth += 1
    try:
        yield
    finally:
        with _quiet_lock:
            _quiet_depth -= 1
            if _quiet_depth == 0:
                sys.stderr.flush()
                os.dup2(_quiet_saved, 2)
                os.close(_quiet_saved)
                _quiet_saved = -1
