/*
 * Turns a packed 64-bit status into English for log lines and messages. Both entry points cut
 * module and reason out of the code with shifts and masks and look the words up through
 * ReasonText. DescribeResult puts the kind of outcome, the module name, the check number and the
 * raw value around them, while DescribeReason gives the words alone. A reason without words falls
 * back to its decimal number, so an unlisted code still produces a usable text. The tables are
 * constant and nothing is kept between calls.
 */
#include "base/ResultCode.h"

#include <cinttypes>
#include <cstdio>

namespace {

const char* ModuleName(uint32_t module)
{
    // The names are worded to follow "in" in DescribeResult's line. An unlisted number must still
    // get a text, since the result goes straight to a %s.
    switch (module) {
        case kModuleBridge:
            return "the application bridge";
        case kModuleEnum:
            return "the device lists";
        case kModuleController:
            return "the scan control";
        case kModuleHFSPlus:
            return "HFS+";
        case kModuleFAT:
            return "the FAT searchers";
        case kModuleExFat:
            return "the exFAT searchers";
        case kModuleDataRecovery:
            return "data recovery";
        case kModuleDevice:
            return "a storage device";
        case kModulePartition:
            return "the partition tables";
        case kModuleNTFS:
            return "the NTFS quick search";
        default:
            return "module ?";
    }
}

// The reasons shared by every module, then those a module numbers for itself.
const char* ReasonText(uint32_t module, uint32_t reason)
{
    // Shared numbers are tried first, so a table entry that reused one of them would never be
    // reached. 8 is not shared, which leaves it free for the partition module below.
    switch (reason) {
        case kReasonFailed:
            return "failed (an I/O error, nothing found or refused)";
        case kReasonNotInitialised:
            return "not initialised";
        case kReasonNotSupported:
            return "not supported, or not the expected kind of object";
        case kReasonOutOfMemory:
            return "out of memory";
        case kReasonBadArgument:
            return "bad argument or out of range";
        case kReasonBadSignature:
            return "bad signature";
        case kReasonMissingData:
            return "missing data, not found";
        case kReasonBufferTooSmall:
            return "buffer too small";
        case kReasonCutAtEnd:
            return "the read reached past the end of the device";
        default:
            break;
    }
    // A number alone does not identify these reasons: 0x0d is "stopped" for HFS+ and exFAT, while
    // data recovery uses 0xd05 for that. Module and reason must therefore match together.
    struct ModuleReason {
        uint32_t module;
        uint32_t reason;
        const char* text;
    };
    static constexpr ModuleReason kModuleReasons[] = {
        {kModuleController, kReasonNoQuickSearcher, "no quick searcher for the volume's file system"},
        {kModuleController, kReasonNoCompleteSearcher, "no deep searcher could be made"},
        {kModuleController, kReasonBadScanRange, "bad arguments or an empty sector range"},
        {kModuleController, kReasonWholeDiskQuickScan, "a quick scan of a whole disk is refused"},
        {kModuleController, kReasonDeviceUnreadable, "the disk could not be read"},
        {kModuleHFSPlus, 0x0d, "stopped"},
        {kModuleHFSPlus, 0x0e, "fewer bytes than a record needs"},
        {kModuleHFSPlus, 0x501, "device failure, unusable journal or bad node kind"},
        {kModuleHFSPlus, 0x502, "damaged B-tree"},
        {kModuleHFSPlus, 0x503, "damaged volume header"},
        {kModuleFAT, 0xa01, "folder sectors could not be read"},
        {kModuleExFat, 0x0c, "not an exFAT volume"},
        {kModuleExFat, 0x0d, "stopped"},
        {kModuleExFat, 0xa01, "folder sectors could not be read"},
        {kModuleExFat, 0xa02, "a folder names another folder's clusters"},
        {kModuleDataRecovery, 0x0f, "the output file could not be created"},
        {kModuleDataRecovery, 0xd01, "no partition found"},
        {kModuleDataRecovery, 0xd02, "no file selected"},
        {kModuleDataRecovery, kReasonWriteFailed, "writing the recovered data failed"},
        {kModuleDataRecovery, 0xd04, "parts of the file could not be read"},
        {kModuleDataRecovery, 0xd05, "stopped"},
        {kModuleDataRecovery, 0xd06, "the file is incomplete"},
        {kModuleDataRecovery, 0xd07, "the file's content is partly a guess"},
        {kModulePartition, 8, "the sector is too small"},
        {kModuleNTFS, 0x10, "no NTFS boot sector"},
        {kModuleNTFS, 0x11, "the MFT's runs could not be read"},
        {kModuleNTFS, 0x1201, "MFT records could not be read"},
        {kModuleNTFS, 0x1202, "damaged MFT record"},
    };
    for (const ModuleReason& known : kModuleReasons) {
        if (known.module == module && known.reason == reason) return known.text;
    }
    // Null tells the caller to print the number instead; both callers test for it.
    return nullptr;
}

}  // namespace

std::string DescribeResult(ResultCode code)
{
    // Without this test 0 would come out as a note from module 0 with reason 0.
    if (code == kResultOk) return "ok";
    // For 0x010d01c90000000f the shift by 48 leaves 0x010d and the mask drops the failure mark,
    // giving module 0x0d; the next field is 0x01c9, check 457, and the low half is reason 15.
    const auto module = static_cast<uint32_t>((code >> 48) & 0xFF);
    const auto check = static_cast<uint32_t>((code >> 32) & 0xFFFF);
    const auto reason = static_cast<uint32_t>(code & 0xFFFFFFFF);
    const char* text = ReasonText(module, reason);
    // Large enough for any reason: "reason 4294967295" takes 17 characters and the zero.
    char number[32];
    std::snprintf(number, sizeof number, "reason %u", reason);
    char line[256];
    // The kind comes from the top byte alone, so a note with the same module, check and reason
    // differs from the failure only in its first word and the hex value.
    std::snprintf(line, sizeof line, "%s in %s (check %u): %s [0x%" PRIx64 "]",
                  IsFailure(code) ? "failed" : "note", ModuleName(module), check, text ? text : number,
                  static_cast<uint64_t>(code));
    return line;
}

std::string DescribeReason(ResultCode code)
{
    if (code == kResultOk) return "ok";
    const auto reason = static_cast<uint32_t>(code & 0xFFFFFFFF);
    const char* text = ReasonText(static_cast<uint32_t>((code >> 48) & 0xFF), reason);
    return text ? text : "reason " + std::to_string(reason);
}
