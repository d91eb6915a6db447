#pragma once
// Shared by the APFS tests: recognise a device and read its name the way
// device enumeration does, and the name fsapfsinfo gives.

#include <cstring>
#include <memory>
#include <string>

#include "apfs/APFSRecognize.h"
#include "support/TestSupport.h"

namespace kvtest {

struct Named {
    bool recognised = false;
    uint32_t type = 0;
    uint64_t sectors = 0;
    std::string name;
    bool terminatedWithin32 = true;
};

inline Named RecogniseAndName(IStorageDevice* device, uint64_t start = 0)
{
    Named n;
    std::unique_ptr<IVolumeAnalyze> analyze(CreateAPFSRecognize(device, start));
    if (!analyze) return n;
    n.recognised = true;
    n.type = analyze->GetFileSystemType();
    n.sectors = analyze->GetSectorCount();
    char buffer[100] = {};
    analyze->GetVolumeName(buffer, sizeof buffer);
    n.terminatedWithin32 = memchr(buffer, 0, 32) != nullptr;
    n.name.assign(buffer, strnlen(buffer, sizeof buffer));
    return n;
}

// The volume name as fsapfsinfo prints it ("Name : ..." of the first volume).
inline std::string FsapfsinfoName(const std::string& image)
{
    const std::string out = kvtest::Run({"fsapfsinfo", image}).output;
    const size_t at = out.find("\tName");
    if (at == std::string::npos) return "<none>";
    const size_t colon = out.find(": ", at);
    const size_t end = out.find('\n', colon);
    return out.substr(colon + 2, end - colon - 2);
}

}  // namespace kvtest
