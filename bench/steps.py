#!/usr/bin/env python3
"""The start of the application and of the floor step by step (bench/steps.sh runs this inside a
private session). Both write "<step> <monotonic ns> <thread CPU ns>" lines to the file named by
TESSAWAY_BENCH_STEPS as they pass each step; this starts each `rounds` times, alternating, and
prints for each step the median time since the spawn and since the step before, with the main
thread's CPU time.

usage: steps.py <build dir> <rounds> <profiles> <platform>"""
import os, statistics, subprocess, sys, tempfile, time

build, rounds, count, platform = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
home = os.environ["HOME"]
work = tempfile.mkdtemp(dir=home)
data = os.path.join(home, "data-%d" % count)
store = os.path.join(data, "tessaway", "settings.store")
if not os.path.exists(store):
    os.makedirs(os.path.dirname(store), exist_ok=True)
    subprocess.run([os.path.join(build, "bench", "bin", "home_bench"), "write", store, str(count)], check=True,
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen", LD_LIBRARY_PATH=os.path.join(build, "testengines", "full")),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
programs = {"app": os.path.join(build, "bin", "tessaway"), "floor": os.path.join(build, "bench", "bin", "floor_bench")}
steps = {who: {} for who in programs}
for r in range(rounds):
    for who in (("app", "floor") if r % 2 == 0 else ("floor", "app")):
        path = os.path.join(work, "steps")
        if os.path.exists(path):
            os.remove(path)
        env = dict(os.environ, QT_QPA_PLATFORM=platform, TESSAWAY_BENCH_STEPS=path, XDG_DATA_HOME=data, FLOOR_ROWS=str(count))
        t0 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        proc = subprocess.Popen([programs[who]], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(path) and "first-frame" in open(path).read():
                break
            if proc.poll() is not None:
                sys.exit("%s ended with status %s before its first frame" % (who, proc.returncode))
            time.sleep(0.002)
        time.sleep(0.05)
        proc.kill()
        proc.wait()
        for line in open(path):
            step, wall, cpu = line.split()
            steps[who].setdefault(step, []).append(((int(wall) - t0) / 1e6, int(cpu) / 1e6))
print("%d profiles, %s, %d rounds; medians in ms; CPU: of the thread that passed the step (the first frame: the render thread on xcb)" % (count, platform, rounds))
for who, marks in steps.items():
    print("%s:" % who)
    before = None
    for step, values in marks.items():
        at = statistics.median(v[0] for v in values)
        since = "" if before is None else "%6.1f" % statistics.median(v[0] - w[0] for v, w in zip(values, marks[before]))
        print("  %-16s at %6.1f  since the step before %6s  (CPU %.1f)" % (step, at, since, statistics.median(v[1] for v in values)))
        before = step
