// Value formatting of the text-format context: units and prefixes, times,
// rationals, data dumps and data hashes.
#include "support.h"

#include <cmath>
#include <limits>

using namespace test_support;

namespace {

// Rows below fill this by position: {1, 1, 0, 0} asks for unit and prefix, with decimal steps and
// no hours:minutes form.
struct Settings {
    int unit, prefix, binary, sexagesimal;
};

// The text one put gives in a packet section.
template <typename Put>
std::string one_value(Settings s, Put put, int dump_format = 0, const char *hash = nullptr)
{
    // The put callable must write exactly one string value under the key "v", because the result
    // is cut out of the text around it. Every call opens its own report, so nothing carries over
    // between cases.
    AVTextOptions o = default_options();
    o.unit = s.unit;
    o.prefix = s.prefix;
    o.byte_binary_prefix = s.binary;
    o.sexagesimal = s.sexagesimal;
    o.data_dump_format = dump_format;
    Report r(&trace_plain, nullptr, &o, hash);
    EXPECT_EQ(r.open_result, 0);
    r.header(S_PACKET);
    put(r.tctx);
    r.footer();
    std::string t = r.text();
    const std::string head = "packet{v=\"", tail = "\"}";
    // The length test comes first, so that head and tail cannot overlap in a short text. An
    // integer value such as packet{v=5} has 11 characters, fewer than the 12 needed, and comes
    // back as <packet{v=5}>. The brackets make the comparison fail with the whole output in view.
    if (t.size() < head.size() + tail.size() || t.compare(0, head.size(), head) ||
        t.compare(t.size() - tail.size(), tail.size(), tail))
        return "<" + t + ">";
    return t.substr(head.size(), t.size() - head.size() - tail.size());
}

TEST(TextFormatUnits, IntegerValuesWithUnitsAndPrefixes)
{
    struct Case {
        int64_t v;
        const char *unit;
        Settings s;
        const char *expected;
    };
    // Decimal prefixes step by 1000 and binary ones by 1024. 1500 / 1000 leaves a fraction and
    // prints as 1.500000 K, whereas 2048 / 1024 is whole and prints as 2 Ki. Values under the
    // first step, and negative ones, get no prefix. INT64_MAX becomes 2^63 as a double, and over
    // 2^50 that is exactly 8192.
    const Case cases[] = {
        {1, "bit/s", {0, 1, 0, 0}, "1"},
        {1500, "bit/s", {1, 1, 0, 0}, "1.500000 Kbit/s"},
        {1500, "bit/s", {0, 1, 0, 0}, "1.500000 K"},
        {1500, "bit/s", {1, 0, 0, 0}, "1500 bit/s"},
        {1500, "bit/s", {0, 0, 0, 0}, "1500"},
        {2048, "byte", {1, 1, 1, 0}, "2 Kibyte"},
        {2048, "byte", {1, 1, 0, 0}, "2.048000 Kbyte"},
        {2048, "byte", {0, 1, 1, 0}, "2 Ki"},
        {1000, "bit/s", {1, 1, 0, 0}, "1 Kbit/s"},
        {999, "bit/s", {1, 1, 0, 0}, "999 bit/s"},
        {1023, "byte", {1, 1, 1, 0}, "1023 byte"},
        {3 << 20, "byte", {1, 1, 1, 0}, "3 Mibyte"},
        {-5, "byte", {1, 1, 1, 0}, "-5 byte"},
        {0, "bit/s", {1, 1, 0, 0}, "0 bit/s"},
        {2048, "bit/s", {1, 1, 1, 0}, "2.048000 Kbit/s"},  // binary prefixes only for bytes
        {INT64_MAX, "byte", {1, 1, 1, 0}, "8192 Pibyte"},  // the largest row
        {5000000000000000000, "bit/s", {1, 1, 0, 0}, "5000 Pbit/s"},
        {INT64_MIN, "byte", {1, 1, 1, 0}, "-9223372036854775808 byte"},
        {7, "s", {1, 0, 0, 0}, "7.000000 s"},  // whole seconds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.v) + " " + c.unit);
        EXPECT_EQ(one_value(c.s, [&](AVTextContext *t) { avtext_put_unit_value(t, "v", c.v, c.unit); }),
                  c.expected);
    }
    // Narrower integers take the integer path too.
    EXPECT_EQ(one_value({1, 1, 1, 0}, [](AVTextContext *t) { avtext_put_unit_value(t, "v", 4096u, "byte"); }),
              "4 Kibyte");
}

TEST(TextFormatUnits, SecondsAndOtherDoubles)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        const char *unit;
        Settings s;
        const char *expected;
    };
    // With the sexagesimal setting, unit and prefix are ignored: 5400.25 is 1 hour, 30 minutes and
    // 0.25 seconds. Hours are not wrapped into days, so 360000 gives 100 hours. For units other
    // than seconds the double is cut towards zero, 1.75 to 1 and -2.5 to -2, and 1e30 is held at
    // INT64_MAX, hence the same 8192 as in the integer test.
    const Case cases[] = {
        {1.5, "s", {1, 0, 0, 0}, "1.500000 s"},
        {1.5, "s", {0, 0, 0, 0}, "1.500000"},
        {1500.0, "s", {1, 1, 0, 0}, "1.500000 Ks"},
        {1500.0, "s", {0, 1, 0, 0}, "1.500000 K"},
        {0.5, "s", {1, 1, 0, 0}, "0.500000 s"},
        {5400.25, "s", {1, 1, 0, 1}, "1:30:00.250000"},
        {-5400.5, "s", {1, 0, 0, 1}, "-1:30:00.500000"},
        {0.0, "s", {0, 0, 0, 1}, "0:00:00.000000"},
        {360000.0, "s", {0, 0, 0, 1}, "100:00:00.000000"},
        {1e19, "s", {0, 0, 0, 1}, "10000000000000000000.000000"},  // beyond whole hours
        {inf, "s", {0, 0, 0, 1}, "inf"},
        {inf, "s", {1, 1, 0, 0}, "inf Ps"},
        {1.75, "bit/s", {1, 0, 0, 0}, "1 bit/s"},  // other units count whole numbers
        {-2.5, "byte", {1, 1, 1, 0}, "-2 byte"},
        {1e30, "byte", {1, 1, 1, 0}, "8192 Pibyte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.v) + " " + c.unit);
        EXPECT_EQ(one_value(c.s, [&](AVTextContext *t) { avtext_put_unit_value(t, "v", c.v, c.unit); }),
                  c.expected);
    }
}

TEST(TextFormatUnits, HugeValuesStayInsideTheTextBuffer)
{
    // Printed in full, 1e300 has 301 digits before the point, and still 286 after division by
    // 1e15. Both must be cut to 127 characters, even if that loses the unit.
    for (Settings s : {Settings{0, 0, 0, 0}, Settings{1, 1, 0, 0}}) {
        std::string v = one_value(s, [](AVTextContext *t) { avtext_put_unit_value(t, "v", 1e300, "s"); });
        EXPECT_EQ(v.size(), 127u);
        // Only the first 16 digits are compared, because later ones come from the nearest double
        // and not from the decimal number.
        EXPECT_EQ(v.rfind("1000000000000000", 0), 0u) << v;
    }
}

TEST(TextFormatTimes, TimesRationalsAndTimestamps)
{
    const AVRational sec{1, 1}, ms{1, 1000}, half{1, 2}, kilo{1000, 1};
    struct Case {
        int64_t ts;
        AVRational tb;
        int is_duration;
        Settings s;
        const char *expected;
    };
    // A value is the timestamp times its time base: 1500 * 1/1000 is 1.5 seconds. -1 * 1/2 is
    // -0.5, whose sign must survive although the hours are zero. AV_NOPTS_VALUE on a duration is
    // printed as an ordinary number, and so is 0 on a time that is not a duration.
    const Case cases[] = {
        {90, sec, 0, {1, 0, 0, 0}, "90.000000 s"},
        {1500, ms, 1, {1, 0, 0, 0}, "1.500000 s"},
        {1500, ms, 1, {0, 0, 0, 0}, "1.500000"},
        {3000, sec, 0, {1, 1, 0, 0}, "3.000000 Ks"},
        {3000, sec, 0, {0, 1, 0, 0}, "3.000000 K"},
        {5400, sec, 0, {1, 1, 0, 1}, "1:30:00.000000"},
        {-1, half, 0, {0, 0, 0, 1}, "-0:00:00.500000"},
        {0, sec, 0, {1, 0, 0, 0}, "0.000000 s"},
        {AV_NOPTS_VALUE, sec, 1, {0, 0, 0, 0}, "-9223372036854775808.000000"},
        {INT64_MAX, kilo, 0, {0, 0, 0, 1}, nullptr},  // no hours:minutes form, no overflow
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ts));
        std::string v = one_value(c.s, [&](AVTextContext *t) { avtext_put_time(t, "v", c.ts, &c.tb, c.is_duration); });
        // For INT64_MAX * 1000 seconds just the missing colon is checked, which shows that the
        // hours:minutes form was given up.
        if (c.expected)
            EXPECT_EQ(v, c.expected);
        else
            EXPECT_EQ(v.find(':'), std::string::npos) << v;
    }

    // The fraction is printed as stored, numerator first, with the given separator between the
    // parts.
    EXPECT_EQ(one_value({}, [](AVTextContext *t) { avtext_put_rational(t, "v", AVRational{30000, 1001}, ':'); }),
              "30000:1001");
    // A zero denominator is plain text here, as nothing gets divided.
    EXPECT_EQ(one_value({}, [](AVTextContext *t) { avtext_put_rational(t, "v", AVRational{-1, 0}, '/'); }), "-1/0");

    AVTextOptions o = default_options();
    // trace_plain lacks the optional-fields flag, so this option is what makes the N/A values
    // appear.
    o.show_optional_fields = 1;
    Report r(&trace_plain, nullptr, &o);
    ASSERT_EQ(r.open_result, 0);
    r.header(S_PACKET);
    avtext_put_timestamp(r.tctx, "a", 5, 0);
    avtext_put_timestamp(r.tctx, "b", 5, 1);
    // What counts as missing depends on the last argument: AV_NOPTS_VALUE for a time, 0 for a
    // duration. N/A goes through the string callback and is therefore quoted, unlike the integers
    // before it.
    avtext_put_timestamp(r.tctx, "c", AV_NOPTS_VALUE, 0);
    avtext_put_timestamp(r.tctx, "d", 0, 1);
    r.footer();
    EXPECT_EQ(r.text(), "packet{a=5,b=5,c=\"N/A\",d=\"N/A\"}");
}

TEST(TextFormatData, HexadecimalDumpColumns)
{
    // Sixteen bytes fill one row, and the seventeenth opens a second one. 0x7f is not printable
    // and shows as a dot.
    const uint8_t blob[17] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 0x7f};
    auto dump = [&](int n) {
        return one_value({}, [&](AVTextContext *t) { avtext_put_data(t, "v", blob, n); });
    };
    // The hex part is 41 columns wide: two digits per byte and a space after every second byte,
    // then padding. One byte takes 2 columns and 39 spaces, three bytes take 7 and 34.
    EXPECT_EQ(dump(17), "\n00000000: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50  ABCDEFGHIJKLMNOP"
                        "\n00000010: 7f" + std::string(39, ' ') + ".\n");
    EXPECT_EQ(dump(3), "\n00000000: 4142 43" + std::string(34, ' ') + "ABC\n");
    // Empty data still prints the leading line break, but no row.
    EXPECT_EQ(dump(0), "\n");
}

// Runs a command and returns what it printed on standard output.
bool run_capture(const std::string &cmd, std::string &out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    // Output is appended, so the caller should pass an empty string. Reading up to the end also
    // keeps the child from blocking on a full pipe before pclose() waits for it.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0;
}

// Each part must be ended by the separator, and text after the last one is dropped. Six ended
// records therefore give six parts, with empty ones kept.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1)
        parts.push_back(s.substr(start, i - start));
    return parts;
}

// Dumps and digests computed by Python's own modules, record-separated:
// hex dump, base64 dump, then MD5, SHA160, SHA256 and SHA512 digests.
const char *const python_oracle = R"(
import sys, base64, hashlib
b = bytes.fromhex(sys.argv[1])
hexdump = ""
for off in range(0, len(b), 16):
    chunk = b[off:off + 16]
    cols = "".join("%02x" % x + (" " if i % 2 else "") for i, x in enumerate(chunk))
    text = "".join(chr(x) if 32 <= x <= 126 else "." for x in chunk)
    hexdump += "\n%08x: " % off + cols.ljust(41) + text
hexdump += "\n"
b64 = "\n" + "".join(base64.b64encode(b[i:i + 60]).decode() + "\n" for i in range(0, len(b), 60))
out = [hexdump, b64] + [hashlib.new(n, b).hexdigest() for n in ("md5", "sha1", "sha256", "sha512")]
sys.stdout.write("".join(x + "\x1e" for x in out))
)";

TEST(TextFormatData, DumpsAndHashesMatchAnIndependentComputation)
{
    std::string probe;
    if (!run_capture("python3 -c 'print(1)' 2>/dev/null", probe))
        GTEST_SKIP() << "python3 is not available";

    const char *const hashes[] = {"MD5", "SHA160", "SHA256", "SHA512"};
    // The sizes sit around the row limits: 16 and 17 bytes for the hex dump, 61 for base64 with 60
    // bytes a line. 0 tests empty data.
    for (int size : {0, 1, 16, 17, 61, 200}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> blob(static_cast<size_t>(size));
        std::string hex;
        for (int i = 0; i < size; i++) {
            // The cast wraps at 256, so i = 7 gives 264 and is stored as 8.
            blob[size_t(i)] = uint8_t(i * 37 + 5);
            char h[3];
            snprintf(h, sizeof(h), "%02x", blob[size_t(i)]);
            hex += h;
        }
        std::string out;
        // The shell receives the script in single quotes, so the script must not contain one
        // itself. The quotes around the hex text keep an empty argument in place for size 0.
        ASSERT_TRUE(run_capture("python3 -c '" + std::string(python_oracle) + "' '" + hex + "'", out));
        // The dumps contain line breaks, so a control character separates the records. It cannot
        // turn up in a dump, where unprintable bytes become dots.
        std::vector<std::string> want = split(out, '\x1e');
        ASSERT_EQ(want.size(), 6u);

        const uint8_t *data = blob.data();
        EXPECT_EQ(one_value({}, [&](AVTextContext *t) { avtext_put_data(t, "v", data, size); }, 0), want[0]);
        EXPECT_EQ(one_value({}, [&](AVTextContext *t) { avtext_put_data(t, "v", data, size); }, 1), want[1]);
        for (int h = 0; h < 4; h++) {
            std::string got = one_value(
                {}, [&](AVTextContext *t) { avtext_put_data_hash(t, "v", data, size); }, 0, hashes[h]);
            // The hash names must stay in the order of the script's digests, which follow the two
            // dumps from index 2.
            EXPECT_EQ(got, std::string(hashes[h]) + ":" + want[size_t(2 + h)]);
        }
    }
}

TEST(TextFormatData, HashIsOnlyPrintedWhenChosenAndRestartsEachTime)
{
    AVTextOptions o = default_options();
    Report none(&trace_plain, nullptr, &o);
    none.header(S_PACKET);
    // Without a hash name the call prints nothing at all, not even the key.
    avtext_put_data_hash(none.tctx, "v", reinterpret_cast<const uint8_t *>("abc"), 3);
    none.footer();
    EXPECT_EQ(none.text(), "packet{}");

    Report r(&trace_plain, nullptr, &o, "MD5");
    r.header(S_PACKET);
    avtext_put_data_hash(r.tctx, "a", reinterpret_cast<const uint8_t *>("abc"), 3);
    // The same bytes again must give the same digest. State left over from the first call would
    // change it.
    avtext_put_data_hash(r.tctx, "b", reinterpret_cast<const uint8_t *>("abc"), 3);
    r.footer();
    EXPECT_EQ(r.text(), "packet{a=\"MD5:900150983cd24fb0d6963f7d28e17f72\",b=\"MD5:900150983cd24fb0d6963f7d28e17f72\"}");
}

} // namespace
