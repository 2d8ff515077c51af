# The project's facts, each written here once: the version of the library and
# its packages, and the model's file name. Sourced by the scripts; CMake
# (CMakeLists.txt), dotnet/Directory.Build.props and the Python package
# read the assignments below, one NAME=VALUE a line, no quotes.
version=1.1.0
model_file=ggml-silero-v6.2.0.bin

# python_module_with_facts SOURCE DEST: the Python package's __init__.py with
# the facts above written in, for a copy that has no checkout beside it (the
# wheel, the Windows zip).
python_module_with_facts() {
    sed "s/^_PACKAGED_FACTS = None\$/_PACKAGED_FACTS = {\"version\": \"$version\", \"model_file\": \"$model_file\"}/" \
        "$1" > "$2"
    grep -q '^_PACKAGED_FACTS = {' "$2" || { echo "$1 has no _PACKAGED_FACTS = None line" >&2; return 1; }
}
