"""Many files on a Dask cluster, one model per worker process.

    from dask.distributed import Client
    from ktvad.parallel import segment_files

    client = Client("tcp://scheduler:8786")        # or Client(n_workers=2) on one machine
    for doc in segment_files(client, paths):
        print(doc)       # {"path": ..., "segments": [{"t0_ms": ..., "t1_ms": ...}]} or {"path": ..., "error": ...}

Each worker process loads the model once, on its first file (the library's
model is process-wide, and its detections run one at a time per process, so
one thread per worker process is enough). Every file gives one document,
with its path, in the order of paths; a file that fails gives an "error"
document and the others go on. The workers need ktvad installed (the wheel
carries the library and the model) and the files at the same paths.

Needs dask.distributed (Debian's python3-distributed) on the client only for
segment_files(); segment_file() itself is plain Python, for any pool.
"""

import threading
from typing import Any, Dict, Iterable, List, Optional

import ktvad

__all__ = ["segment_file", "segment_files"]

# This process's model: the path loaded, and how often (the tests read it).
_lock = threading.Lock()
_state = {"model": None, "loads": 0, "files": 0}  # type: Dict[str, Any]


def _ensure_model(model: Optional[str], library: Optional[str]) -> None:
    with _lock:
        wanted = model if model is not None else ktvad.model_path()
        if _state["model"] != wanted:
            _state["model"] = None  # a failed load leaves no model behind
            ktvad.library(library).load(wanted)
            _state["model"] = wanted
            _state["loads"] += 1


def segment_file(path: str, model: Optional[str] = None, library: Optional[str] = None,
                 quiet: bool = True) -> Dict[str, Any]:
    """The document of one file, as the command-line host writes it with
    --with-path: {"path": path, "segments": [{"t0_ms": .., "t1_ms": ..}, ...]}
    or {"path": path, "error": message}. Never raises for a bad file.

    The model (default: ktvad.model_path() of this process) is loaded on the
    first call in a process and kept; library is as for ktvad.library().
    quiet keeps the engine's lines off this process's standard error during
    the call (ktvad.quiet(): everything written to descriptor 2 meanwhile is
    dropped).
    """
    try:
        if quiet:
            with ktvad.quiet():
                _ensure_model(model, library)
                found = ktvad.library(library).segments(path)
        else:
            _ensure_model(model, library)
            found = ktvad.library(library).segments(path)
    except (ktvad.KtvadError, ValueError, TypeError, OSError) as e:
        return {"path": path, "error": str(e)}
    finally:
        with _lock:
            _state["files"] += 1
    return {"path": path, "segments": [{"t0_ms": t0, "t1_ms": t1} for t0, t1 in found]}


def segment_files(client: Any, paths: Iterable[str], model: Optional[str] = None,
                  library: Optional[str] = None, quiet: bool = True) -> List[Dict[str, Any]]:
    """The documents of many files, in the order of paths, computed on the
    workers of client (a dask.distributed.Client): one task per file, each
    worker process loading the model once. model and library are paths as
    the workers see them (default: each worker's installed ktvad). See
    segment_file() for the documents and quiet. A task that fails on the
    Dask side (a worker lost more often than the scheduler retries) gives
    that file an "error" document too.
    """
    paths = list(paths)
    futures = client.map(segment_file, paths, model=model, library=library, quiet=quiet, pure=False)
    docs = []
    for path, future in zip(paths, futures):
        try:
            docs.append(future.result())
        except Exception as e:  # noqa: BLE001 - whatever Dask raises belongs to this file alone
            docs.append({"path": path, "error": "the task failed: %s: %s" % (type(e).__name__, e)})
    return docs
