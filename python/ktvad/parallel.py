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
document and the others go on. The workers need ktvad installed in the
Python that runs them (the wheel carries the library and the model: start
them as .venv/bin/python -m dask worker ...) and the files at the same
paths; segment_files() checks the first before it sends any file.

Needs dask.distributed (Debian's python3-distributed) on the client only for
segment_files(); segment_file() itself is plain Python, for any pool.
"""

import asyncio
import threading
import time
from typing import Any, Dict, Iterable, List, Optional

import ktvad

__all__ = ["WorkerCheckError", "segment_file", "segment_files"]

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


class WorkerCheckError(RuntimeError):
    """segment_files() found no worker, or workers that cannot run files
    (ktvad missing from their Python, or the model not loading there); the
    message names each such worker and what failed."""


def _worker_check():
    # Built here so that its function travels by value (it is local): it must
    # reach workers whose Python cannot import ktvad, to say so.
    def check(model, library):
        try:
            import ktvad as worker_ktvad
            import ktvad.parallel as worker_parallel
        except Exception as e:  # noqa: BLE001 - whatever stops the import is the answer
            return "cannot import ktvad (%s: %s)" % (type(e).__name__, e)
        try:
            with worker_ktvad.quiet():
                worker_parallel._ensure_model(model, library)
        except Exception as e:  # noqa: BLE001
            return "cannot load the model (%s: %s)" % (type(e).__name__, e)
        return None
    return check


# What to do about each failure of _worker_check().
_CHECK_HINTS = [
    ("cannot import", "Start each worker with the Python that has ktvad installed "
                      "(e.g. .venv/bin/python -m dask worker ...)"),
    ("cannot load", "model= and library= are paths as the workers see them"),
]


def _check_workers(client: Any, model: Optional[str], library: Optional[str],
                   timeout: Optional[float]) -> None:
    if not client.nthreads():
        try:
            client.wait_for_workers(1, timeout=timeout)
        except (TimeoutError, asyncio.TimeoutError):  # Dask's is asyncio's, not builtin before Python 3.11
            raise WorkerCheckError("no worker connected to the scheduler in %g s" % timeout) from None
    answers = client.run(_worker_check(), model, library, on_error="return")
    failed = ["%s: %s" % (worker, answer if isinstance(answer, str) else
                          "did not answer (%s: %s)" % (type(answer).__name__, answer))
              for worker, answer in sorted(answers.items()) if answer is not None]
    if failed:
        hints = [hint for what, hint in _CHECK_HINTS if any(what in f for f in failed)]
        raise WorkerCheckError("%d of %d workers cannot run files: %s%s" % (
            len(failed), len(answers), "; ".join(failed), "".join(". " + h for h in hints)))


def _result(future: Any, path: str, wait: float) -> Optional[Dict[str, Any]]:
    """future's document, an "error" document when its task failed, or None
    if it is not in hand after wait seconds: still running, or to run again
    because the worker holding it was lost (never wait without a limit here:
    with no worker left, that wait has no end)."""
    try:
        return future.result(timeout=wait)
    except Exception:  # noqa: BLE001 - the wait's end or the task's failure, told apart by the status
        if future.status == "error":
            e = future.exception(timeout=wait)
            return {"path": path, "error": "the task failed: %s: %s" % (type(e).__name__, e)}
        if future.status == "cancelled":
            return {"path": path, "error": "the task failed: it was cancelled"}
        return None


def segment_files(client: Any, paths: Iterable[str], model: Optional[str] = None,
                  library: Optional[str] = None, quiet: bool = True,
                  timeout: Optional[float] = 60.0) -> List[Dict[str, Any]]:
    """The documents of many files, in the order of paths, computed on the
    workers of client (a dask.distributed.Client): one task per file, each
    worker process loading the model once. model and library are paths as
    the workers see them (default: each worker's installed ktvad). See
    segment_file() for the documents and quiet.

    First every connected worker imports ktvad and loads the model (waiting
    up to timeout seconds for a first worker): if any cannot, this raises
    WorkerCheckError naming each such worker and what failed, and no file
    is sent. A task that fails on the Dask side (a worker lost more often
    than the scheduler retries) gives that file an "error" document, and so
    does every file still waiting when the scheduler has had no worker for
    timeout seconds. timeout=None waits for workers forever.
    """
    paths = list(paths)
    if not paths:
        return []
    _check_workers(client, model, library, timeout)
    futures = client.map(segment_file, paths, model=model, library=library, quiet=quiet, pure=False)
    docs = []  # type: List[Dict[str, Any]]
    no_worker_since = None
    gave_up = False
    for path, future in zip(paths, futures):
        # Once given up, no result can come: they were all on the workers.
        doc = None if gave_up and future.status != "error" else _result(future, path, 1.0)
        while doc is None:
            if client.nthreads():
                no_worker_since = None
            elif no_worker_since is None:
                no_worker_since = time.monotonic()
            gave_up = gave_up or (no_worker_since is not None and timeout is not None
                                  and time.monotonic() - no_worker_since >= timeout)
            if gave_up:
                doc = {"path": path, "error": "the task gave no result: no worker left for %g s" % timeout}
                client.cancel([future])
            else:
                doc = _result(future, path, 1.0)
        docs.append(doc)
    return docs
