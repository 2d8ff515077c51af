"""ktvad from Python: voice activity detection through ctypes.

    import ktvad
    ktvad.load(ktvad.model_path())      # the model shipped with the package
    ktvad.segments("speech.wav")        # [(320, 2270), (3270, 4410), ...]
    ktvad.segments(samples)             # float samples: lists, array('f'), numpy
    ktvad.unload()

Failures raise KtvadError with the library's message. Standard library only.
"""

import array
import ctypes
import ctypes.util
import json
import os
import struct
import sys
import threading

__all__ = ["KtvadError", "Library", "library", "find_library", "model_path", "load", "unload",
           "segments", "version", "last_error"]

_INT_MAX = 2**31 - 1
_HERE = os.path.dirname(os.path.abspath(__file__))
# In a checkout this package is python/ktvad/: the build and the set-up's
# model are two folders up.
_CHECKOUT = os.path.dirname(os.path.dirname(_HERE))
_MODEL_NAME = "ggml-silero-v5.bin"
# Buffer format prefixes that mean this machine's byte order.
_NATIVE_ORDER = ("@", "=", "<" if sys.byteorder == "little" else ">")

if sys.platform == "win32":
    _NAMES = ("ktvad.dll", "libktvad.dll")
elif sys.platform == "darwin":
    _NAMES = ("libktvad.1.dylib", "libktvad.dylib")
else:
    _NAMES = ("libktvad.so.1", "libktvad.so")


class KtvadError(Exception):
    """A failed ktvad call; str(error) and error.message are the library's message."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def _decode(raw):
    # Messages are UTF-8, except when a path in them is not (then the
    # undecodable bytes come back as they do from os.fsdecode).
    return raw.decode("utf-8", "surrogateescape")


def _path_bytes(path):
    # A C string ends at the first NUL, so such a path would name another file.
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw


def find_library(path=None):
    """The library to load: path if given, else the first of: the copy
    bundled in this package, $KTVAD_LIBRARY, the checkout's build/, and the
    system loader's (by its default name)."""
    if path is not None:
        return os.fspath(path)
    bundled = _first_file(_HERE, _NAMES)
    if bundled:
        return bundled
    env = os.environ.get("KTVAD_LIBRARY")
    if env:
        return env
    built = _first_file(os.path.join(_CHECKOUT, "build"), _NAMES)
    if built:
        return built
    return ctypes.util.find_library("ktvad") or _NAMES[0]


def _first_file(folder, names):
    for name in names:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def model_path():
    """The path of the VAD model shipped with this package (in a checkout:
    the one the set-up leaves in .deps/models/). Raises KtvadError when
    there is none; then pass your own model file to load()."""
    found = _first_file(_HERE, (_MODEL_NAME,)) or _first_file(
        os.path.join(_CHECKOUT, ".deps", "models"), (_MODEL_NAME,))
    if found is None:
        raise KtvadError("no %s shipped with the ktvad package in %s; pass a model path to load()"
                         % (_MODEL_NAME, _HERE))
    return found


class Library:
    """One loaded copy of the ktvad shared library.

    The model is process-wide inside the library, so every Library object on
    the same file shares it.
    """

    def __init__(self, path=None):
        self.path = find_library(path)
        try:
            lib = ctypes.CDLL(self.path)
        except OSError as e:
            raise KtvadError("cannot load the ktvad library %s: %s" % (self.path, e)) from None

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

    def version(self):
        """The library's version text, "MAJOR.MINOR.PATCH"."""
        return _decode(self._version())

    def last_error(self):
        """The library's last-error text: shared by all threads, see README."""
        return _decode(self._last_error())

    def load(self, model_path):
        """Loads the VAD model at model_path (str, bytes or os.PathLike).
        A path holding a NUL character raises ValueError, as open() does."""
        if self._load(_path_bytes(model_path)) != 0:
            raise KtvadError(self.last_error())

    def unload(self):
        """Releases the model; harmless when none is loaded."""
        self._unload()

    def segments(self, audio):
        """Speech segments as a list of (start_ms, end_ms) tuples.

        audio is a WAV file path (str, bytes or os.PathLike), or mono 16 kHz
        samples scaled to -1..1: a numpy array or other object with the
        buffer protocol, or a sequence of numbers. float32 buffers are passed
        to the library as they are; float64, float16 and byte-swapped floats
        are first converted to a float32 copy (4 bytes per sample on top of
        the input). Integer buffers (int16 and the like) raise TypeError:
        divide them by 32768 (or their full scale) first. Raises KtvadError
        with the library's message on failure, and ValueError for a path
        holding a NUL character, as open() does.
        """
        if isinstance(audio, (str, bytes, os.PathLike)):
            return self._run(self._segments_file, _path_bytes(audio))
        pcm, n = _float32_samples(audio)
        return self._run(self._segments_pcm, pcm, n)

    def _run(self, fn, *args):
        address = fn(*args)
        if not address:
            # No document could be made; the shared text is all there is.
            raise KtvadError(self.last_error())
        try:
            text = ctypes.string_at(address)
        finally:
            self._free(address)
        doc = json.loads(_decode(text))
        if "error" in doc:
            raise KtvadError(doc["error"])
        return [(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


# Buffer format letters of integers and their names, for the refusal.
_INTEGER_FORMATS = {"b": "int", "h": "int", "i": "int", "l": "int", "q": "int", "n": "int",
                    "B": "uint", "H": "uint", "I": "uint", "L": "uint", "Q": "uint", "N": "uint",
                    "?": "bool"}
_FLOAT_FORMATS = ("f", "d", "e")


def _float32_samples(audio):
    """(samples, count) for ktvad_segments_pcm: a ctypes float array on the
    caller's memory when it is native float32, on a float32 copy otherwise."""
    dtype = getattr(audio, "dtype", None)
    if dtype is not None and hasattr(audio, "astype"):
        # numpy and alike: refuse integers by name, convert floats in one step.
        kind = getattr(dtype, "kind", None)
        if kind in ("i", "u", "b"):
            raise TypeError("expected float samples scaled to -1..1, got %s" % dtype)
        if kind == "f":
            audio = audio.astype("=f4", copy=False)
    try:
        view = memoryview(audio)
    except TypeError:
        view = None
    if view is None:
        view = memoryview(array.array("f", audio))
    if view.ndim > 1:
        raise ValueError("expected one-dimensional samples, got %d dimensions" % view.ndim)
    order, letter = "", view.format
    if letter[:1] in "@=<>!":
        order, letter = letter[:1], letter[1:]
    if letter in _INTEGER_FORMATS:
        name = _INTEGER_FORMATS[letter]
        if name != "bool":
            name += str(8 * view.itemsize)
        raise TypeError("expected float samples scaled to -1..1, got %s" % name)
    if letter not in _FLOAT_FORMATS:
        raise TypeError("expected float samples, got a buffer of format %r" % view.format)
    n = view.nbytes // view.itemsize
    if n == 0:
        return None, 0  # the library reports it
    if n > _INT_MAX:
        raise ValueError("too many samples for one call: %d" % n)
    kind = ctypes.c_float * n
    native = order in _NATIVE_ORDER + ("",)
    if native and letter == "d":
        return kind.from_buffer(array.array("f", view)), n
    if not native or letter != "f":
        unpacked = struct.iter_unpack(view.format, view.tobytes())
        return kind.from_buffer(array.array("f", (x for (x,) in unpacked))), n
    if view.c_contiguous and not view.readonly:
        return kind.from_buffer(view), n
    return kind.from_buffer_copy(view.tobytes()), n


_default = None
_default_lock = threading.Lock()


def library(path=None):
    """The module's shared Library: loaded on first use from path (or as
    find_library() says); a later call with another path replaces it."""
    global _default
    with _default_lock:
        if _default is None or (path is not None and find_library(path) != _default.path):
            _default = Library(path)
        return _default


def load(model_path):
    library().load(model_path)


def unload():
    library().unload()


def segments(audio):
    return library().segments(audio)


def version():
    return library().version()


def last_error():
    return library().last_error()
