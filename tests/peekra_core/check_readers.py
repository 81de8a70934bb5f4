#!/usr/bin/env python3
"""peekra's reports checked by independent readers.

Writes fixtures with peekra_make_fixture, then
  - compares container, duration, bit rate, programs and per-stream packet
    counts with mediainfo (and gst-discoverer-1.0 when installed);
  - reads every output format back with its own parser (json + jq, xmllint,
    csv, configparser, a POSIX shell for flat).
usage: check_readers.py PEEKRA MAKE_FIXTURE
"""
import configparser
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

PEEKRA, MAKE = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def peekra(*args):
    r = subprocess.run([PEEKRA, "-hide_banner", "-v", "error", *args], capture_output=True)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


FIXTURES = {
    "a.mkv": ["chapters=2", "title=Hello"],
    "b.mp4": ["format=mp4", "acodec=aac"],
    "t.ts": ["format=mpegts", "vcodec=mpeg2video", "programs=2"],
    "e.nut": ["format=nut", "vcodec=ffv1", "acodec=pcm_s16le"],
    "s.mkv": ["side_data=1", "frames=5"],
    "g.ogg": ["format=ogg", "vcodec=libtheora", "acodec=libvorbis"],
}
# mediainfo's format names of the codecs the fixtures use.
CODEC_NAMES = {"MPEG-4 Visual": "mpeg4", "MPEG Video": "mpeg2video", "MPEG Audio": "mp2", "AAC": "aac"}

work = tempfile.mkdtemp(prefix="peekra-readers-")
try:
    for name, args in FIXTURES.items():
        subprocess.run([MAKE, os.path.join(work, name), *args], check=True)

    # --- cross-check with mediainfo -----------------------------------
    have_mediainfo = shutil.which("mediainfo") is not None
    for name in FIXTURES:
        path = os.path.join(work, name)
        rc, out, err = peekra("-of", "json", "-show_format", "-show_streams", "-show_programs",
                              "-count_packets", path)
        check(rc == 0, f"{name}: exit {rc} {err}")
        rep = json.loads(out)
        fmt = rep["format"]
        check(int(fmt["size"]) == os.path.getsize(path), f"{name}: size")
        if not have_mediainfo:
            continue
        mi = json.loads(subprocess.run(["mediainfo", "--Output=JSON", "--ParseSpeed=1", path],
                                       capture_output=True, check=True).stdout)
        tracks = mi["media"]["track"]
        general = tracks[0]
        check(int(general["FileSize"]) == int(fmt["size"]), f"{name}: FileSize")
        if "Duration" in general:
            check(abs(float(general["Duration"]) - float(fmt["duration"])) < 0.05,
                  f"{name}: duration {general['Duration']} vs {fmt['duration']}")
        if "OverallBitRate" in general and "bit_rate" in fmt:
            a, b = float(general["OverallBitRate"]), float(fmt["bit_rate"])
            check(abs(a - b) / b < 0.05, f"{name}: bit rate {a} vs {b}")
        streams = rep["streams"]
        if name in ("e.nut", "g.ogg"):  # mediainfo lists no tracks of NUT files; Ogg pages differ
            continue
        video = [t for t in tracks if t["@type"] == "Video"]
        audio = [t for t in tracks if t["@type"] == "Audio"]
        pv = [s for s in streams if s["codec_type"] == "video"]
        pa = [s for s in streams if s["codec_type"] == "audio"]
        check(len(video) == len(pv) and len(audio) == len(pa), f"{name}: stream kinds")
        for mt, ps in zip(video + audio, pv + pa):
            check(CODEC_NAMES.get(mt["Format"]) == ps["codec_name"],
                  f"{name}: codec {mt['Format']} vs {ps['codec_name']}")
            if name == "a.mkv":
                check((mt.get("Default") == "Yes") == bool(ps["disposition"]["default"]) and
                      (mt.get("Forced") == "Yes") == bool(ps["disposition"]["forced"]),
                      f"{name}: dispositions {mt.get('Default')}/{mt.get('Forced')} vs {ps['disposition']}")
            if "Language" in mt and "tags" in ps:
                check(ps["tags"].get("language", "")[:2] == mt["Language"][:2], f"{name}: language")
        for mt, ps in zip(video, pv):
            check(int(mt["Width"]) == ps["width"] and int(mt["Height"]) == ps["height"],
                  f"{name}: picture size")
            if "FrameRate" in mt:
                num, den = ps["r_frame_rate"].split("/")
                check(abs(float(mt["FrameRate"]) - int(num) / int(den)) < 0.01, f"{name}: frame rate")
            if "Format_Profile" in mt and "profile" in ps:
                check(mt["Format_Profile"].split("@")[0].lower() in ps["profile"].lower(),
                      f"{name}: profile {mt['Format_Profile']} vs {ps['profile']}")
            check(ps["pix_fmt"] == "yuv420p", f"{name}: pixel format")
            if "FrameCount" in mt:
                check(int(mt["FrameCount"]) == int(ps["nb_read_packets"]),
                      f"{name}: video packets {mt['FrameCount']} vs {ps['nb_read_packets']}")
        for mt, ps in zip(audio, pa):
            check(int(mt["SamplingRate"]) == int(ps["sample_rate"]), f"{name}: sample rate")
            if "FrameCount" in mt and name != "b.mp4":  # mp4 counts samples of the edit list
                check(int(mt["FrameCount"]) == int(ps["nb_read_packets"]),
                      f"{name}: audio packets {mt['FrameCount']} vs {ps['nb_read_packets']}")
            check(int(mt["Channels"]) == ps["channels"], f"{name}: channels")
            if "ChannelLayout" in mt:
                check(mt["ChannelLayout"] == "L R" and ps["channel_layout"] == "stereo", f"{name}: layout")
        if name == "a.mkv":
            # Chapters: mediainfo lists "_HH_MM_SS_mmm": title in its menu track.
            rc, chap, _ = peekra("-of", "json", "-show_chapters", path)
            ours = {}
            for c in json.loads(chap)["chapters"]:
                ms = round(float(c["start_time"]) * 1000)
                key = "_%02d_%02d_%02d_%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
                ours[key] = c["tags"]["title"]
            menu = [t for t in tracks if t["@type"] == "Menu"]
            check(menu and menu[0].get("extra") == ours, f"{name}: chapters {ours} vs {menu}")
        if name == "t.ts":
            menus = [t for t in tracks if t["@type"] == "Menu"]
            programs = rep["programs"]
            check(len(programs) == 2 == len(menus), f"{name}: programs {len(programs)} vs {len(menus)}")
            check(sorted(p["program_num"] for p in programs) == [1, 2], f"{name}: program numbers")
            check(sorted(int(m["ID"]) for m in menus) == sorted(p["pmt_pid"] for p in programs),
                  f"{name}: PMT pids")
            for p in programs:
                check(len(p["streams"]) == 1, f"{name}: program streams")

    # --- gst-discoverer, when installed ----------------------------------
    if shutil.which("gst-discoverer-1.0"):
        for name in ("a.mkv", "g.ogg"):
            path = os.path.join(work, name)
            out = subprocess.run(["gst-discoverer-1.0", "file://" + path], capture_output=True,
                                 text=True).stdout
            rc, rep, _ = peekra("-of", "json", "-show_format", "-show_streams", path)
            rep = json.loads(rep)
            dur = float(rep["format"]["duration"])
            kinds, cur = [], None
            for line in out.splitlines():
                line = line.strip()
                if line.startswith("Duration:"):
                    h, m, sec = line.split()[1].split(":")
                    g = int(h) * 3600 + int(m) * 60 + float(sec)
                    check(abs(g - dur) < 0.1, f"{name}: gst duration {g} vs {dur}")
                elif line.startswith(("video #", "audio #")):
                    cur = {"kind": line.split()[0]}
                    kinds.append(cur)
                elif cur is not None and ":" in line:
                    k, v = line.split(":", 1)
                    cur[k.strip()] = v.strip()
            for kind in ("video", "audio"):
                ours = [st for st in rep["streams"] if st["codec_type"] == kind]
                theirs = [k for k in kinds if k["kind"] == kind]
                check(len(ours) == len(theirs), f"{name}: gst {kind} streams")
                for o, t in zip(ours, theirs):
                    if kind == "video":
                        check(int(t["Width"]) == o["width"] and int(t["Height"]) == o["height"],
                              f"{name}: gst picture size")
                    else:
                        check(int(t["Sample rate"]) == int(o["sample_rate"]), f"{name}: gst sample rate")
                        check(int(t["Channels"].split()[0]) == o["channels"], f"{name}: gst channels")
                        if "Language" in t and "tags" in o:
                            check(o["tags"].get("language", "")[:2] == t["Language"][:2],
                                  f"{name}: gst language")
    else:
        print("gst-discoverer-1.0 not installed: skipped")

    # --- streams with side data, frames -----------------------------------
    path = os.path.join(work, "s.mkv")
    rc, out, _ = peekra("-of", "json", "-show_streams", "-count_frames", "-select_streams", "v", path)
    st = json.loads(out)["streams"][0]
    types = [d["side_data_type"] for d in st.get("side_data_list", [])]
    check(sorted(types) == ["Content light level metadata", "Display Matrix", "Mastering display metadata"],
          f"stream side data {types}")
    check(int(st["nb_read_frames"]) == 5, "frames counted")
    if have_mediainfo:
        mi = json.loads(subprocess.run(["mediainfo", "--Output=JSON", path], capture_output=True,
                                       check=True).stdout)
        v = [t for t in mi["media"]["track"] if t["@type"] == "Video"][0]
        check(v.get("MaxCLL", "").startswith("1000"), "MaxCLL " + v.get("MaxCLL", ""))
        check(v.get("MaxFALL", "").startswith("400"), "MaxFALL " + v.get("MaxFALL", ""))
    rc, out, _ = peekra("-of", "xml", "-show_frames", "-show_packets", "-show_streams", "-show_log", "48", path)
    r = subprocess.run(["xmllint", "--noout", "-"], input=out, capture_output=True, text=True)
    check(rc == 0 and r.returncode == 0 and "<side_data" in out, "frames xml: " + r.stderr[:300])
    rc, out, _ = peekra("-of", "json", "-show_frames", "-show_packets", "-select_streams", "v", path)
    items = json.loads(out)["packets_and_frames"]
    pk = [i for i in items if "flags" in i]
    fr = [i for i in items if "key_frame" in i]
    check(sorted((p["pos"], p["size"]) for p in pk) == sorted((f["pkt_pos"], f["pkt_size"]) for f in fr),
          "frames carry their packets' position and size")
    runs = [peekra("-bitexact", "-of", "json", "-show_streams", "-show_format", "-show_frames", path)[1]
            for _ in range(2)]
    check(runs[0] == runs[1] and "codec_long_name" not in runs[0], "-bitexact output stable")

    # Ogg Vorbis packets carry string metadata: the packet tags.
    rc, out, _ = peekra("-of", "json", "-show_packets", "-select_streams", "a", "-show_entries",
                        "packet=stream_index:packet_tags", os.path.join(work, "g.ogg"))
    tagged = [p for p in json.loads(out)["packets"] if "tags" in p]
    check(tagged and "encoder" in tagged[0]["tags"], "ogg packet tags")
    # MPEG-2 video in TS: GOP timecodes on the frames, the stream id shown.
    rc, out, _ = peekra("-of", "json", "-show_frames", "-show_streams", "-select_streams", "v",
                        os.path.join(work, "t.ts"))
    doc = json.loads(out)
    gop = [d for f in doc["frames"] for d in f.get("side_data_list", [])
           if d["side_data_type"] == "GOP timecode"]
    check(gop and gop[0]["timecode"] == "00:00:00:00", "GOP timecode")
    check(doc["streams"][0]["id"] == "0x100", "TS stream id")
    # Theora frames: as many as gst's native decoder gives.
    if shutil.which("gst-launch-1.0"):
        r = subprocess.run(["gst-launch-1.0", "filesrc", "location=" + os.path.join(work, "g.ogg"), "!",
                            "oggdemux", "!", "theoradec", "!", "fakesink", "silent=false", "-v"],
                           capture_output=True, text=True)
        gst_frames = sum(1 for l in r.stdout.splitlines() if "chain" in l)
        rc, out, _ = peekra("-of", "json", "-count_frames", "-select_streams", "v", "-show_entries",
                            "stream=nb_read_frames", os.path.join(work, "g.ogg"))
        ours = int(json.loads(out)["streams"][0]["nb_read_frames"])
        check(r.returncode == 0 and gst_frames == ours, f"theora frames {ours} vs gst {gst_frames}")
        # Video packets of the Matroska file, as gst's demuxer hands them on.
        r = subprocess.run(["gst-launch-1.0", "filesrc", "location=" + os.path.join(work, "a.mkv"), "!",
                            "matroskademux", "name=d", "d.video_0", "!", "fakesink", "silent=false", "-v"],
                           capture_output=True, text=True)
        gst_packets = sum(1 for l in r.stdout.splitlines() if "chain" in l)
        rc, out, _ = peekra("-of", "json", "-count_packets", "-select_streams", "v", "-show_entries",
                            "stream=nb_read_packets", os.path.join(work, "a.mkv"))
        ours = int(json.loads(out)["streams"][0]["nb_read_packets"])
        check(r.returncode == 0 and gst_packets == ours, f"mkv video packets {ours} vs gst {gst_packets}")

    # --- every output format read back ----------------------------------
    path = os.path.join(work, "a.mkv")
    base = ["-show_format", "-show_streams", "-show_packets", "-show_chapters", path]

    rc, out, _ = peekra("-of", "json", *base)
    doc = json.loads(out)
    check(len(doc["packets"]) > 0 and doc["format"]["nb_streams"] == 2, "json content")
    r = subprocess.run(["jq", "-e", ".format.format_name"], input=out, capture_output=True, text=True)
    check(r.returncode == 0 and "matroska" in r.stdout, "jq")
    # Packet counts per stream from the packet list equal the counts.
    rc, cnt, _ = peekra("-of", "json", "-count_packets", "-show_entries", "stream=nb_read_packets", path)
    counts = [int(s["nb_read_packets"]) for s in json.loads(cnt)["streams"]]
    for i, n in enumerate(counts):
        check(sum(1 for p in doc["packets"] if p["stream_index"] == i) == n, f"packet count {i}")

    rc, out, _ = peekra("-of", "xml", *base)
    r = subprocess.run(["xmllint", "--noout", "-"], input=out, capture_output=True, text=True)
    check(r.returncode == 0, "xmllint: " + r.stderr[:300])

    rc, out, _ = peekra("-of", "csv", *base)
    rows = list(csv.reader(io.StringIO(out)))
    check(rows and all(r[0] in ("packet", "stream", "format", "chapter") for r in rows if r), "csv rows")
    check(sum(1 for r in rows if r and r[0] == "packet") == len(doc["packets"]), "csv packets")

    rc, out, _ = peekra("-of", "ini", *base)
    cp = configparser.ConfigParser(strict=False, interpolation=None)
    cp.read_string(out)
    check(cp.get("format", "format_name") == "matroska,webm", "ini format")
    check(cp.has_section("packets.packet.0"), "ini packet section")

    rc, out, _ = peekra("-of", "flat=s=_", "-show_format", path)
    r = subprocess.run(["sh", "-c", '. /dev/stdin; printf %s "$format_nb_streams"'], input=out,
                       capture_output=True, text=True)
    check(r.stdout == "2", "flat sourced: " + r.stdout + r.stderr)

    rc, out, _ = peekra("-of", "compact", *base)
    check(all(l.split("|")[0] in ("packet", "stream", "format", "chapter") for l in out.splitlines() if l),
          "compact lines")
    rc, out, _ = peekra("-of", "default", "-show_format", path)
    check("[FORMAT]" in out and "[/FORMAT]" in out, "default")
    rc, out, _ = peekra("-of", "mermaid", "-show_format", path)
    check(rc == 0, "mermaid accepted")
finally:
    shutil.rmtree(work, ignore_errors=True)

print("FAILED" if failures else "OK", len(failures))
sys.exit(1 if failures else 0)
