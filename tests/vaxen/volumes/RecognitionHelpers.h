#pragma once
// Recognition as device enumeration runs it: create the controller, ask for the
// recogniser, read its type and its name into a zeroed 100-byte buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "devices/CVolumeDevice.h"
#include "support/TestSupport.h"
#include "volumes/CVolumeAnalyzeController.h"

namespace kvtest {

struct Answer {
    uint32_t type = 10;
    std::string name;
};

inline Answer Ask(IStorageDevice* device)
{
    Answer a;
    std::unique_ptr<IVolumeAnalyzeController> controller(CreateVolumeAnalyzeController(device, 0));
    EXPECT_NE(controller, nullptr);
    if (!controller) return a;
    if (IVolumeAnalyze* analyze = controller->GetVolumeAnalyze()) {
        a.type = analyze->GetFileSystemType();
        char name[100] = {};
        analyze->GetVolumeName(name, sizeof name);
        a.name.assign(name, strnlen(name, sizeof name));
    }
    return a;
}

inline Answer AskVolumeDevice(const std::string& path)
{
    std::unique_ptr<CVolumeDevice> device(CreateVolumeDevice(path.c_str()));
    EXPECT_TRUE(device && device->Open(nullptr)) << path;
    if (!device) return {};
    return Ask(device.get());
}

inline std::string Blkid(const std::string& path, const char* tag)
{
    std::string value = kvtest::Run({"blkid", "-p", "-s", tag, "-o", "value", path}).output;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

}  // namespace kvtest
