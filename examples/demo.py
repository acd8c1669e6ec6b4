"""A short demonstration of qel."""
import numpy as np

import qel

print(f"qel {qel.__version__} ({qel._build_profile} build)")
print("element types:", ", ".join(str(np.dtype(t)) for t in (
    "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16", "?")))
