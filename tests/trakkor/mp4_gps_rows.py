#!/usr/bin/env python3
"""Independent reader for the extractor tests: walks the ISO base media boxes
of an MP4 file, finds the track whose handler is 'meta' and whose sample
description is 'gpmd', reads every sample and prints the GPS5 rows of its
GPMF payload (after SCAL) with their times, one row per line:

    <latitude> <longitude> <altitude> <UTC time to the millisecond>

Row j of m in a sample spanning t0..t1 has the time t0 + j/m (t1 - t0).
With --chunks first, prints the largest samples-per-chunk of that track."""
import datetime
import struct
import sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl'}


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            return
        yield kind, pos + header, pos + size
        pos += size


def tracks(data):
    def walk(start, end, trak):
        for kind, cs, ce in boxes(data, start, end):
            if kind == b'trak':
                t = {}
                for _ in walk(cs, ce, t):
                    pass
                yield t
            elif kind in CONTAINERS:
                yield from walk(cs, ce, trak)
            elif trak is not None:
                trak[kind] = data[cs:ce]
    return list(walk(0, len(data), None))


def samples(t):
    mdhd = t[b'mdhd']
    if mdhd[0] == 1:
        creation, = struct.unpack('>Q', mdhd[4:12])
        scale, = struct.unpack('>I', mdhd[20:24])
    else:
        creation, = struct.unpack('>I', mdhd[4:8])
        scale, = struct.unpack('>I', mdhd[12:16])
    creation -= 2082844800
    n, = struct.unpack('>I', t[b'stts'][4:8])
    deltas = []
    for e in range(n):
        c, d = struct.unpack('>II', t[b'stts'][8 + 8 * e:16 + 8 * e])
        deltas += [d] * c
    uniform, count = struct.unpack('>II', t[b'stsz'][4:12])
    sizes = [uniform] * count if uniform else list(
        struct.unpack('>%dI' % count, t[b'stsz'][12:12 + 4 * count]))
    if b'co64' in t:
        n, = struct.unpack('>I', t[b'co64'][4:8])
        chunks = list(struct.unpack('>%dQ' % n, t[b'co64'][8:8 + 8 * n]))
    else:
        n, = struct.unpack('>I', t[b'stco'][4:8])
        chunks = list(struct.unpack('>%dI' % n, t[b'stco'][8:8 + 4 * n]))
    n, = struct.unpack('>I', t[b'stsc'][4:8])
    stsc = [struct.unpack('>III', t[b'stsc'][8 + 12 * e:20 + 12 * e]) for e in range(n)]
    # Samples per chunk of every chunk, from the runs of the table.
    per_chunk = []
    for e, (first, spc, _) in enumerate(stsc):
        last = stsc[e + 1][0] - 1 if e + 1 < len(stsc) else len(chunks)
        per_chunk += [spc] * (last - first + 1)
    offsets = []
    for c, off in enumerate(chunks):
        for _ in range(per_chunk[c]):
            if len(offsets) < count:
                offsets.append(off)
                off += sizes[len(offsets) - 1]
    time = 0
    for i in range(count):
        yield offsets[i], sizes[i], creation + time / scale, creation + (time + deltas[i]) / scale
        time += deltas[i]


def klv(data, start, end):
    pos = start
    while pos + 8 <= end:
        key = data[pos:pos + 4]
        if key == b'\0\0\0\0':
            pos += 4
            continue
        typ, ssize, repeat = data[pos + 4], data[pos + 5], struct.unpack('>H', data[pos + 6:pos + 8])[0]
        size = ssize * repeat
        yield key, typ, ssize, repeat, pos + 8
        pos += 8 + (size + 3) // 4 * 4


def gps5_rows(data, start, end):
    for key, typ, ssize, repeat, at in klv(data, start, end):
        if typ == 0:
            yield from gps5_rows(data, at, at + ssize * repeat)
        if key == b'STRM':
            scal = None
            for k, ty, ss, rp, a in klv(data, at, at + ssize * repeat):
                if k == b'SCAL':
                    scal = struct.unpack('>%dl' % rp, data[a:a + 4 * rp])
                if k == b'GPS5':
                    for r in range(rp):
                        v = struct.unpack('>5l', data[a + 20 * r:a + 20 * r + 20])
                        yield rp, [v[e] / scal[e] for e in range(5)]


def utc_text(seconds):
    ms = round(seconds * 1000)
    whole, ms = divmod(ms, 1000)
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=whole)
    return t.strftime('%Y-%m-%dT%H:%M:%S') + '.%03dZ' % ms


def main():
    chunks = sys.argv[1] == '--chunks'
    data = open(sys.argv[-1], 'rb').read()
    for t in tracks(data):
        hdlr, stsd = t.get(b'hdlr'), t.get(b'stsd')
        if not hdlr or not stsd or hdlr[8:12] != b'meta' or stsd[12:16] != b'gpmd':
            continue
        if chunks:
            n, = struct.unpack('>I', t[b'stsc'][4:8])
            print(max(struct.unpack('>III', t[b'stsc'][8 + 12 * e:20 + 12 * e])[1] for e in range(n)))
            continue
        for off, size, t0, t1 in samples(t):
            rows = list(gps5_rows(data, off, off + size))
            for j, (m, v) in enumerate(rows):
                print('%.6f %.6f %.6f %s' % (v[0], v[1], v[2], utc_text(t0 + j / m * (t1 - t0))))


if __name__ == '__main__':
    main()
