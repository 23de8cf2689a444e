#!/usr/bin/env python3
"""Prints scripts/bench's table from Google Benchmark's JSON output.

    scripts/bench_table.py build/bench.json
"""
import json, sys

data = json.load(open(sys.argv[1]))
# The fastest repetition of each: on a shared machine the slower ones measure
# the neighbours as well.
best = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "iteration":
        name = b["run_name"]
        if name not in best or b["items_per_second"] > best[name]["items_per_second"]:
            best[name] = b
repetitions = max(b.get("repetitions", 1) for b in data["benchmarks"])

def ns_per_item(name):
    return 1e9 / best[name]["items_per_second"]

ctx = data["context"]
print(f"machine: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz; best of {repetitions} repetitions")
print()
print(f"{'map':<10} {'floor ns/px':>12} {'sink ns/px':>11} {'ratio':>7}")
for size in ("160/120", "336/252", "640/480"):
    floor = ns_per_item(f"MapFloor/{size}")
    sink = ns_per_item(f"MapThroughSink/{size}")
    print(f"{size.replace('/', 'x'):<10} {floor:>12.3f} {sink:>11.3f} {sink / floor:>7.3f}")
print(f"log: one line {ns_per_item('OneLogLine'):.0f} ns; a map frame's three lines "
      f"{ns_per_item('MapFrameLogLines'):.0f} ns, {100 * ns_per_item('MapFrameLogLines') / (ns_per_item('MapThroughSink/160/120') * 160 * 120):.2f} % of a 160x120 frame")
print()
frame = best["WholeFrame"]
frame_ns = ns_per_item("WholeFrame")
log_ns = ns_per_item("WholeFrameLogLines")
print("whole frame (two 336x252 maps, 640x480 BGRA):")
print(f"  {1e9 / frame_ns:,.0f} frames/s ({frame_ns / 1000:.1f} us a frame), logging {100 * log_ns / frame_ns:.2f} % of it")
print(f"  heap allocations per frame after the first: {frame['allocs_per_frame']:.0f}")
print(f"  pixel bytes copied per frame: {frame['pixel_bytes_copied_per_frame']:.0f}")
connect = best["ConnectSetupAndTeardown"]
print(f"Connect set-up and teardown (simulated camera, stop at once): "
      f"{ns_per_item('ConnectSetupAndTeardown') / 1000:.1f} us, {connect['allocs_per_connect']:.0f} allocations")
