#!/usr/bin/env python3
"""Reads the formatters' output of the synthetic tree back with independent
readers: python json and jq, xmllint (well-formedness and a schema) and
ElementTree, python csv (also for compact), configparser, and dash sourcing
the flat output.

usage: check_readers.py TF_FIXTURE_PRINT FIXTURE_XSD
"""
import configparser
import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PRINTER, XSD = sys.argv[1], sys.argv[2]

TITLE = 'Say "hi" \\ $(touch canary) `touch canary` <&> \'q\''
COMMENT = 'line1\nline2\r\tend\x01'
APP_VERSION = '1.0|b,c=d;e'
EMOJI = '\U0001F3AC \u00fcn\u00ef'
BAD_UTF8 = 'a\ufffdb\ufffdc'
FILENAME = 'in,put "clip"|name.mp4'

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print('FAIL:', what)


def run(of, cwd=None):
    res = subprocess.run([PRINTER, '-of', of], capture_output=True, cwd=cwd)
    if res.returncode != 0:
        raise SystemExit('%s -of %s failed (%d): %s' % (PRINTER, of, res.returncode, res.stderr.decode()))
    return res.stdout


def check_json():
    docs = {}
    for of in ('json', 'json=c=1'):
        doc = json.loads(run(of).decode('utf-8'))
        docs[of] = doc
        s0 = doc['streams'][0]
        check(s0['tags']['title'] == TITLE, of + ': title')
        check(s0['tags']['comment'] == COMMENT, of + ': comment')
        check(s0['tags']['application version'] == APP_VERSION, of + ': key with a blank')
        check(s0['tags']['emoji'] == EMOJI, of + ': emoji')
        check(s0['tags']['bad_utf8'] == BAD_UTF8, of + ': replaced invalid UTF-8')
        check(s0['tags']['empty'] == '', of + ': empty value')
        check('duration' not in s0, of + ': optional value left out')
        check(s0['side_data_list'][0]['rotation'] == -90, of + ': negative integer')
        check([e['type'] for e in doc['packets_and_frames']] == ['packet', 'frame', 'packet'], of + ': mixed types')
        check(len(doc['packets_and_frames'][1]['side_data_list']) == 2, of + ': nested array')
        check(doc['format']['filename'] == FILENAME and doc['format']['2pass'] == 1, of + ': format')
    check(docs['json'] == docs['json=c=1'], 'compact json holds the same document')

    # jq as a second, independent parser.
    res = subprocess.run(['jq', '-e', '--arg', 't', TITLE,
                          '.streams[0].tags.title == $t and (.packets_and_frames | length) == 3'],
                         input=run('json'), capture_output=True)
    check(res.returncode == 0, 'jq reads the json output: ' + res.stderr.decode())

    # A value refused in fail mode leaves a valid document.
    doc = json.loads(run('json=sv=fail').decode('utf-8'))
    check('bad_utf8' not in doc['streams'][0]['tags'], 'json=sv=fail drops the refused value')
    check(doc['streams'][0]['tags']['empty'] == '', 'json=sv=fail keeps the other values')


def check_xml():
    for of in ('xml', 'xml=q=1'):
        out = run(of)
        res = subprocess.run(['xmllint', '--noout', '-'], input=out, capture_output=True)
        check(res.returncode == 0, of + ': xmllint: ' + res.stderr.decode())
        root = ET.fromstring(out)
        ns = '{urn:media-suite:schema:peekra}' if of != 'xml' else ''
        check(root.tag == ns + 'peekra', of + ': root element ' + root.tag)
        s0 = root.find('streams/stream')
        tags = {t.get('key'): t.get('value') for t in s0.findall('tags/tag')}
        check(tags.get('title') == TITLE, of + ': title')
        # Attribute values are normalised by the parser: line breaks and tabs
        # read as blanks; the control code was replaced by validation.
        check(tags.get('comment') == 'line1 line2  end\ufffd', of + ': comment %r' % tags.get('comment'))
        check(tags.get('application version') == APP_VERSION, of + ': tag key with a blank')
        check(tags.get('bad_utf8') == BAD_UTF8, of + ': replaced invalid UTF-8')
        check(s0.get('duration') is None, of + ': optional value left out')
        fmt = root.find('format')
        check(fmt.get('filename') == FILENAME, of + ': filename')
        check(fmt.get('_2pass') == '1' and fmt.get('format_name') == 'mov,mp4', of + ': keys as XML names')
        check([e.tag for e in root.find('packets_and_frames')] == ['packet', 'frame', 'packet'], of + ': mixed')

    res = subprocess.run(['xmllint', '--noout', '--schema', XSD, '-'], input=run('xml=x=1'), capture_output=True)
    check(res.returncode == 0, 'xml=x=1 validates against the schema: ' + res.stderr.decode())


def check_csv():
    rows = list(csv.reader(io.StringIO(run('csv').decode('utf-8'), newline='')))
    check([r[0] for r in rows] == ['stream', 'stream', 'packet', 'frame', 'packet', 'format'], 'csv: row kinds')
    s0 = rows[0]
    check(s0[1:5] == ['0', 'h264', 'High 4:4:4 #1', '30000/1001'], 'csv: stream values %r' % s0[1:5])
    check(s0[7:13] == [TITLE, COMMENT, APP_VERSION, EMOJI, BAD_UTF8, ''], 'csv: tag values %r' % s0[7:13])
    check(s0[13:] == ['Display Matrix', '-90', '0 1\n-1 0'], 'csv: side data %r' % s0[13:])
    check(rows[5] == ['format', FILENAME, '2', '1', 'mov,mp4', 'isom', 'suite 1.0'], 'csv: format %r' % rows[5])


def check_compact():
    # A CSV reader with '|' as delimiter and '\\' as escape character splits
    # the compact lines at the unescaped separators only.
    rows = list(csv.reader(io.StringIO(run('compact').decode('utf-8'), newline=''),
                           delimiter='|', escapechar='\\', quoting=csv.QUOTE_NONE))
    check([r[0] for r in rows] == ['stream', 'stream', 'packet', 'frame', 'packet', 'format'], 'compact: row kinds')
    s0 = dict(f.split('=', 1) for f in rows[0][1:])
    check(s0['tag:title'] == TITLE, 'compact: title %r' % s0['tag:title'])
    check(s0['tag:application version'] == APP_VERSION, 'compact: escaped separator')
    check(s0['side_data/display_matrix:rotation'] == '-90', 'compact: typed side data')
    fmt = dict(f.split('=', 1) for f in rows[5][1:])
    check(fmt['filename'] == FILENAME and fmt['tag:encoder'] == 'suite 1.0', 'compact: format %r' % fmt)


def check_flat():
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, 'report.sh'), 'wb') as f:
            f.write(run('flat=s=_'))
        names = ['streams_stream_0_tags_title', 'streams_stream_0_tags_comment',
                 'streams_stream_0_tags_application_version', 'streams_stream_0_tags_emoji',
                 'streams_stream_0_bit_rate', 'packets_and_frames_frame_0_side_data_list_side_data_1_matrix',
                 'packets_and_frames_packet_1_pts', 'format_filename', 'format_2pass', 'format_format_name']
        script = 'set -eu; . ./report.sh; printf "%s\\0" ' + ' '.join('"$%s"' % n for n in names)
        res = subprocess.run(['dash', '-c', script], cwd=tmp, capture_output=True)
        check(res.returncode == 0, 'dash sources the flat output: ' + res.stderr.decode())
        check(not os.path.exists(os.path.join(tmp, 'canary')), 'flat output ran a command substitution')
        values = res.stdout.decode('utf-8').split('\0')[:-1]
        # Line breaks stay escaped in the shell value; everything else reads
        # back as it was.
        expected = [TITLE, COMMENT.replace('\n', '\\n').replace('\r', '\\r'), APP_VERSION, EMOJI,
                    '128000', '0 1\\n-1 0', '1024', FILENAME, '1', 'mov,mp4']
        check(values == expected, 'flat values read by dash %r' % values)


def ini_unescape(text):
    out, i = [], 0
    simple = {'b': '\b', 't': '\t', 'n': '\n', 'f': '\f', 'r': '\r'}
    while i < len(text):
        if text[i] == '\\' and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt in simple:
                out.append(simple[nxt])
                i += 2
            elif nxt == 'x':
                out.append(chr(int(text[i + 2:i + 6], 16)))
                i += 6
            else:
                out.append(nxt)
                i += 2
        else:
            out.append(text[i])
            i += 1
    return ''.join(out)


def check_ini():
    parser = configparser.ConfigParser(delimiters=('=',), comment_prefixes=('#',), interpolation=None,
                                       strict=True, empty_lines_in_values=False)
    parser.optionxform = str
    parser.read_string(run('ini').decode('utf-8'))
    check(parser.sections() == [
        'streams.stream.0', 'streams.stream.0.tags', 'streams.stream.0.side_data_list.side_data.0',
        'streams.stream.1', 'packets_and_frames.packet.0', 'packets_and_frames.frame.0',
        'packets_and_frames.frame.0.side_data_list.side_data.0',
        'packets_and_frames.frame.0.side_data_list.side_data.1', 'packets_and_frames.packet.1',
        'format', 'format.tags'], 'ini sections %r' % parser.sections())
    tags = parser['streams.stream.0.tags']
    check(ini_unescape(tags['title']) == TITLE, 'ini: title')
    check(ini_unescape(tags['comment']) == COMMENT, 'ini: comment')
    check(ini_unescape(tags['application version']) == APP_VERSION, 'ini: value with "="')
    check(ini_unescape(parser['streams.stream.0']['profile']) == 'High 4:4:4 #1', 'ini: value with ":" and "#"')
    check(parser['packets_and_frames.packet.1']['pts'] == '1024', 'ini: mixed array numbering')


for fn in (check_json, check_xml, check_csv, check_compact, check_flat, check_ini):
    fn()
if failures:
    sys.exit('%d reader check(s) failed' % len(failures))
print('all reader checks passed')
