// Hardware devices: specification parsing, names, lookups, the filter
// device, through a creator the test substitutes (no accelerator here), and
// the library's own failure and listing paths.
#include "cli_helpers.h"
#include "vidra/vidra_hw_internal.h"
#include "vidra/vidra_opt_internal.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_support::LogCapture;

namespace {

// A record of one creator call, so the tests can check what was asked for without a real device.
// source is a borrowed pointer kept for comparison; no reference is taken.
struct Call {
    std::string kind;  // "create" or "derive"
    AVHWDeviceType type;
    std::string device;  // "<null>" for none
    std::string options; // "k=v,..." in order
    AVBufferRef *source;
};
// At file scope because the creators are plain functions and receive no pointer to test data.
std::vector<Call> calls;
// A nonzero value is returned by fake_create as its error. fake_derive does not look at it.
int fail_with = 0;

// A small plain buffer is enough here, since the tests only compare the reference by its address.
// It is no real device context, so it must not reach code that reads one.
AVBufferRef *fake_ref()
{
    return av_buffer_alloc(16);
}

int fake_create(AVBufferRef **ref, AVHWDeviceType type, const char *device, AVDictionary *opts,
                int)
{
    std::string o;
    const AVDictionaryEntry *e = nullptr;
    // The dictionary is walked in its stored order, so the text also shows the order in which the
    // options were added.
    while ((e = av_dict_iterate(opts, e)))
        o += std::string(o.empty() ? "" : ",") + e->key + "=" + e->value;
    // Recorded before the failure check, so a failed attempt appears in calls as well.
    calls.push_back({"create", type, device ? device : "<null>", o, nullptr});
    if (fail_with)
        return fail_with;
    *ref = fake_ref();
    return 0;
}

int fake_derive(AVBufferRef **ref, AVHWDeviceType type, AVBufferRef *src, int)
{
    calls.push_back({"derive", type, "<null>", "", src});
    *ref = fake_ref();
    return 0;
}

class HwDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset must come first, because it also clears the creators. In the other order the
        // tests would run with the library's own functions.
        test_support::reset_program_options();
        hwdev_set_creators(fake_create, fake_derive);
        calls.clear();
        fail_with = 0;
    }
    void TearDown() override { test_support::reset_program_options(); }
};

} // namespace

TEST_F(HwDevices, DefaultNamesAndTypeLookup)
{
    HwDeviceEntry *a = nullptr, *b = nullptr;
    ASSERT_EQ(hwdev_create_from_spec("vaapi", &a), 0);
    ASSERT_EQ(hwdev_create_from_spec("vaapi", &b), 0);
    // Default names are the type name and a number that starts at 0 for each type, which is why
    // the later cuda device is cuda0 and not cuda2.
    EXPECT_STREQ(a->name, "vaapi0");
    EXPECT_STREQ(b->name, "vaapi1");
    EXPECT_EQ(a->type, AV_HWDEVICE_TYPE_VAAPI);
    EXPECT_EQ(hwdev_find_by_type(AV_HWDEVICE_TYPE_VAAPI), nullptr);  // two of them
    EXPECT_EQ(hwdev_find_by_name("vaapi1"), b);
    ASSERT_EQ(calls.size(), 2u);
    // A specification without a device part must reach the creator as a null pointer, not as an
    // empty string.
    EXPECT_EQ(calls[0].device, "<null>");

    HwDeviceEntry *c = nullptr;
    ASSERT_EQ(hwdev_create_for_type(AV_HWDEVICE_TYPE_CUDA, "1", &c), 0);
    EXPECT_STREQ(c->name, "cuda0");
    EXPECT_EQ(calls.back().device, "1");
    // Only one device of this type exists at this point, so the lookup by type has a single
    // answer.
    EXPECT_EQ(hwdev_find_by_type(AV_HWDEVICE_TYPE_CUDA), c);
    EXPECT_EQ(nb_hw_devices, 3);

    // A name taken by hand moves the default on.
    ASSERT_EQ(hwdev_create_from_spec("cuda=cuda1", nullptr), 0);
    char *next = hwdev_default_name(AV_HWDEVICE_TYPE_CUDA);
    // cuda0 and cuda1 are both taken, so 2 is the first free number.
    EXPECT_STREQ(next, "cuda2");
    // The name is allocated for the caller, who has to free it.
    av_free(next);
}

TEST_F(HwDevices, NamedDevicesSourcesAndOptions)
{
    LogCapture log(AV_LOG_ERROR);
    HwDeviceEntry *gpu = nullptr;
    // The text between '=' and ':' is the name, and what follows the colon is the device string.
    ASSERT_EQ(hwdev_create_from_spec("cuda=gpu:0", &gpu), 0);
    EXPECT_STREQ(gpu->name, "gpu");
    EXPECT_EQ(calls.back().device, "0");
    // Names must be unique: this one asks for another device, 1 instead of 0, and is still refused
    // because "gpu" is in use.
    EXPECT_EQ(hwdev_create_from_spec("cuda=gpu:1", nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid device specification \"cuda=gpu:1\": named device already "
                             "exists\n"));

    HwDeviceEntry *ocl = nullptr;
    // '@' names an existing device as the source, so this goes through the derive function, which
    // must receive the reference held by that device.
    ASSERT_EQ(hwdev_create_from_spec("opencl=ocl@gpu", &ocl), 0);
    EXPECT_EQ(calls.back().kind, "derive");
    EXPECT_EQ(calls.back().source, gpu->device_ref);
    EXPECT_EQ(calls.back().type, AV_HWDEVICE_TYPE_OPENCL);
    EXPECT_EQ(hwdev_create_from_spec("opencl@nosuch", nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("\"opencl@nosuch\": invalid source device name\n"));

    ASSERT_EQ(hwdev_create_from_spec("vaapi:/dev/dri/renderD128,driver=iHD", nullptr), 0);
    EXPECT_EQ(calls.back().device, "/dev/dri/renderD128");
    EXPECT_EQ(calls.back().options, "driver=iHD");
    ASSERT_EQ(hwdev_create_from_spec("vaapi,kernel_driver=i915,driver=iHD", nullptr), 0);
    EXPECT_EQ(calls.back().device, "<null>");
    EXPECT_EQ(calls.back().options, "kernel_driver=i915,driver=iHD");
    ASSERT_EQ(hwdev_create_from_spec("vaapi:,driver=iHD", nullptr), 0);
    EXPECT_EQ(calls.back().device, "<null>");  // an empty device string means none

    size_t before = calls.size();
    struct Bad {
        const char *spec;
        const char *reason;
    };
    // The second row has a known type and a device string, so only its options can be at fault:
    // "novalue" has no '='.
    const Bad bad[] = {
        {"nosuchtype:0", "unknown device type"},
        {"vaapi:/dev/x,novalue", "failed to parse options"},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(hwdev_create_from_spec(b.spec, nullptr), AVERROR(EINVAL)) << b.spec;
        EXPECT_TRUE(log.contains(std::string("Invalid device specification \"") + b.spec +
                                 "\": " + b.reason + "\n"))
            << b.spec;
    }
    EXPECT_EQ(calls.size(), before);  // nothing was created for them
}

TEST_F(HwDevices, CreationFailure)
{
    LogCapture log(AV_LOG_ERROR);
    // The creator's own error code has to come back unchanged through both ways of creating a
    // device, and a failed device must not be counted.
    fail_with = AVERROR(ENODEV);
    EXPECT_EQ(hwdev_create_from_spec("vaapi", nullptr), AVERROR(ENODEV));
    EXPECT_TRUE(log.contains("Device creation failed: " + std::to_string(AVERROR(ENODEV)) + ".\n"));
    EXPECT_EQ(hwdev_create_for_type(AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr), AVERROR(ENODEV));
    EXPECT_EQ(nb_hw_devices, 0);

    // The library's own creator on a machine without the device.
    hwdev_set_creators(nullptr, nullptr);
    // Only the sign is checked, since the exact code depends on the library and the machine.
    EXPECT_LT(hwdev_create_from_spec("vulkan:99", nullptr), 0);
    EXPECT_EQ(nb_hw_devices, 0);
}

TEST_F(HwDevices, FilterDevice)
{
    EXPECT_EQ(hwdev_pick_for_filters(), nullptr);
    ASSERT_EQ(hwdev_create_from_spec("vaapi=first", nullptr), 0);
    // This pointer is used again after another device has been added, so entries must keep their
    // address while the table grows.
    HwDeviceEntry *first = hwdev_find_by_name("first");
    EXPECT_EQ(hwdev_pick_for_filters(), first->device_ref);
    ASSERT_EQ(hwdev_create_from_spec("cuda=second", nullptr), 0);
    {
        LogCapture log(AV_LOG_WARNING);
        // With several devices and no explicit choice the most recently created one is taken, here
        // "second", and a warning tells the user so.
        EXPECT_EQ(hwdev_pick_for_filters(), hwdev_find_by_name("second")->device_ref);
        EXPECT_TRUE(log.contains("There are 2 hardware devices. device second of type cuda is "
                                 "picked for filters by default. Set hardware device explicitly "
                                 "with the filter_hw_device option if device second is not usable "
                                 "for filters.\n"));
    }
    LogCapture log(AV_LOG_ERROR);
    test_support::ParsedLine bad({"-filter_hw_device", "third", "out"});
    EXPECT_EQ(bad.global_ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid filter device third.\n"));
    // The failed attempt above must not count as a choice, or this one would be refused as a
    // second filter device. From here on the explicit choice wins over the latest device.
    test_support::ParsedLine ok({"-filter_hw_device", "first", "out"});
    EXPECT_EQ(ok.global_ret, 0);
    EXPECT_EQ(hwdev_pick_for_filters(), first->device_ref);
    // "second" does exist, so the refusal is about setting the device twice and not about the
    // name.
    test_support::ParsedLine again({"-filter_hw_device", "second", "out"});
    EXPECT_EQ(again.global_ret, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("Only one filter device can be used.\n"));
}

TEST_F(HwDevices, OptionsCreateDevices)
{
    test_support::ParsedLine p({"-init_hw_device", "vaapi=va:/dev/dri/card0", "-qsv_device", "/dev/x",
                              "out"});
    ASSERT_EQ(p.global_ret, 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].device, "/dev/dri/card0");
    EXPECT_EQ(calls[1].type, AV_HWDEVICE_TYPE_QSV);
    // The path given to -qsv_device does not become the device string; it is handed on as the
    // child_device option.
    EXPECT_EQ(calls[1].device, "hw_any");
    EXPECT_EQ(calls[1].options, "child_device=/dev/x");
    // The device gets a fixed name of its own instead of a numbered default.
    EXPECT_NE(hwdev_find_by_name("__qsv_device"), nullptr);
    hwdev_release_all();
    // Count and table must be cleared together, so that a later creation starts from an empty
    // list.
    EXPECT_EQ(nb_hw_devices, 0);
    EXPECT_EQ(hw_devices, nullptr);
}
