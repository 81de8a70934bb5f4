// vidra: the page resources of the execution-graph printer (graph.css,
// graph.html). They are gzipped into the program at build time and inflated
// on first use into a cache that lives until resource_cache_release. A
// resource is used only when its stream inflates completely.
#include "vidra/vidra_core.h"
#include "vidra/vidra_graphprint_internal.h"

#include <zlib.h>

#include <mutex>

namespace {

const AVClass resource_class = vd::make_av_class("ResourceManager");
// av_log takes a pointer to a pointer to the class.
const AVClass *const resource_log = &resource_class;
void *log_ctx()
{
    return const_cast<const AVClass **>(&resource_log);
}

std::mutex resource_lock;
AVDictionary *resource_cache = nullptr;  // guarded by resource_lock

} // namespace

int resource_inflate(const unsigned char *gz, size_t size, char **out)
{
    *out = nullptr;
    if (size > UINT_MAX)
        return AVERROR(EINVAL);
    char *buf = static_cast<char *>(av_malloc(RESOURCE_MAX_TEXT + 1));
    if (!buf) {
        av_log(log_ctx(), AV_LOG_ERROR, "Failed to allocate decompression buffer\n");
        return AVERROR(ENOMEM);
    }
    z_stream zs{};
    zs.next_in = const_cast<Bytef *>(gz);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = RESOURCE_MAX_TEXT;
    int ret = inflateInit2(&zs, 31);  // gzip wrapper
    if (ret != Z_OK) {
        av_log(log_ctx(), AV_LOG_ERROR, "Error during zlib initialization: %s\n", zs.msg ? zs.msg : zError(ret));
        av_free(buf);
        return AVERROR_EXTERNAL;
    }
    ret = inflate(&zs, Z_FINISH);
    const size_t text_size = zs.total_out;
    const bool full = zs.avail_out == 0;
    // Anything but the end of the stream is a truncated or damaged resource
    // (or one larger than the buffer): it is not used.
    if (ret != Z_STREAM_END) {
        if (full)
            av_log(log_ctx(), AV_LOG_WARNING, "Decompression buffer may be too small\n");
        av_log(log_ctx(), AV_LOG_ERROR, "Inflate failed: %d, %s\n", ret, zs.msg ? zs.msg : "incomplete stream");
        inflateEnd(&zs);
        av_free(buf);
        return AVERROR_INVALIDDATA;
    }
    inflateEnd(&zs);
    buf[text_size] = 0;
    *out = buf;
    return 0;
}

const char *resource_get(int id)
{
    if (id < 0 || id >= vidra_nb_embedded_resources) {
        av_log(log_ctx(), AV_LOG_ERROR, "Unable to decompress the resource with ID %d\n", id);
        return nullptr;
    }
    const EmbeddedResource &res = vidra_embedded_resources[id];
    std::lock_guard<std::mutex> lock(resource_lock);
    if (const AVDictionaryEntry *e = av_dict_get(resource_cache, res.name, nullptr, 0))
        return e->value;

    char *text = nullptr;
    int ret = resource_inflate(res.data, res.size, &text);
    if (ret >= 0) {
        ret = av_dict_set(&resource_cache, res.name, text, 0);  // stores a copy
        if (ret < 0)
            av_log(log_ctx(), AV_LOG_ERROR, "Failed to store decompressed resource in dictionary: %d\n", ret);
    }
    av_free(text);
    if (ret >= 0) {
        if (const AVDictionaryEntry *e = av_dict_get(resource_cache, res.name, nullptr, 0))
            return e->value;
        av_log(log_ctx(), AV_LOG_ERROR, "Failed to retrieve resource from dictionary after storing it\n");
    }
    av_log(log_ctx(), AV_LOG_ERROR, "Unable to decompress the resource with ID %d\n", id);
    return nullptr;
}

void resource_cache_release()
{
    std::lock_guard<std::mutex> lock(resource_lock);
    av_dict_free(&resource_cache);
}
