# The package is imported from the source tree; the library comes from OMBREX_LIBRARY
# (CTest sets it to the build's libOMBREX28.so).
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
