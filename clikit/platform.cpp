// Platform layer: UTF-8 command line, environment, paths, executable path.
#include "clikit/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace vd {

namespace {

// Decodes one code point at s[i]; returns its length or 0 when malformed.
size_t utf8_decode(std::string_view s, size_t i, char32_t &cp)
{
    // Doesn't check bounds: i must be below s.size(), and later bytes are read only after the
    // length test. The cast matters where char is signed, since bytes from 0x80 up would turn
    // negative.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length. It is used at the end to refuse
        // overlong forms: C0 80 decodes to 0, which is below 0x80.
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < len)
        return 0;
    for (size_t k = 1; k < len; k++) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Surrogates are refused too, as they are not characters by themselves and could not survive a
    // trip through UTF-16.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool starts_with(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

} // namespace

bool utf8_valid(std::string_view text)
{
    char32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_decode(text, i, cp);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

// Builds the result aside, so out keeps its old value when the input is malformed. A sequence
// never gives more units than it has bytes, so the reserved size is enough.
bool utf8_to_utf16(std::string_view in, std::u16string &out)
{
    std::u16string r;
    r.reserve(in.size());
    char32_t cp;
    for (size_t i = 0; i < in.size();) {
        size_t n = utf8_decode(in, i, cp);
        if (!n)
            return false;
        i += n;
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 after the subtraction. Its upper ten bits give D83D and its
            // lower ten give DE00.
            cp -= 0x10000;
            r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            r.push_back(static_cast<char16_t>(cp));
        }
    }
    out = std::move(r);
    return true;
}

// The strict reverse of utf8_to_utf16: a surrogate without its partner fails the conversion and
// leaves out unchanged. The reserved size is only a start, since one unit can take three bytes.
bool utf16_to_utf8(std::u16string_view in, std::string &out)
{
    std::string r;
    r.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // Steps over the low half, which the line above has already used: D83D DE00 gives
            // 0x1F600.
            i++;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            r.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    out = std::move(r);
    return true;
}

// Expects an absolute path with backslashes, because Windows takes a prefixed path literally and
// no longer resolves "/", "." or "..". fopen_utf8 gets the full path first for that reason.
std::u16string extended_length_path(std::u16string_view path)
{
    static constexpr std::u16string_view extended = u"\\\\?\\";
    static constexpr std::u16string_view object_manager = u"\\??\\";
    static constexpr std::u16string_view device = u"\\\\.\\";
    // 259 characters plus the terminator fill the classic limit of 260. Paths that already have a
    // special prefix must not get a second one.
    if (path.size() <= 259 || starts_with(path, extended) || starts_with(path, object_manager) ||
        starts_with(path, device))
        return std::u16string(path);
    // A network path loses its two leading backslashes: \\server\share\f becomes
    // \\?\UNC\server\share\f.
    if (starts_with(path, u"\\\\"))
        return std::u16string(u"\\\\?\\UNC\\") + std::u16string(path.substr(2));
    return std::u16string(extended) + std::u16string(path);
}

#ifdef _WIN32

// Windows forms; they follow the same rules as the tested helpers above.
bool command_line_utf8(std::vector<std::string> &args)
{
    int n = 0;
    LPWSTR *wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv)
        return false;
    std::vector<std::string> r;
    // An empty list counts as failure. One argument that can't be converted fails the whole call,
    // and args is then left as it was.
    bool ok = n > 0;
    for (int i = 0; ok && i < n; i++) {
        std::string s;
        ok = utf16_to_utf8(reinterpret_cast<const char16_t *>(wargv[i]), s);
        r.push_back(std::move(s));
    }
    // The array comes from CommandLineToArgvW as a single block, so one LocalFree releases it,
    // whether or not the conversion worked.
    LocalFree(wargv);
    if (ok)
        args = std::move(r);
    return ok;
}

// False has two meanings: errno is EINVAL for malformed text, but isn't set here when the variable
// is missing. To tell them apart, a caller has to clear errno beforehand.
bool getenv_utf8(const char *name, std::string &value)
{
    std::u16string wname;
    if (!utf8_to_utf16(name, wname)) {
        errno = EINVAL;
        return false;
    }
    const wchar_t *w = _wgetenv(reinterpret_cast<const wchar_t *>(wname.c_str()));
    if (!w)
        return false;
    if (!utf16_to_utf8(reinterpret_cast<const char16_t *>(w), value)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

FILE *fopen_utf8(const char *path, const char *mode)
{
    std::u16string wpath, wmode;
    if (!utf8_to_utf16(path, wpath) || !utf8_to_utf16(mode, wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    std::u16string full;
    if (wpath.starts_with(u"\\\\?\\") || wpath.starts_with(u"\\??\\")) {
        full = wpath;
    } else {
        auto *wp = reinterpret_cast<const wchar_t *>(wpath.c_str());
        // With no buffer the call returns the size needed, terminator included. The second call
        // returns the length without it, so m >= n means the path no longer fits, for instance
        // after a change of directory.
        DWORD n = GetFullPathNameW(wp, 0, nullptr, nullptr);
        if (!n) {
            errno = EINVAL;
            return nullptr;
        }
        std::u16string buf(n, u'\0');
        DWORD m = GetFullPathNameW(wp, n, reinterpret_cast<wchar_t *>(buf.data()), nullptr);
        if (!m || m >= n) {
            errno = EINVAL;
            return nullptr;
        }
        buf.resize(m);
        full = extended_length_path(buf);
    }
    return _wfopen(reinterpret_cast<const wchar_t *>(full.c_str()),
                   reinterpret_cast<const wchar_t *>(wmode.c_str()));
}

std::string executable_path()
{
    std::u16string buf(260, u'\0');
    while (buf.size() <= 32768) {
        DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t *>(buf.data()),
                                     static_cast<DWORD>(buf.size()));
        if (!n)
            return {};
        // A result that fills the buffer means the path was cut, so the buffer is doubled and the
        // call repeated.
        if (n < buf.size()) {
            buf.resize(n);
            std::string r;
            if (!utf16_to_utf8(buf, r))
                return {};
            for (char &c : r)
                if (c == '\\')
                    c = '/';
            return r;
        }
        buf.resize(buf.size() * 2);
    }
    return {};
}

#else

// Does nothing here and leaves args alone; false says that no converted command line is available.
bool command_line_utf8(std::vector<std::string> &)
{
    return false;
}

// Follows the Windows form: a malformed name or value sets EINVAL, a missing variable only returns
// false, and value changes only on success.
bool getenv_utf8(const char *name, std::string &value)
{
    if (!utf8_valid(name)) {
        errno = EINVAL;
        return false;
    }
    const char *v = std::getenv(name);
    if (!v)
        return false;
    if (!utf8_valid(v)) {
        errno = EINVAL;
        return false;
    }
    value = v;
    return true;
}

FILE *fopen_utf8(const char *path, const char *mode)
{
    if (!utf8_valid(path)) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, mode);
}

std::string executable_path()
{
    std::string buf(256, '\0');
    while (buf.size() <= 65536) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        // readlink adds no terminator and cuts silently, so a completely full buffer can't be told
        // from a cut path and is retried at twice the size. An empty string reports failure.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
    return {};
}

#endif

} // namespace vd
