"""The wheel carries a native library but no Python extension: it is tied to
a platform, not to a Python version or ABI (py3-none-PLATFORM), and installs
into platlib. The platform comes from setup.cfg's [bdist_wheel] plat_name,
which scripts/build-wheel.sh writes."""

from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class NativeDistribution(Distribution):
    def has_ext_modules(self):
        return True


class platform_wheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


setup(distclass=NativeDistribution, cmdclass={"bdist_wheel": platform_wheel})
