// vidra hardware devices: the device list and the helpers of vidra_hw.cpp
// that only that file and its tests use.
#pragma once

#include "vidra/vidra_core.h"

// Written on the main thread before the scheduler starts; read-only after.
extern HwDeviceEntry **hw_devices;
extern int nb_hw_devices;

// "TYPE[=NAME][:DEVICE[,KEY=VALUE...]]", "TYPE[=NAME]@SOURCE" or
// "TYPE[=NAME],KEY=VALUE...": creates and appends a device.
int hwdev_create_from_spec(const char *spec, HwDeviceEntry **dev);
// Type name and the first free number 0..999 (av_free it), or null.
char *hwdev_default_name(enum AVHWDeviceType type);

// Device creation and derivation, replaceable by tests (null restores the
// library's av_hwdevice_ctx_create / av_hwdevice_ctx_create_derived).
using HwDeviceCreateFn = int (*)(AVBufferRef **ref, enum AVHWDeviceType type, const char *device,
                                 AVDictionary *opts, int flags);
using HwDeviceDeriveFn = int (*)(AVBufferRef **ref, enum AVHWDeviceType type, AVBufferRef *src,
                                 int flags);
void hwdev_set_creators(HwDeviceCreateFn create, HwDeviceDeriveFn derive);
