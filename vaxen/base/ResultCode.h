#pragma once
// 64-bit status of engine operations. 0 is success; a failure carries 0x01 in
// bits 56-63, the module in bits 48-55, the failing check in bits 32-47 and the
// reason in bits 0-31. Callers decide by the failure mark alone.

#include <cstdint>
#include <string>

using ResultCode = uint64_t;

enum ResultModule : uint32_t {
    kModuleBridge = 0x02,
    kModuleEnum = 0x03,
    kModuleController = 0x04,
    kModuleHFSPlus = 0x05,
    kModuleFAT = 0x0a,
    kModuleExFat = 0x0b,
    kModuleDataRecovery = 0x0d,
    kModuleDevice = 0x0e,
    kModulePartition = 0x10,
    kModuleNTFS = 0x12,
};

enum ResultReason : uint32_t {
    kReasonFailed = 1,
    kReasonNotInitialised = 2,
    kReasonNotSupported = 3,
    kReasonOutOfMemory = 4,
    kReasonBadArgument = 5,
    kReasonBadSignature = 6,
    kReasonMissingData = 7,
    kReasonBufferTooSmall = 9,
    // A read reached past the end of the device: what lay inside was read, the rest is missing.
    kReasonCutAtEnd = 10,
    // Module-specific reasons.
    kReasonNoQuickSearcher = 0x401,
    kReasonNoCompleteSearcher = 0x402,
    kReasonBadScanRange = 0x403,
    kReasonWholeDiskQuickScan = 0x404,
    // Nothing of the device could be read: its reads fail wherever they are made.
    kReasonDeviceUnreadable = 0x405,
    kReasonWriteFailed = 0xd03,
};

constexpr ResultCode kResultOk = 0;

constexpr ResultCode MakeResult(uint32_t module, uint32_t check, uint32_t reason)
{
    return (uint64_t{1} << 56) | (uint64_t{module & 0xff} << 48) | (uint64_t{check & 0xffff} << 32) | reason;
}

// A failing site names its own check: KV_RESULT(kModuleDevice, kReasonBadArgument)
// stamps the source line as the check number.
#define KV_RESULT(module, reason) MakeResult((module), static_cast<uint32_t>(__LINE__), (reason))

// An operation that finished but could not do all of its work (parts of a disk could not be read)
// answers a note: module, check and reason laid out as in a failure, without the failure mark. Callers
// that decide by the mark go on; callers that care tell it from plain success with IsNote.
constexpr ResultCode MakeNote(uint32_t module, uint32_t check, uint32_t reason)
{
    return MakeResult(module, check, reason) & ~(uint64_t{0xff} << 56);
}
#define KV_NOTE(module, reason) MakeNote((module), static_cast<uint32_t>(__LINE__), (reason))

constexpr bool IsFailure(ResultCode code)
{
    return (code >> 56) != 0;
}
constexpr bool IsSuccess(ResultCode code)
{
    return (code >> 56) == 0;
}
constexpr bool IsNote(ResultCode code)
{
    return (code >> 56) == 0 && code != 0;
}
constexpr uint32_t ResultModuleOf(ResultCode code)
{
    return static_cast<uint32_t>((code >> 48) & 0xff);
}
constexpr uint32_t ResultCheckOf(ResultCode code)
{
    return static_cast<uint32_t>((code >> 32) & 0xffff);
}
constexpr uint32_t ResultReasonOf(ResultCode code)
{
    return static_cast<uint32_t>(code & 0xffffffffu);
}

// The code in words for a log line: "ok", or what kind of outcome, the module, the failing check
// and the reason, e.g. "failed in data recovery (check 457): the output file could not be created
// [0x10d01c90000000f]".
std::string DescribeResult(ResultCode code);
// The reason alone in words, e.g. "parts of the file could not be read"; "reason N" for a reason
// without words, "ok" for success.
std::string DescribeReason(ResultCode code);
