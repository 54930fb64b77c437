#!/usr/bin/python3
"""Design the 255-tap low-pass filter of the 96 kHz -> 48 kHz decimator.

Eleven taps are fixed (the centre and its nearest neighbours, plus the two end
taps); the remaining 122 distinct values of the symmetric table are found by a
linear programme that keeps the response where the loudness measurement needs
it:

  * flat within 0.008 dB from 0 to 23 kHz,
  * exactly one half (-6.02 dB) at 24 kHz and exactly 1 at 0 Hz,
  * -62 dB at 25 kHz, the worst stop-band lobe at -49.3 dB near 25.6 kHz (no higher),
  * at most -80 dB from 27 kHz up, with -80.0 dB at 30 and 48 kHz and -80.1 dB
    at 36 kHz,
  * taps at an even distance from the centre below 0.00005 in magnitude.

Among the filters that satisfy all of that, it takes the one with the least
summed stop-band magnitude from 26.5 kHz up. The last step nudges one small tap
pair by a few units in the last place so that the 255 taps, summed in index
order in double precision, give exactly 1.0.

Run it with Debian's python3-scipy; it writes the table to
src/measure/measurement_resample96_taps.inc and prints the response figures.
"""
import itertools
import math
import os
import sys

import numpy as np
from scipy.optimize import linprog

FS = 96000.0
HALF = 127  # centre index; c[d] = h[127 - d] = h[127 + d]

FIXED = {
    0: 0.49994927346607854,
    1: 0.3182357568411979,
    2: 4.717177023165422e-05,
    3: -0.10588134274756626,
    5: 0.06329169733906644,
    127: -8.547277942684685e-05,
}
FREE = [d for d in range(HALF + 1) if d not in FIXED]


def db(v):
    return 20.0 * np.log10(np.abs(v))


def response_rows(freqs):
    f = np.atleast_1d(np.asarray(freqs, dtype=float))
    d = np.arange(HALF + 1)
    a = 2.0 * np.cos(2.0 * np.pi * np.outer(f, d) / FS)
    a[:, 0] = 1.0
    return a


def solve(signs, pass_step=5.0, stop_step=10.0):
    pass_dev = (10 ** (0.008 / 20) - 1) * 0.98
    # A hair under -49.3 dB on the grid, so that the lobe peak between grid points
    # stays at or below -49.3 dB.
    lobe = 10 ** (-49.32 / 20)
    floor = 10 ** (-80.0 / 20)
    fixv = np.array([FIXED.get(d, 0.0) for d in range(HALF + 1)])

    fp = np.arange(0.0, 23000.0 + 1e-9, pass_step)
    fsb = np.arange(25000.0, 48000.0 + 1e-9, stop_step)
    ap = response_rows(fp)
    asb = response_rows(fsb)
    nv, ns = len(FREE), len(fsb)

    weight = np.where(fsb >= 26500.0, 1.0, 0.0)
    c = np.concatenate([np.zeros(nv), weight])

    eye = np.eye(ns)
    zp = np.zeros((len(fp), ns))
    a_ub = np.vstack([
        np.hstack([ap[:, FREE], zp]),
        np.hstack([-ap[:, FREE], zp]),
        np.hstack([asb[:, FREE], -eye]),
        np.hstack([-asb[:, FREE], -eye]),
    ])
    b_ub = np.concatenate([
        1 + pass_dev - ap @ fixv,
        -(1 - pass_dev) + ap @ fixv,
        -asb @ fixv,
        asb @ fixv,
    ])
    cap = np.where(fsb < 27000.0, lobe, floor)
    bounds = [(-4.9e-5, 4.9e-5) if d % 2 == 0 else (None, None) for d in FREE]
    bounds += [(0.0, cv) for cv in cap]

    pins = [(0.0, 1.0), (24000.0, 0.5), (25000.0, signs[0] * 10 ** (-62.0 / 20)),
            (25600.0, signs[1] * lobe), (30000.0, signs[2] * floor),
            (36000.0, signs[3] * 10 ** (-80.1 / 20)), (48000.0, signs[4] * floor)]
    a_eq, b_eq = [], []
    for f, v in pins:
        r = response_rows(f)[0]
        a_eq.append(np.concatenate([r[FREE], np.zeros(ns)]))
        b_eq.append(v - r @ fixv)
    res = linprog(c, A_ub=a_ub, b_ub=b_ub, A_eq=np.array(a_eq), b_eq=np.array(b_eq),
                  bounds=bounds, method="highs")
    if res.status != 0:
        return None
    taps = fixv.copy()
    taps[FREE] = res.x[:nv]
    return res.fun, taps


def full_table(c):
    h = [0.0] * (2 * HALF + 1)
    for d in range(HALF + 1):
        h[HALF - d] = float(c[d])
        h[HALF + d] = float(c[d])
    return h


def seq_sum(h):
    s = 0.0
    for v in h:
        s += v
    return s


def exact_unit_sum(h):
    # Move one odd-distance pair of about 1e-3 by whole units in the last place until
    # the in-order sum is exactly 1.0; the response changes by less than 1e-15.
    d = min((d for d in FREE if d % 2 == 1), key=lambda d: abs(abs(h[HALF - d]) - 1e-3))
    base = h[HALF - d] + (1.0 - seq_sum(h)) / 2.0
    unit = math.ulp(base)
    for k in sorted(range(-4096, 4097), key=abs):
        v = base + k * unit
        h[HALF - d] = v
        h[HALF + d] = v
        if seq_sum(h) == 1.0:
            return h
    sys.exit("could not make the taps sum to exactly 1.0")


def main():
    # Which side of zero each pinned stop-band figure lies on is a free choice:
    # pick it on a coarse grid, then solve once on the fine one.
    best = None
    for signs in itertools.product((1.0, -1.0), repeat=5):
        r = solve(signs, 40.0, 40.0)
        if r is not None and (best is None or r[0] < best[0]):
            best = (r[0], signs)
    if best is None:
        sys.exit("no table meets the response")
    signs = best[1]
    r = solve(signs)
    if r is None:
        sys.exit("no table meets the response on the fine grid")
    c = r[1]
    h = exact_unit_sum(full_table(c))
    for d, v in FIXED.items():
        assert h[HALF - d] == v and h[HALF + d] == v

    cc = np.array([h[HALF - d] for d in range(HALF + 1)])
    resp = lambda f: response_rows(f) @ cc
    fp = np.arange(0.0, 23000.0 + 1e-9, 0.5)
    fs_ = np.arange(25000.0, 48000.0 + 1e-9, 0.5)
    stop = db(resp(fs_))
    print(f"signs {signs}")
    print(f"pass band 0..23 kHz: {db(resp(fp)).min():.5f} .. {db(resp(fp)).max():.5f} dB")
    print(f"24 kHz: {db(resp(24000.0))[0]:.4f} dB")
    print(f"worst from 25 kHz: {stop.max():.3f} dB at {fs_[stop.argmax()]:.1f} Hz")
    for f in (25000.0, 30000.0, 36000.0, 48000.0):
        print(f"{f / 1000:g} kHz: {db(resp(f))[0]:.3f} dB")
    print(f"largest even-distance tap: {max(abs(cc[d]) for d in range(2, HALF + 1, 2)):.3g}")
    print(f"in-order sum: {seq_sum(h)!r}")

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "measure",
                       "measurement_resample96_taps.inc")
    with open(out, "w") as f:
        f.write("// Generated by scripts/design-decimator.py; do not edit by hand.\n")
        f.write("// 255 symmetric taps of the 96 kHz -> 48 kHz low-pass, h[0] .. h[254].\n")
        for i in range(0, len(h), 3):
            f.write("    " + " ".join(f"{v!r}," for v in h[i:i + 3]) + "\n")
    print(f"wrote {os.path.normpath(out)}")


if __name__ == "__main__":
    main()
