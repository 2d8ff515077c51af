"""What the Python tests read from the environment that CTest gives them, and
the project's facts (scripts/lib/project.sh, where each is written once)."""
import os
import re

PROJECT_FACTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "scripts", "lib", "project.sh")


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (run the tests through CTest)" % name)
    return value


def project_fact(name):
    """The value of NAME=VALUE in scripts/lib/project.sh."""
    with open(PROJECT_FACTS, encoding="utf-8") as f:
        return re.search(r"^%s=(.+)$" % re.escape(name), f.read(), re.M).group(1)
