// The maker's settings the Cleaner searches by: the USB vendor ID its adapters report and its own device setup
// class (the class kvusb.inf installs), with the two Windows classes it also looks in.
#pragma once

#include <windows.h>

// Four hexadecimal digits, upper case, as they follow "USB\VID_" in a hardware ID.
constexpr char kMakerUsbVendorId[] = "1D4B";
constexpr GUID kMakerDeviceClass = {0x4B565553, 0x4200, 0x4B56, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

constexpr GUID kDevClassUsb = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kDevClassNet = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
