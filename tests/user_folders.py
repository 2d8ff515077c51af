"""The folders a user of the README stands in, for the tests that run its
quick starts as printed.

The quick starts name the checkout $KTVAD_SRC and run in a folder of the
user's own. Here $KTVAD_SRC is a checkout laid out as after
scripts/build.sh: every top-level entry of this checkout linked in, except
that build/ is the build under test and dist/ is a folder of its own (what
the commands write there stays out of the source tree). HOME is a new
folder, so that ~/.local is too."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Written by builds and commands, never linked into the checkout's copy.
OWN_ENTRIES = {"build", "dist", ".git"}


def checkout_copy(parent, build):
    """A folder laid out as this checkout after the full build in build."""
    checkout = os.path.join(parent, "ktvad")
    os.makedirs(os.path.join(checkout, "dist"))
    os.symlink(os.path.realpath(build), os.path.join(checkout, "build"))
    for name in os.listdir(ROOT):
        if name not in OWN_ENTRIES and not name.startswith("build-"):
            os.symlink(os.path.join(ROOT, name), os.path.join(checkout, name))
    return checkout


def user_env(parent, checkout):
    """The environment of a user whose checkout is checkout: a HOME of its
    own, $KTVAD_SRC set as the README says, and none of the test suite's
    own variables."""
    home = os.path.join(parent, "home")
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KTVAD_") and k != "PYTHONPATH"}
    env.update(HOME=home, KTVAD_SRC=checkout)
    return env


def new_folder(parent, name):
    folder = os.path.join(parent, name)
    os.makedirs(folder)
    return folder


def blocks_by_place(blocks):
    """{(heading, language, n): code} for [(heading, language, code), ...],
    n counting the blocks of one language under one heading from 0."""
    found = {}
    for heading, language, code in blocks:
        n = sum(1 for h, lang, _ in found if (h, lang) == (heading, language))
        found[(heading, language, n)] = code
    return found
