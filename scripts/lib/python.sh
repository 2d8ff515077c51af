# The Python interpreter of the scripts and the tests, sourced by the scripts;
# tests/CMakeLists.txt reads the assignment below. Debian's Python modules
# (onnx, numpy, matplotlib, build) are visible only to the system
# interpreter, which need not be the python3 first on PATH.
python=/usr/bin/python3
