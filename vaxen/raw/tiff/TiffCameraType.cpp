/*
 * Picks a type id by ordered substring tests, the first that holds winning, so the DNG flag
 * outranks every maker. The tests are case-sensitive: the maker text must hold its name in upper
 * case, or the caller's `unchanged` comes back.
 */
#include "raw/tiff/TiffCameraType.h"

uint32_t TiffCameraType(const std::string& maker, const std::string& model, bool dng, bool iiu,
                        uint32_t unchanged)
{
    auto holds = [](const std::string& text, const char* part) {
        return text.find(part) != std::string::npos;
    };
    if (dng) return 88;
    if (holds(maker, "NIKON")) return 77;
    if (holds(maker, "CANON")) return 83;
    if (holds(maker, "SONY")) return holds(model, "DSC-R1") ? 84 : 85;
    // 86 needs both the IIU flag and a model without "DMC-".
    if (holds(maker, "PANASONIC")) return !iiu || holds(model, "DMC-") ? 87 : 86;
    if (holds(maker, "LEICA")) return iiu ? 86 : unchanged;
    if (holds(maker, "KODAK")) return holds(model, "DCS Pro SLR") ? 97 : 98;
    if (holds(maker, "EPSON")) return 100;
    if (holds(maker, "HASSELBLAD")) return 99;
    if (holds(maker, "MAMIYA")) return 101;
    if (holds(maker, "PENTAX")) return 104;
    if (holds(maker, "SAMSUNG")) return 106;
    if (holds(maker, "OLYMPUS")) return 107;
    return unchanged;
}
