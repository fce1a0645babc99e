"""Prints, for every code point Python's Unicode database assigns (surrogates aside), the code
point and the code points of its str.lower(), in hexadecimal: "130 69 307"."""

import sys
import unicodedata

out = []
for code in range(0x110000):
    category = unicodedata.category(chr(code))
    if category in ("Cn", "Cs"):
        continue
    out.append(" ".join(f"{ord(c):x}" for c in chr(code) + chr(code).lower()))
sys.stdout.write("\n".join(out) + "\n")
