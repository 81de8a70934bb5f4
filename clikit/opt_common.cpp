// Start-up preamble of the media tools: the early pass over the arguments,
// the report file, the log level and the process-wide CPU and allocation
// settings.
#include "clikit/opt_common.h"

#include "clikit/media_owners.h"
#include "clikit/opt_common_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Set by the early pass (prescan_cmdline) for a plain -hide_banner, and by the
// "hide_banner" row.
int banner_hidden = 0;

namespace {

// Report state. The report is written from every thread that logs, so the
// line prefix state and the writes are guarded by one mutex.
std::mutex report_mutex;
// Null until open_report_file has opened the report. Once it is set, further calls of that
// function return 0 without opening another file.
FILE *report_file = nullptr;
// Messages above this level stay out of the report. It is separate from the console's level, so
// the report can hold debug lines that the console hides.
int report_file_level = AV_LOG_DEBUG;
// State that av_log_format_line2 reads and updates: nonzero when the next text begins a new line
// and needs its prefix, zero while a line is still being continued.
int report_print_prefix = 1;

struct LogLevelName {
    const char *name;
    int level;
};
constexpr LogLevelName log_level_names[] = {
    {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

// Sets rest to the text after the prefix, and only on a match; on false it keeps its old value.
bool starts_with(const char *text, const char *prefix, const char **rest)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0)
        return false;
    *rest = text + n;
    return true;
}

// Writes one argument for the report's command-line echo.
void write_report_argument(FILE *f, const char *arg)
{
    // Arguments made up of these characters alone are echoed bare; one other character puts the
    // whole argument in quotes.
    static const char plain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,-./:@_";
    // Masking comes first, so that both the bare and the quoted form are written without the URL
    // password.
    std::string text = vd::mask_url_passwords(arg);
    if (text.find_first_not_of(plain) == std::string::npos) {
        std::fputs(text.c_str(), f);
        return;
    }
    std::fputc('"', f);
    for (unsigned char c : text) {
        // These four keep a special meaning inside a shell's double quotes, so each gets a
        // backslash. Bytes outside printable ASCII follow as hex, a tab as \x09.
        if (c == '\\' || c == '"' || c == '`' || c == '$')
            std::fprintf(f, "\\%c", c);
        else if (c < 32 || c > 126)
            std::fprintf(f, "\\x%02x", c);
        else
            std::fputc(c, f);
    }
    std::fputc('"', f);
}

// Opens the file for writing, emptying an old one; outside Windows only its owner may read or
// write it. Returns null with errno set on failure.
FILE *create_private_file(const char *path)
{
#ifdef _WIN32
    return open_utf8_path(path, "w");
#else
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // An older file of that name keeps its mode on O_TRUNC: narrow it too.
    if (::fchmod(fd, 0600) < 0) {
        int err = errno;
        ::close(fd);
        // close may overwrite errno, and the caller reports the reason from it.
        errno = err;
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "w");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
#endif
}

} // namespace

namespace vd {

std::string mask_url_passwords(const char *arg)
{
    std::string s = arg;
    size_t pos = 0;
    while ((pos = s.find("://", pos)) != std::string::npos) {
        size_t auth = pos + 3;
        size_t end = s.find_first_of("/?#", auth);
        if (end == std::string::npos)
            end = s.size();
        // Takes the last '@' before the host ends, so a password that itself holds an '@' is
        // masked whole.
        size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= auth && at < end) {
            size_t colon = s.find(':', auth);
            // The colon must lie before the '@' with at least one character between them. In
            // "u@h:80" it belongs to the port, and nothing is replaced.
            if (colon != std::string::npos && colon + 1 < at)
                s.replace(colon + 1, at - colon - 1, "***");
        }
        // Go on right after this scheme: another URL may begin inside what
        // looked like its authority ("x@rtmp://u:p@h").
        pos = auth;
    }
    return s;
}

} // namespace vd

void restrict_dll_search()
{
#ifdef _WIN32
    SetDllDirectoryA("");
#endif
    // Elsewhere the dynamic loader never searches the current directory on
    // its own, and its search path is fixed at start.
}

// Passes each message to the default callback for the console, then formats it again for the
// report. It takes report_mutex, which is not recursive, so code holding that mutex must not call
// av_log while this callback is installed.
void report_log_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    va_list vl2;
    // Formatting uses up a va_list, so the console output and the two possible formatting passes
    // each need their own copy.
    va_copy(vl2, vl);
    av_log_default_callback(ctx, level, fmt, vl);

    std::lock_guard<std::mutex> lock(report_mutex);
    // Lines longer than the usual 1024 bytes (the configuration line) are
    // formatted again at their full length rather than cut.
    char line[1024];
    va_list vl3;
    va_copy(vl3, vl2);
    int prefix_before = report_print_prefix;
    int len = av_log_format_line2(ctx, level, fmt, vl2, line, sizeof(line), &report_print_prefix);
    va_end(vl2);
    std::string long_line;
    const char *text = line;
    // The returned length leaves out the terminator: 1023 characters just fit, 1024 do not.
    if (len >= static_cast<int>(sizeof(line))) {
        try {
            long_line.resize(static_cast<size_t>(len) + 1);
            // The first pass has already moved the prefix state on. Without this reset the second
            // pass could leave out the line's prefix.
            report_print_prefix = prefix_before;
            av_log_format_line2(ctx, level, fmt, vl3, long_line.data(), len + 1, &report_print_prefix);
            text = long_line.c_str();
        } catch (const std::bad_alloc &) {
        }
    }
    va_end(vl3);
    if (report_file && level <= report_file_level) {
        std::fputs(text, report_file);
        // Flushing after each message keeps the report current even if the process later aborts.
        std::fflush(report_file);
    }
}

// Writes the bare text to stdout with no level filter and no prefix, as the information options
// need.
void stdout_log_callback(void *, int, const char *fmt, va_list vl)
{
    std::vfprintf(stdout, fmt, vl);
}

// Opens the report and installs its callback. settings holds key=value pairs split by colons, such
// as "file=%p.log:level=32", and may be null for the defaults. Returns 0 or a negative error code.
int open_report_file(const char *settings, FILE **out)
{
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        if (report_file)
            return 0;
    }

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);

    std::string name_template = "%p-%t.log";
    bool level_given = false;
    int level = 0;
    int parsed = 0;
    const char *env = settings;
    while (env && *env) {
        char *key = nullptr, *val = nullptr;
        int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
        if (ret < 0) {
            // A value with no readable pair at all, such as "1", is no error: it just turns the
            // report on with the defaults.
            if (parsed)
                av_log(nullptr, AV_LOG_ERROR, "Failed to parse VDREPORT environment variable: %s\n",
                       vd::err_text(ret).c_str());
            break;
        }
        // Both strings are owned from here on, so the early return for a bad level releases them
        // too.
        const vd::AvMemPtr<char> key_owner(key), val_owner(val);
        parsed++;
        // The parser stops at the colon, which has to be skipped before the next key is read.
        if (*env)
            env++;
        if (!std::strcmp(key, "file")) {
            name_template = val;
        } else if (!std::strcmp(key, "level")) {
            char *tail = nullptr;
            long v = std::strtol(val, &tail, 10);
            if (*tail || v < INT_MIN || v > INT_MAX) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                return AVERROR(EINVAL);
            }
            level = static_cast<int>(v);
            level_given = true;
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in VDREPORT\n", key);
        }
    }

    std::string filename;
    try {
        // Expands %p to the tool's name, %t to the start time and %% to a percent sign. Other
        // letters vanish along with their percent sign, as does a lone one at the end: "a%%b%x%"
        // gives "a%b".
        for (size_t i = 0; i < name_template.size(); i++) {
            char c = name_template[i];
            if (c != '%') {
                filename += c;
                continue;
            }
            if (++i == name_template.size())
                break;
            switch (name_template[i]) {
            case 'p': filename += tool_name; break;
            case 't': {
                char stamp[64];
                std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                filename += stamp;
                break;
            }
            case '%': filename += '%'; break;
            default: break;
            }
        }
    } catch (const std::bad_alloc &) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
        return AVERROR(ENOMEM);
    }

    int file_level;
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        // An explicit level wins, even a lower one. Otherwise the report is at least as detailed
        // as the console: trace (56) raises the default debug (48), info (32) leaves it.
        if (level_given)
            report_file_level = level;
        else if (av_log_get_level() > report_file_level)
            report_file_level = av_log_get_level();
        // Copied under the lock so that the start message below can be logged without holding it.
        file_level = report_file_level;
    }

    FILE *f = create_private_file(filename.c_str());
    if (!f) {
        // Saved at once, since logging may change errno before it is used twice below.
        int err = errno;
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", filename.c_str(),
               std::strerror(err));
        return AVERROR(err);
    }
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        report_file = f;
    }
    // Installed after report_file is set and before the start message, so that this message can
    // reach the report as well.
    av_log_set_callback(report_log_callback);
    if (out)
        *out = f;
    av_log(nullptr, AV_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n"
           "Log level: %d\n",
           tool_name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec, filename.c_str(), file_level);
    return 0;
}

// Reads optional flags, then an optional level, and applies both only once the whole argument is
// valid. "repeat+level+verbose" clears the flags, sets the level prefix and selects verbose.
int set_log_level(void *, const char *, const char *arg)
{
    VD_ASSERT_AT(arg, "clikit/cmdutils");
    int flags = av_log_get_flags();
    int level = av_log_get_level();
    if (!*arg)
        return 0;

    const char *p = arg;
    int tokens = 0;
    while (*p) {
        const char *token = p;
        char cmd = 0;
        if (*token == '+' || *token == '-')
            cmd = *token++;
        if (!tokens && !cmd)
            flags = 0;  // an unsigned first flag gives the flags from scratch
        const char *rest = nullptr;
        int bit;
        bool inverted = false;
        if (starts_with(token, "repeat", &rest)) {
            // This library flag hides repeated lines, while "repeat" asks to show them, so the
            // sense is turned round: "repeat" clears the bit and "-repeat" sets it.
            bit = AV_LOG_SKIP_REPEATED;
            inverted = true;
        } else if (starts_with(token, "level", &rest)) {
            bit = AV_LOG_PRINT_LEVEL;
        } else if (starts_with(token, "time", &rest)) {
            bit = AV_LOG_PRINT_TIME;
        } else if (starts_with(token, "datetime", &rest)) {
            bit = AV_LOG_PRINT_DATETIME;
        } else {
            break;
        }
        bool set = cmd != '-';
        if (inverted)
            set = !set;
        if (set)
            flags |= bit;
        else
            flags &= ~bit;
        p = rest;
        tokens++;
    }
    // A plain "verbose" has already zeroed flags in the loop before it turned out to be no flag
    // name. The current flags are restored here.
    if (!tokens)
        flags = av_log_get_flags();
    // Nothing follows the flags, so the level stays as it was.
    if (!*p) {
        av_log_set_flags(flags);
        av_log_set_level(level);
        return 0;
    }
    // Only a plus is skipped: a minus belongs to the number, so that "-8" is read as level -8.
    if (*p == '+')
        p++;

    bool found = false;
    for (const auto &n : log_level_names) {
        if (!std::strcmp(n.name, p)) {
            level = n.level;
            found = true;
            break;
        }
    }
    if (!found) {
        char *tail = nullptr;
        errno = 0;
        long v = std::strtol(p, &tail, 10);
        if (*p && !*tail && errno != ERANGE && v >= INT_MIN && v <= INT_MAX) {
            level = static_cast<int>(v);
            found = true;
        }
    }
    if (!found) {
        av_log(nullptr, AV_LOG_FATAL,
               "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
        for (const auto &n : log_level_names)
            av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", n.name);
        av_log(nullptr, AV_LOG_FATAL, "Possible flags are:\n");
        av_log(nullptr, AV_LOG_FATAL, "\"repeat\"\n");
        av_log(nullptr, AV_LOG_FATAL, "\"level\"\n");
        av_log(nullptr, AV_LOG_FATAL, "\"time\"\n");
        av_log(nullptr, AV_LOG_FATAL, "\"datetime\"\n");
        return AVERROR(EINVAL);
    }
    av_log_set_flags(flags);
    av_log_set_level(level);
    return 0;
}

// Uses the default name and level. When the early pass has already opened the report, this does
// nothing.
int enable_report(void *, const char *, const char *)
{
    return open_report_file(nullptr, nullptr);
}

int set_max_alloc(void *, const char *, const char *arg)
{
    char *tail = nullptr;
    errno = 0;
    long long max = std::strtoll(arg ? arg : "", &tail, 10);
    // Takes a plain count of bytes: "1M" is refused because of the letter left over, as are empty,
    // negative and overflowing values.
    if (!arg || !*arg || *tail || errno == ERANGE || max < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg ? arg : "");
        return AVERROR(EINVAL);
    }
    av_max_alloc(static_cast<size_t>(max));
    return 0;
}

int set_cpu_flags(void *, const char *, const char *arg)
{
    // Starts from the current flags, so that an argument with a plus or minus sign changes that
    // set instead of an empty one.
    unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
    int ret = av_parse_cpu_caps(&flags, arg ? arg : "");
    if (ret < 0)
        return ret;
    av_force_cpu_flags(static_cast<int>(flags));
    return 0;
}

int set_cpu_count(void *, const char *, const char *arg)
{
    static const AVOption opts[] = {
        {.name = "count", .help = nullptr, .offset = 0, .type = AV_OPT_TYPE_INT,
         .default_val = {.i64 = -1}, .min = -1, .max = INT_MAX, .flags = 0, .unit = nullptr},
        {},
    };
    static const AVClass cls = vd::make_av_class("cpucount", opts);
    // The option functions expect an object whose first member points to its AVClass; this pointer
    // alone serves as one.
    const AVClass *pclass = &cls;
    int count = -1;
    int ret = av_opt_eval_int(&pclass, opts, arg ? arg : "", &count);
    if (ret < 0)
        return ret;
    av_cpu_force_count(count);
    return 0;
}

// Applies the log level, report and banner options ahead of the regular parsing. The level goes
// first because open_report_file compares the report's level with it.
void prescan_cmdline(int argc, char **argv, const OptionEntry *entries)
{
    // The table ends at the row with a null name. A row whose flags contradict its type aborts the
    // program here.
    for (const OptionEntry *po = entries; po->name; po++) {
        if (po->flags & OPTF_PER_FILE)
            VD_ASSERT_AT(po->flags & ((1 << 11) | (1 << 12) | (1 << 15)), "clikit/cmdutils");
        if (po->type != OPT_TYPE_FUNC)
            VD_ASSERT_AT((po->type == OPT_TYPE_FUNC) || !(po->flags & (1 << 0)), "clikit/cmdutils");
        else
            VD_ASSERT_AT(!(po->flags & ((1 << 8) | (1 << 9))), "clikit/cmdutils");
    }

    int idx = argv_find_option(argc, argv, entries, "loglevel");
    if (!idx)
        idx = argv_find_option(argc, argv, entries, "v");
    // An option standing last has no value to read and is passed over.
    if (idx && idx + 1 < argc && argv[idx + 1])
        set_log_level(nullptr, "loglevel", argv[idx + 1]);

    idx = argv_find_option(argc, argv, entries, "report");
    char *env = read_env_utf8("VDREPORT");
    if (idx || env) {
        open_report_file(env, nullptr);
        // Taken only after open_report_file has returned, since that function locks the same mutex
        // itself. The echo is written with fputs, not av_log, for the same reason.
        std::lock_guard<std::mutex> lock(report_mutex);
        if (FILE *f = report_file) {
            std::fputs("Command line:\n", f);
            for (int i = 0; i < argc; i++) {
                write_report_argument(f, argv[i]);
                std::fputc(i < argc - 1 ? ' ' : '\n', f);
            }
            std::fflush(f);
        }
    }
    av_free(env);

    idx = argv_find_option(argc, argv, entries, "hide_banner");
    if (idx) {
        // Skips the dash and an optional slash. A spelling such as "-nohide_banner" does not begin
        // with the name and leaves the banner on.
        const char *key = argv[idx] + 1;
        if (*key == '/')
            key++;
        const char *rest;
        if (starts_with(key, "hide_banner", &rest))
            banner_hidden = 1;
    }
}
