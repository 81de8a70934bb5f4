// vidra: the process-wide list of hardware devices, created from
// -init_hw_device / -qsv_device specifications or on demand by decoders.
#define VD_SOURCE_PATH "clikit/vidra_hw"
#include "vidra/vidra_hw_internal.h"
#include "vidra/vidra_opt_internal.h"

#include <cstring>
#include <string>

// Keeps the process-wide device list and turns option strings or decoder requests into entries on
// it. A specification is parsed left to right into type, name, device and options, then the device
// is created or derived through two replaceable function pointers, and only a successful result is
// appended. Lookups by name or type scan the list and hand out borrowed pointers, which stay valid
// until hwdev_release_all empties it. Names are checked or generated before a device is created,
// because the name is what later options use to refer to it.
HwDeviceEntry **hw_devices = nullptr;
int nb_hw_devices = 0;

namespace {

// Both creation paths go through this pointer, so a test that swaps it covers specifications and
// on-demand creation alike.
HwDeviceCreateFn device_create = av_hwdevice_ctx_create;
HwDeviceDeriveFn device_derive = av_hwdevice_ctx_create_derived;

// Appends a new zeroed entry; null on allocation failure.
HwDeviceEntry *hw_device_add()
{
    // The entry itself is a separate allocation and the array holds only pointers, so an
    // HwDeviceEntry pointer given to a caller does not depend on where the array lies. The helper
    // gets the address of the counter as well as that of the array.
    return static_cast<HwDeviceEntry *>(append_new_element(
        reinterpret_cast<void ***>(&hw_devices), sizeof(HwDeviceEntry), &nb_hw_devices));
}

// Frees the newest entry along with its name and its reference to the device. The list must not be
// empty, since the count is decremented before it is used as the index.
void hw_device_drop_last()
{
    HwDeviceEntry *dev = hw_devices[--nb_hw_devices];
    av_freep(&dev->name);
    av_buffer_unref(&dev->device_ref);
    av_free(dev);
    hw_devices[nb_hw_devices] = nullptr;
}

} // namespace

// The two pointers are set independently: passing a function and null replaces creation while
// derivation goes back to the library.
void hwdev_set_creators(HwDeviceCreateFn create, HwDeviceDeriveFn derive)
{
    device_create = create ? create : av_hwdevice_ctx_create;
    device_derive = derive ? derive : av_hwdevice_ctx_create_derived;
}

// Names are compared exactly, case included. The result still belongs to the list, so the caller
// must not free it.
HwDeviceEntry *hwdev_find_by_name(const char *name)
{
    for (int i = 0; i < nb_hw_devices; i++)
        if (!std::strcmp(hw_devices[i]->name, name))
            return hw_devices[i];
    return nullptr;
}

// Answers only when the type is unambiguous: with one matching device it returns that device, with
// none or with two or more it returns null.
HwDeviceEntry *hwdev_find_by_type(enum AVHWDeviceType type)
{
    HwDeviceEntry *found = nullptr;
    for (int i = 0; i < nb_hw_devices; i++) {
        if (hw_devices[i]->type != type)
            continue;
        // A second match ends the search at once, because choosing between them would be
        // arbitrary.
        if (found)
            return nullptr;
        found = hw_devices[i];
    }
    return found;
}

char *hwdev_default_name(enum AVHWDeviceType type)
{
    const char *type_name = av_hwdevice_get_type_name(type);
    if (!type_name)
        return nullptr;
    // With "vaapi0" already on the list, the first pass finds it taken and the second returns a
    // copy of "vaapi1". Numbers freed by no one are never reused, but a gap left by explicit names
    // is filled first.
    for (int n = 0; n < 1000; n++) {
        std::string name = std::string(type_name) + std::to_string(n);
        if (!hwdev_find_by_name(name.c_str()))
            return av_strdup(name.c_str());
    }
    return nullptr;
}

// Each exit passes through the cleanup at the end, so a local pointer must be either null or owned
// by this function at any goto. On failure the list and *dev are left untouched.
int hwdev_create_from_spec(const char *arg, HwDeviceEntry **dev)
{
    const char *errmsg = nullptr;
    char *type_name = nullptr, *name = nullptr, *device = nullptr;
    AVDictionary *options = nullptr;
    AVBufferRef *device_ref = nullptr;
    HwDeviceEntry *entry = nullptr;
    enum AVHWDeviceType type;
    const char *p = arg;
    // The type ends at "," too, so "TYPE,KEY=VALUE" names the type alone.
    size_t k = std::strcspn(p, ":=@,");
    int err = 0;

    type_name = av_strndup(p, k);
    if (!type_name) {
        err = AVERROR(ENOMEM);
        goto fail;
    }
    type = av_hwdevice_find_type_by_name(type_name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        errmsg = "unknown device type";
        goto invalid;
    }
    // p now stands on the separator that chooses the form, or on the terminator. For
    // "vaapi=va:/dev/dri/renderD128", k is 5 and p points at "=".
    p += k;

    if (*p == '=') {
        // "=" is not a stop character here, so a name may contain one. In
        // "vaapi=va:/dev/dri/renderD128" the name is "va" and p moves on to ":".
        k = std::strcspn(++p, ":@,");
        name = av_strndup(p, k);
        if (!name) {
            err = AVERROR(ENOMEM);
            goto fail;
        }
        // Duplicates are refused before the device is opened, since a lookup by name would only
        // ever reach the first of them.
        if (hwdev_find_by_name(name)) {
            errmsg = "named device already exists";
            goto invalid;
        }
        p += k;
    } else {
        // Any null result, including that of a type whose 1000 default names are all taken, is
        // reported as ENOMEM.
        name = hwdev_default_name(type);
        if (!name) {
            err = AVERROR(ENOMEM);
            goto fail;
        }
    }

    if (!*p) {
        // TYPE / TYPE=NAME
        err = device_create(&device_ref, type, nullptr, nullptr, 0);
        if (err < 0)
            goto create_failed;
    } else if (*p == ':') {
        // TYPE:DEVICE[,KEY=VALUE...]
        ++p;
        const char *q = std::strchr(p, ',');
        // With a comma the device part must be copied out, as p runs on into the options.
        // "qsv:hw_any,child_device=x" gives the device "hw_any" and the option child_device=x.
        if (q) {
            // An empty device part, as in "TYPE:,KEY=VALUE", leaves device null, so the creator is
            // asked for its default device while still getting the options.
            if (q - p > 0) {
                device = av_strndup(p, q - p);
                if (!device) {
                    err = AVERROR(ENOMEM);
                    goto fail;
                }
            }
            if (av_dict_parse_string(&options, q + 1, "=", ",", 0) < 0) {
                errmsg = "failed to parse options";
                goto invalid;
            }
        }
        // Without a comma the rest of the string is the device name and is passed uncopied; an
        // empty rest, as in "TYPE:", becomes null.
        err = device_create(&device_ref, type, q ? device : (p[0] ? p : nullptr), options, 0);
        if (err < 0)
            goto create_failed;
    } else if (*p == '@') {
        // TYPE@SOURCE
        HwDeviceEntry *src = hwdev_find_by_name(p + 1);
        if (!src) {
            errmsg = "invalid source device name";
            goto invalid;
        }
        // The source is named by its list name, so it must have been created by an earlier option.
        // The new device may have another type than the source.
        err = device_derive(&device_ref, type, src->device_ref, 0);
        if (err < 0)
            goto create_failed;
    } else if (*p == ',') {
        // TYPE,KEY=VALUE...
        if (av_dict_parse_string(&options, p + 1, "=", ",", 0) < 0) {
            errmsg = "failed to parse options";
            goto invalid;
        }
        err = device_create(&device_ref, type, nullptr, options, 0);
        if (err < 0)
            goto create_failed;
    } else {
        errmsg = "parse error";
        goto invalid;
    }

    // Appending comes last, so a specification that fails to parse or open never leaves a
    // half-filled entry for the lookups to trip over.
    entry = hw_device_add();
    if (!entry) {
        err = AVERROR(ENOMEM);
        goto done;
    }
    entry->name = name;
    entry->type = type;
    entry->device_ref = device_ref;
    // The entry now owns the name and the reference. Clearing the locals keeps the shared cleanup
    // below from releasing them a second time.
    name = nullptr;
    device_ref = nullptr;
    if (dev)
        *dev = entry;
    err = 0;
    goto done;

invalid:
    av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", arg, errmsg);
    err = AVERROR(EINVAL);
    goto done;
create_failed:
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
    goto done;
fail:
done:
    // These calls accept null, so the cleanup fits every stage of parsing. If appending failed,
    // this is also where the newly created device is released.
    av_freep(&type_name);
    av_freep(&name);
    av_freep(&device);
    av_dict_free(&options);
    av_buffer_unref(&device_ref);
    return err;
}

// On-demand counterpart of the specification parser: the name is always generated and no options
// are passed. A null device is handed on as it is to the creator.
int hwdev_create_for_type(enum AVHWDeviceType type, const char *device, HwDeviceEntry **dev)
{
    char *name = hwdev_default_name(type);
    if (!name)
        return AVERROR(ENOMEM);
    AVBufferRef *device_ref = nullptr;
    int err = device_create(&device_ref, type, device, nullptr, 0);
    if (err < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
        av_free(name);
        return err;
    }
    // Until the entry exists, the name and the reference belong to this function, so this failure
    // path has to release both.
    HwDeviceEntry *entry = hw_device_add();
    if (!entry) {
        av_free(name);
        av_buffer_unref(&device_ref);
        return AVERROR(ENOMEM);
    }
    entry->name = name;
    entry->type = type;
    entry->device_ref = device_ref;
    if (dev)
        *dev = entry;
    return 0;
}

// Returns a borrowed reference: a caller that keeps it needs its own with av_buffer_ref. An
// explicitly set filter device wins; otherwise the last created one is used, with a warning if
// there were several to choose from.
AVBufferRef *hwdev_pick_for_filters()
{
    if (opt_filter_hw_device)
        return opt_filter_hw_device->device_ref;
    if (nb_hw_devices <= 0)
        return nullptr;
    HwDeviceEntry *dev = hw_devices[nb_hw_devices - 1];
    if (nb_hw_devices > 1)
        av_log(nullptr, AV_LOG_WARNING,
               "There are %d hardware devices. device %s of type %s is picked for filters by "
               "default. Set hardware device explicitly with the filter_hw_device option if device "
               "%s is not usable for filters.\n",
               nb_hw_devices, dev->name, av_hwdevice_get_type_name(dev->type), dev->name);
    return dev->device_ref;
}

// Invalidates every entry pointer handed out before. The cleanup in vidra_main calls it after the
// filtergraphs, files and decoders have been freed.
void hwdev_release_all()
{
    while (nb_hw_devices > 0)
        hw_device_drop_last();
    av_freep(&hw_devices);
    // The filter device points into the list, so it would dangle once the entries are gone.
    opt_filter_hw_device = nullptr;
}

// ---- option handlers ---------------------------------------------------------

int opt_init_hw_device(void *, const char *, const char *arg)
{
    if (!std::strcmp(arg, "list")) {
        enum AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
        std::printf("Supported hardware device types:\n");
        while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
            std::printf("%s\n", av_hwdevice_get_type_name(type));
        std::printf("\n");
        // Stops option parsing after the listing; vidra_main turns this code into exit status 0
        // unless a signal arrived.
        return AVERROR_EXIT;
    }
    return hwdev_create_from_spec(arg, nullptr);
}

int opt_qsv_device(void *, const char *, const char *arg)
{
    // The argument becomes the child_device option of a device with a fixed name. A second use
    // therefore fails as a duplicate name.
    std::string spec = std::string("qsv=__qsv_device:hw_any,child_device=") + arg;
    return hwdev_create_from_spec(spec.c_str(), nullptr);
}

// The device must already be on the list when this runs, since the name is resolved at once and
// not kept for later.
int opt_set_filter_hw_device(void *, const char *, const char *arg)
{
    if (opt_filter_hw_device) {
        av_log(nullptr, AV_LOG_ERROR, "Only one filter device can be used.\n");
        return AVERROR(EINVAL);
    }
    // A failed lookup stores null again, so the setting stays unset after an error.
    opt_filter_hw_device = hwdev_find_by_name(arg);
    if (!opt_filter_hw_device) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %s.\n", arg);
        return AVERROR(EINVAL);
    }
    return 0;
}
