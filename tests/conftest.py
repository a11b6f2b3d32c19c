"""Settings of the whole suite."""

import os
import sys

# ONNX Runtime is found through the interpreter VANT_PYTHON names, else the
# python3 on PATH, which need not be this one: a venv's interpreter run
# without activating the venv is not on PATH. The onnxruntime package the
# tests load is this interpreter's. The tests of discovery itself set their own.
os.environ["VANT_PYTHON"] = sys.executable
