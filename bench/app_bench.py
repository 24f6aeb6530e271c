#!/usr/bin/env python3
"""Rounds of bench/app.sh, run inside its private session and X display (see there).

usage: app_bench.py <build dir> <rounds> <scenes> <csv>

The first frame is taken from outside the process: the monotonic clock is read just before the
process is spawned, and the process writes the monotonic time of its first frame to the file named
by TESSAWAY_BENCH_FIRST_FRAME (the application and the floor both do, only when it is set). CPU
time comes from /proc/<pid>/stat (user + system of every thread, 10 ms ticks), memory from
/proc/<pid>/status (VmHWM: peak, VmRSS: now)."""
import os, signal, statistics, subprocess, sys, tempfile, time

build, rounds, scenes, csv_path = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4]
app = os.path.join(build, "bin", "tessaway")
floor = os.path.join(build, "bench", "bin", "floor_bench")
home_bench = os.path.join(build, "bench", "bin", "home_bench")
idle_s = int(os.environ.get("APP_BENCH_IDLE_S", "60"))
home = os.environ["HOME"]
tick = os.sysconf("SC_CLK_TCK")
work = tempfile.mkdtemp(dir=home)
errlog = open(os.path.join(work, "stderr.log"), "w")
test_engine_env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "testengines", "full"))


def data_home(count):
    """An XDG data folder whose application store holds `count` profiles, written once."""
    path = os.path.join(home, "data-%d" % count)
    store = os.path.join(path, "tessaway", "settings.store")
    if not os.path.exists(store):
        os.makedirs(os.path.dirname(store), exist_ok=True)
        subprocess.run([home_bench, "write", store, str(count)], env=test_engine_env, check=True,
                       stdout=subprocess.DEVNULL, stderr=errlog)
    return path


def env_for(who, platform, count):
    env = dict(os.environ, QT_QPA_PLATFORM=platform)
    if who == "app-testengine":
        # The application with the test engine in place of libcorlith: no libopenconnect and the
        # twenty libraries it brings. Only to show the engine library's share of the start.
        env["LD_LIBRARY_PATH"] = test_engine_env["LD_LIBRARY_PATH"]
    if who.startswith("app"):
        env["XDG_DATA_HOME"] = data_home(count)
    else:
        env["FLOOR_ROWS"] = str(count)
    return env


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)


def main_thread_wakeups(pid):
    return status_kb(pid, "voluntary_ctxt_switches") + status_kb(pid, "nonvoluntary_ctxt_switches")


def read_mark(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text) if text else None
    except FileNotFoundError:
        return None


tap_marker = os.path.join(work, "whole-list")


def first_tap(t0, frame_ms):
    """ms from spawn until a tap on any row works: the first frame, or later the moment the
    whole list is in when the application showed its first rows before reading the rest."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        mark = read_mark(tap_marker)
        if mark is not None:
            return max(frame_ms, (mark - t0) / 1e6)
        time.sleep(0.002)
    raise RuntimeError("the application's list was not whole within 10 s of its start")


def start(who, platform, count, tap=None):
    """Spawns the application or the floor; returns (process, ms from spawn to first frame).
    With `tap` (a list), the application's time to its first tap that works is appended to it."""
    marker = os.path.join(work, "first-frame")
    for path in (marker, tap_marker):
        if os.path.exists(path):
            os.remove(path)
    env = env_for(who, platform, count)
    env["TESSAWAY_BENCH_FIRST_FRAME"] = marker
    if who.startswith("app"):
        env["TESSAWAY_BENCH_WHOLE_LIST"] = tap_marker
    t0 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    proc = subprocess.Popen([app if who.startswith("app") else floor], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=errlog)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(marker) as f:
                text = f.read().strip()
            if text:
                ms = (int(text) - t0) / 1e6
                if tap is not None:
                    tap.append(first_tap(t0, ms))
                return proc, ms
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            raise RuntimeError("%s ended with status %s before its first frame" % (who, proc.returncode))
        time.sleep(0.002)
    stop(proc)
    raise RuntimeError("%s drew no frame within 60 s" % who)


def stop(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def window_ids(pid):
    """The process's mapped top-level X windows (the window and, for the application, its tray icon)."""
    return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", ""],
                          capture_output=True, text=True).stdout.split()


def is_main_window(wid):
    text = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True, text=True).stdout
    return "375x667" in text


rows = []  # measure, unit, app values, floor values, goal, kind of goal


def add(measure, unit, app_values, floor_values, goal="", note=""):
    rows.append((measure, unit, app_values, floor_values, goal, note))


def med(values):
    return statistics.median(values) if values else None


def paired_note(app_values, floor_values):
    """The median of the ratios round by round: app and floor ran next to each other in each
    round, so a round's ratio holds better than the ratio of the medians when the load moves."""
    ratios = [a / f for a, f in zip(app_values, floor_values) if f]
    return "median of the per-round ratios %.2f" % statistics.median(ratios) if ratios else ""


def log(text):
    print(text, file=sys.stderr, flush=True)


platforms = os.environ.get("APP_BENCH_PLATFORMS", "offscreen xcb").split()
counts = [int(c) for c in os.environ.get("APP_BENCH_COUNTS", "10 10000").split()]
if "start" in scenes:
    for count in counts:
        data_home(count)
    results = {}
    for r in range(rounds):
        for platform in platforms:
            for count in counts:
                # The order of the two alternates from round to round.
                for who in (("app", "floor") if r % 2 == 0 else ("floor", "app")):
                    proc, ms = start(who, platform, count,
                                     results.setdefault(("tap", platform, count), []) if who == "app" else None)
                    time.sleep(0.3)
                    results.setdefault((who, platform, count), []).append(ms)
                    stop(proc)
            if platform == "offscreen" and 10 in counts:
                proc, ms = start("app-testengine", platform, 10)
                time.sleep(0.3)
                results.setdefault(("app-testengine", platform, 10), []).append(ms)
                stop(proc)
        log("start: round %d of %d" % (r + 1, rounds))
    for platform in platforms:
        for count in counts:
            add("first frame %s %d profiles" % (platform, count), "ms", results[("app", platform, count)],
                results[("floor", platform, count)], "<=1.25x" if count <= 10 else "<=1.4x",
                paired_note(results[("app", platform, count)], results[("floor", platform, count)]))
            # The floor's rows work from its first frame.
            add("  first tap that works (the whole list in)", "ms", results[("tap", platform, count)],
                results[("floor", platform, count)], "",
                paired_note(results[("tap", platform, count)], results[("floor", platform, count)]))
    if ("app-testengine", "offscreen", 10) in results:
        add("  the same with the test engine (no libopenconnect)", "ms", results[("app-testengine", "offscreen", 10)],
            results[("floor", "offscreen", 10)], "",
            "only to show the engine library's share; "
            + paired_note(results[("app-testengine", "offscreen", 10)], results[("floor", "offscreen", 10)]))

if "idle" in scenes:
    measured = {}
    for place in ("window", "tray"):
        for who in ("app", "floor"):
            proc, _ = start(who, "xcb", 10)
            time.sleep(2)
            if place == "tray":
                # Into the tray: the window minimised (the frameless window has no button of its own).
                for wid in filter(is_main_window, window_ids(proc.pid)):
                    subprocess.run(["xdotool", "windowminimize", wid], stderr=subprocess.DEVNULL)
            time.sleep(5)
            c0, w0, t0 = cpu_ticks(proc.pid), main_thread_wakeups(proc.pid), time.monotonic()
            time.sleep(idle_s)
            c1, w1, t1 = cpu_ticks(proc.pid), main_thread_wakeups(proc.pid), time.monotonic()
            measured[(who, place)] = dict(cpu=100.0 * (c1 - c0) / tick / (t1 - t0), wake=(w1 - w0) * 60 / (t1 - t0),
                                          hwm=status_kb(proc.pid, "VmHWM") / 1024, rss=status_kb(proc.pid, "VmRSS") / 1024,
                                          anon=status_kb(proc.pid, "RssAnon") / 1024, file=status_kb(proc.pid, "RssFile") / 1024,
                                          visible=len(window_ids(proc.pid)))
            stop(proc)
            log("idle: %s %s %s" % (who, place, measured[(who, place)]))
    for place, goal in (("window", ""), ("tray", "0")):
        add("CPU idle %s shown" % place if place == "window" else "CPU idle in the tray", "% of a core",
            [measured[("app", place)]["cpu"]], [measured[("floor", place)]["cpu"]], goal,
            "mapped X windows app/floor %d/%d" % (measured[("app", place)]["visible"], measured[("floor", place)]["visible"]))
        add("main-thread wakeups idle %s" % place, "per min", [measured[("app", place)]["wake"]],
            [measured[("floor", place)]["wake"]])
    add("peak RSS (window shown)", "MB", [measured[("app", "window")]["hwm"]], [measured[("floor", "window")]["hwm"]], "<=1.15x")
    add("steady RSS after 1 min (window shown)", "MB", [measured[("app", "window")]["rss"]],
        [measured[("floor", "window")]["rss"]], "<=1.15x")
    add("  of which anonymous (heap and stacks; window shown)", "MB", [measured[("app", "window")]["anon"]],
        [measured[("floor", "window")]["anon"]])
    add("  of which file-backed (libraries and fonts; window shown)", "MB", [measured[("app", "window")]["file"]],
        [measured[("floor", "window")]["file"]])
    add("steady RSS after 1 min (in the tray)", "MB", [measured[("app", "tray")]["rss"]],
        [measured[("floor", "tray")]["rss"]], "<=1.10x")

if "chart" in scenes:
    store = os.path.join(home, "chart.store")
    subprocess.run([home_bench, "write", store, "5"], env=test_engine_env, check=True, stdout=subprocess.DEVNULL, stderr=errlog)
    env = dict(test_engine_env, QT_QPA_PLATFORM="offscreen", QSG_RENDER_LOOP="basic", CHART_BENCH_LEAVE="1")
    out = subprocess.run([home_bench, "chart", store, "detail"], env=env, capture_output=True, text=True)
    errlog.write(out.stderr)
    kv = {}
    for line in out.stdout.split("\n"):
        f = line.split()
        if f and f[0] in ("chart", "chart_left"):
            kv.update(dict(x.split("=", 1) for x in f[1:]))
    if "cpu_pct" in kv:
        add("CPU live chart 1 sample/s (home_bench)", "% of a core", [float(kv["cpu_pct"])], [], "<=1",
            "%s frames, %s samples in %s s" % (kv["frames"], kv["samples_added"], kv["wall_s"]))
        add("RSS detail screen: start of the minute (home_bench)", "MB", [float(kv["rss_start_kb"]) / 1024], [])
        add("RSS detail screen: end of the minute (home_bench)", "MB", [float(kv["rss_end_kb"]) / 1024], [])
        if "rss_left_kb" in kv:
            add("RSS 10 s after leaving it (home_bench)", "MB", [float(kv["rss_left_kb"]) / 1024], [])
        add("peak RSS with the detail screen (home_bench)", "MB",
            [max(float(kv["hwm_kb"]), float(kv["rss_end_kb"])) / 1024], [])
    else:
        log("chart: no figures: %s" % out.stderr[-500:])

if "lists" in scenes:
    store = os.path.join(home, "lists.store")
    env = dict(test_engine_env, QT_QPA_PLATFORM="offscreen", QSG_RENDER_LOOP="basic")
    runs = []
    for r in range(3):
        subprocess.run([home_bench, "write", store, "10000"], env=test_engine_env, check=True,
                       stdout=subprocess.DEVNULL, stderr=errlog)
        out = subprocess.run([home_bench, "run", store], env=env, capture_output=True, text=True)
        errlog.write(out.stderr)
        for line in out.stdout.split("\n"):
            f = line.split()
            if f and f[0] == "run":
                runs.append(dict(x.split("=", 1) for x in f[1:]))
        log("lists: round %d of 3" % (r + 1))
    if runs:
        for key, measure, goal in (("read_ms", "10000 profiles: store read", ""),
                                   ("first_frame_ms", "10000 profiles: first frame after the read", "<=200"),
                                   ("scroll_stall_ms", "10000 profiles: longest stall scrolling", "<=16"),
                                   ("connect_stall_ms", "10000 profiles: longest stall on a connect", "<=16"),
                                   ("add_stall_ms", "10000 profiles: longest stall on an added profile", "<=16")):
            add(measure + " (home_bench)", "ms", [float(r[key]) for r in runs], [], goal)

if "store" in scenes:
    out = subprocess.run([home_bench, "storewrite", os.path.join(home, "write.store")], env=test_engine_env,
                         capture_output=True, text=True)
    errlog.write(out.stderr)
    for line in out.stdout.split("\n"):
        f = line.split()
        if f and f[0] == "storewrite":
            kv = dict(x.split("=", 1) for x in f[1:])
            add("store: one write of %s kB (median of 7)" % (int(kv["file_bytes"]) // 1024), "ms", [float(kv["write_ms"])], [],
                "", "max %s ms" % kv["write_max_ms"])
            add("store: burst of 50 writes until the last", "ms", [float(kv["burst50_ms"])], [])

errlog.close()
# The table, and the CSV (measure,unit,app,floor,ratio,goal,app rounds,floor rounds,note).
print("\n%-64s %-11s %9s %9s %7s %8s   %s" % ("", "unit", "app", "floor", "ratio", "goal", "rounds app / floor; note"))
with open(csv_path, "w") as csv:
    csv.write("measure,unit,app,floor,ratio,goal,app_rounds,floor_rounds,note\n")
    for measure, unit, a, f, goal, note in rows:
        ma, mf = med(a), med(f)
        ratio = ma / mf if ma is not None and mf else None
        fmt = lambda v: "" if v is None else ("%.3f" % v if abs(v) < 10 else "%.1f" % v)
        rounds_text = " ".join(fmt(x) for x in a) + (" / " + " ".join(fmt(x) for x in f) if f else "")
        print("%-64s %-11s %9s %9s %7s %8s   %s%s" % (measure, unit, fmt(ma), fmt(mf) or "-",
                                                    "%.2f" % ratio if ratio is not None else "-", goal,
                                                    rounds_text, ("; " + note) if note else ""))
        clean = lambda text: text.replace(",", ";")
        csv.write("%s,%s,%s,%s,%s,%s,%s,%s,%s\n" % (clean(measure), unit, fmt(ma), fmt(mf),
                                                   "%.2f" % ratio if ratio is not None else "", goal,
                                                   " ".join(fmt(x) for x in a), " ".join(fmt(x) for x in f), clean(note)))
print("\nCSV: %s" % csv_path)
log_lines = open(os.path.join(work, "stderr.log")).read().splitlines()
if log_lines:
    counts = {}
    for line in log_lines:
        counts[line] = counts.get(line, 0) + 1
    print("stderr of the processes (%d lines), most frequent:" % len(log_lines))
    for line, n in sorted(counts.items(), key=lambda x: -x[1])[:6]:
        print("%6d %s" % (n, line[:150]))
