"""What the Python tests read from the environment that CTest gives them."""
import os


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (run the tests through CTest)" % name)
    return value
