#!/usr/bin/env python3
"""Turns a json_bench run (--benchmark_format=json, repetitions) into a
table: medians in ns per byte of each side's own bytes, and ratios of whole
document times from the same run (above 1 means ours is faster)."""
import collections
import json
import sys

OPS = [  # (our benchmark, peer, what the ratio must reach)
    ("TextRead_Vorn", "TextRead_Rapidjson", 1.0),
    ("TextWrite_Vorn", "TextWrite_RapidjsonAscii", 1.0),
    ("QxmiUnpack_Vorn", "QxmiUnpack_Msgpack", 1.0),
    ("QxmiPack_Vorn", "QxmiPack_Msgpack", 2.0),
]


def main():
    data = json.load(open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin)
    times = collections.defaultdict(list)
    per_byte = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name, shape, scale = b["run_name"].split("/")[:3]
        name = name[3:] if name.startswith("BM_") else name
        t = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        times[(name, shape, scale)].append(t)
        if b.get("bytes_per_second"):
            per_byte[(name, shape, scale)] = b["bytes_per_second"] * t / 1e9
    med = {k: sorted(v)[len(v) // 2] for k, v in times.items()}
    labels = ["streams", "config", "metadata", "integers", "text"]
    fails = []
    for ours, peer, goal in OPS:
        print(f"\n{ours} vs {peer} (goal {goal}x); ns/byte ours / peer, ratio")
        print("| shape | 1x | 4x | 16x | 16x/1x |")
        print("|---|---|---|---|---|")
        for shape in sorted({k[1] for k in med if k[0] == ours}, key=int):
            cells = []
            base = None
            last = None
            for scale in ("1", "4", "16"):
                k, p = (ours, shape, scale), (peer, shape, scale)
                if k not in med:
                    cells.append("-")
                    continue
                nb = med[k] / per_byte[k] if per_byte.get(k) else float("nan")
                cell = f"{nb:.2f}"
                if p in med:
                    pb = med[p] / per_byte[p] if per_byte.get(p) else float("nan")
                    r = med[p] / med[k]
                    cell += f" / {pb:.2f}, {r:.2f}x"
                    if r < goal:
                        fails.append(f"{ours} {labels[int(shape)]} {scale}x {r:.2f}x")
                cells.append(cell)
                if scale == "1":
                    base = nb
                last = nb
            flat = f"{last / base:.2f}" if base and last else "-"
            if base and last and last / base > 1.25:
                fails.append(f"{ours} {labels[int(shape)]} flat {last / base:.2f}")
            print(f"| {labels[int(shape)]} | " + " | ".join(cells) + f" | {flat} |")
    sim = [(k, v) for k, v in med.items() if k[0] == "TextRead_Simdjson"]
    if sim:
        print("\nTextRead_Vorn / simdjson DOM parse (time ratio, simdjson's time over ours)")
        for (n, shape, scale), v in sorted(sim, key=lambda kv: (int(kv[0][1]), int(kv[0][2]))):
            o = med.get(("TextRead_Vorn", shape, scale))
            if o:
                print(f"  {labels[int(shape)]} {scale}x: simdjson {v / per_byte[(n, shape, scale)]:.2f} ns/B,"
                      f" ours {o / per_byte[('TextRead_Vorn', shape, scale)]:.2f} ns/B, {v / o:.2f}x")
    print("\nnot met: " + (", ".join(fails) if fails else "none"))


main()
