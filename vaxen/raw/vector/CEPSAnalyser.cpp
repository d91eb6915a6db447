#include "raw/vector/CEPSAnalyser.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CZeroEndRawFileInfo.h"

namespace BruteForce {

int CEPSAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() >= 11 && std::memcmp(sector.data(), "%!PS-Adobe-", 11) == 0) {
        m_textForm = true;
        if (info) info->typeId = kTypeId;
        return 1;
    }
    if (sector.size() >= 28 && sector[0] == 0xC5 && sector[1] == 0xD0 && sector[2] == 0xD3 &&
        sector[3] == 0xC6) {
        m_textForm = false;
        // PostScript, WMF and TIFF sections: offset and length each; the file ends after the last.
        uint32_t end = 0;
        for (size_t at : {4, 12, 20})
            end = std::max(end, static_cast<uint32_t>(LoadLE32(&sector[at]) + LoadLE32(&sector[at + 4])));
        if (info) {
            info->typeId = kTypeId;
            info->size = end;
        }
        return 1;
    }
    return 0;
}

CRawFileInfo* CEPSAnalyser::CreateRawFileInfo()
{
    if (m_textForm) return new CZeroEndRawFileInfo(kTextLimit, 1);
    return new CRawFileInfo();
}

}  // namespace BruteForce
