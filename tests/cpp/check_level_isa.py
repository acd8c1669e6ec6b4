#!/usr/bin/env python3
"""Checks the instructions of a binary's per-level builds.

No function may use fused multiply-add, hardware half-precision conversion or approximate reciprocals.
Every function is classed by name: the entries `LevelBuilds<...>::sse42/avx2/avx512(...)` may use their
level's instructions; every other function (the baseline entries, inline and template helpers emitted for
baseline callers, library code) must use baseline instructions only, so it runs on any x86-64 processor.
Entries matching --vector-entries must really use their level's registers (ymm at AVX2, zmm at AVX-512;
ymm at AVX-512 for the entries matching --avx512-ymm-entries, whose builds prefer 256-bit vectors, and either
for those matching --avx512-any-width-entries, whose width depends on their element types), and the
functions matching --baseline-helpers must be present out of line. An entry matching --listed-entries whose
AVX2 build computes in ymm registers (beyond moving data through them) must match a vector entry, so that a
kernel of such a family that the compiler vectorises is held to it; --list-unlisted prints every AVX2 entry
that computes in ymm registers and that no vector entry names.
"""
import argparse
import re
import subprocess
import sys

LEVELS = ("baseline", "sse42", "avx2", "avx512")
ENTRY = re.compile(r"LevelBuilds<.*>::(baseline|sse42|avx2|avx512)\(")
HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSN = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
# The statically linked Zstandard library carries BMI2 variants of its own routines and picks them at
# run time after its own CPUID test; its code is not built with our flags, so it is not checked.
ZSTD_LIBRARY = re.compile(r"^(ZSTD|ZSTDMT|HUF|FSE|HIST|ZDICT|COVER|POOL)_")

# Instructions beyond SSE2, by the lowest level whose builds may use them. `tzcnt` is left out: GCC's
# baseline code uses its encoding as `rep bsf`, which older processors run as `bsf`.
SSE3_TO_SSE42 = set(
    "addsubps addsubpd haddps haddpd hsubps hsubpd movddup movshdup movsldup lddqu fisttp "
    "pshufb pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw pmulhrsw "
    "psignb psignw psignd pmulld pmuldq pminsb pminsd pminuw pminud pmaxsb pmaxsd pmaxuw pmaxud ptest "
    "pblendw pblendvb blendps blendpd blendvps blendvpd roundps roundpd roundss roundsd pextrb pextrd "
    "pextrq pinsrb pinsrd pinsrq pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw "
    "pmovzxbd pmovzxbq pmovzxwd pmovzxwq pmovzxdq pcmpeqq pcmpgtq packusdw dpps dppd insertps "
    "extractps mpsadbw phminposuw movntdqa pcmpestri pcmpestrm pcmpistri pcmpistrm crc32 popcnt".split())
AVX2_SCALAR = set("andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx lzcnt movbe".split())
# Never used at any level: fused multiply-add, hardware half-precision conversion and approximate
# reciprocals would make a build's results differ from the baseline's.
FORBIDDEN = re.compile(r"^v?(fn?m(add|sub)|cvtph2ps|cvtps2ph|rcp|rsqrt)")
AVX512_REG = re.compile(r"%zmm|%k[0-7]\b|%[xy]mm(1[6-9]|2[0-9]|3[01])\b")
# Instructions that only move or rearrange data: a build whose ymm instructions are all of these (a block
# copied through registers) computes nothing in vectors.
DATA_MOVE = re.compile(r"^v(p?broadcast|movdq|movap|movup|movs|movnt|extract|insert|perm|zeroupper)")


def level_needed(mnemonic, operands):
    """The lowest level allowed to run this instruction."""
    m = mnemonic.split(".")[0]
    if AVX512_REG.search(operands) or "{" in operands:
        return "avx512"
    if m.startswith("v") or "%ymm" in operands or m in AVX2_SCALAR:
        return "avx2"
    if m in SSE3_TO_SSE42:
        return "sse42"
    return "baseline"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("objdump")
    ap.add_argument("binary")
    ap.add_argument("--vector-entries", default=None)
    ap.add_argument("--vector-entries-file", default=None,
                    help="one regular expression a line, added to --vector-entries; # starts a comment line")
    ap.add_argument("--avx512-ymm-entries", default=None,
                    help="entries whose AVX-512 build prefers 256-bit vectors: ymm is their vector register")
    ap.add_argument("--avx512-any-width-entries", default=None,
                    help="entries whose AVX-512 build prefers 256-bit vectors for some element types only")
    ap.add_argument("--baseline-helpers", default=None)
    ap.add_argument("--listed-entries", default=None,
                    help="entries whose AVX2 build, once it computes in ymm registers, must match a vector entry")
    ap.add_argument("--list-unlisted", action="store_true",
                    help="print the AVX2 entries that compute in ymm registers and match no vector entry, then stop")
    args = ap.parse_args()

    out = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", "-C", args.binary],
                         check=True, capture_output=True, text=True).stdout
    vector_patterns = [args.vector_entries] if args.vector_entries else []
    if args.vector_entries_file:
        with open(args.vector_entries_file, encoding="utf-8") as f:
            vector_patterns += [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
    vector_re = re.compile("|".join(vector_patterns)) if vector_patterns else None
    helper_re = re.compile(args.baseline_helpers) if args.baseline_helpers else None
    ymm_re = re.compile(args.avx512_ymm_entries) if args.avx512_ymm_entries else None
    any_width_re = re.compile(args.avx512_any_width_entries) if args.avx512_any_width_entries else None
    listed_re = re.compile(args.listed_entries) if args.listed_entries else None

    errors = []
    counts = dict.fromkeys(LEVELS, 0)
    helpers_seen = 0
    flagged = set()
    name, allowed, uses = None, "baseline", set()
    unlisted = []

    def finish():
        nonlocal helpers_seen
        if name is None:
            return
        if allowed == "avx2" and "ymm computing" in uses and not (vector_re and vector_re.search(name)):
            unlisted.append(name)
            if listed_re and listed_re.search(name):
                errors.append(f"{name}: the avx2 build is vectorised but matches no vector entry (add a line)")
        if vector_re and vector_re.search(name):
            want = {"avx2": "ymm", "avx512": "zmm"}.get(allowed)
            if allowed == "avx512" and ymm_re and ymm_re.search(name):
                want = "ymm"
            if allowed == "avx512" and any_width_re and any_width_re.search(name):
                want = "ymm or zmm" if not uses & {"ymm", "zmm"} else None
            if want and want not in uses:
                errors.append(f"{name}: the {allowed} build uses no {want} register (not vectorised?)")
        if helper_re and allowed == "baseline" and helper_re.search(name):
            helpers_seen += 1

    rank = {lvl: i for i, lvl in enumerate(LEVELS)}
    for line in out.splitlines():
        h = HEADER.match(line)
        if h:
            finish()
            name, uses = h.group(1), set()
            if ZSTD_LIBRARY.match(name):
                name = None
                continue
            entry = ENTRY.search(name)
            allowed = entry.group(1) if entry else "baseline"
            counts[allowed if entry else "baseline"] += 1
            continue
        if name is None:
            continue
        i = INSN.match(line)
        if not i:
            continue
        mnemonic = i.group(1)
        # Drop the symbolic target (`<name+0x10>`) and comments, which may contain braces.
        operands = re.sub(r"<.*$|#.*$", "", i.group(2))
        for reg in ("ymm", "zmm"):
            if "%" + reg in operands:
                uses.add(reg)
                if not DATA_MOVE.match(mnemonic):
                    uses.add(reg + " computing")
        if FORBIDDEN.match(mnemonic) and name not in flagged:
            flagged.add(name)
            errors.append(f"{name}: `{mnemonic} {operands.strip()}` is never allowed in a build")
        need = level_needed(mnemonic, operands)
        if rank[need] > rank[allowed] and name not in flagged:
            flagged.add(name)  # the first offending instruction of each function is enough
            errors.append(f"{name}: `{mnemonic} {operands.strip()}` needs {need}, the function is {allowed}")
    finish()

    if args.list_unlisted:
        print("\n".join(sorted(unlisted)))
        return 0
    if helper_re and helpers_seen == 0:
        errors.append(f"no out-of-line function matches {args.baseline_helpers}")
    print("functions by level:", ", ".join(f"{k} {v}" for k, v in counts.items()))
    for e in errors[:50]:
        print("ERROR:", e)
    if len(errors) > 50:
        print(f"... and {len(errors) - 50} more")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
