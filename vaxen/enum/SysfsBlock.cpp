/*
 * Turns the text attributes under sys/class/block into device records, and derives from them what
 * a disk list needs: whether to show a device, its bus and a packed device number. Small helpers
 * read and strictly parse one attribute each; ReadSysfsBlockDevice combines them for one name, and
 * ReadSysfsBlockDevices runs it over the whole folder and drops the entries it rejects. Paths are
 * built by appending to root, so root must end in a slash; another folder than "/" lets the same
 * code read a copied tree. Nothing is cached, so each call sees sysfs as it is then.
 */
#include "enum/SysfsBlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "devices/DeviceRecords.h"

namespace {

namespace fs = std::filesystem;

// sysfs attribute files are small; anything longer is not what we look for.
constexpr size_t kMaxAttributeBytes = 4096;

// Trims blanks and newlines from the end and blanks from the front. An empty attribute still
// succeeds with empty text; on failure *text is left as it was, which callers that ignore the
// result rely on.
bool ReadAttribute(const std::string& path, std::string* text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[kMaxAttributeBytes];
    ssize_t got = 0;
    // A read interrupted by a signal is repeated, so that it does not pass for a missing
    // attribute.
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0) return false;
    std::string_view view(buffer, static_cast<size_t>(got));
    while (!view.empty() && (view.back() == '\n' || view.back() == ' ' || view.back() == '\t')) {
        view.remove_suffix(1);
    }
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    text->assign(view);
    return true;
}

// "0x1af4" and the like: a PCI or USB id in hexadecimal, not a name.
bool IsBusId(std::string_view text)
{
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    for (char c : text.substr(2)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Accepts only text that is a decimal number from end to end: "12" passes, while "12 " or ""
// fails, as does a value too large for T.
template <typename T>
bool ParseUnsigned(std::string_view text, T* value)
{
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
    return error == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool ReadUnsignedAttribute(const std::string& path, T* value)
{
    std::string text;
    return ReadAttribute(path, &text) && ParseUnsigned(text, value);
}

// "major:minor"
bool ParseDeviceNumbers(std::string_view text, uint32_t* major, uint32_t* minor)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    return ParseUnsigned(text.substr(0, colon), major) && ParseUnsigned(text.substr(colon + 1), minor);
}

// Names are appended to the class folder, so one with a slash, or "..", would lead out of it.
bool IsPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string ClassBlockFolder(const std::string& root)
{
    return root + "sys/class/block/";
}

// The resolved path of an entry with the root's own resolved prefix taken off, so
// that a fake tree yields the same "/sys/devices/..." text as the real one.
std::string ResolvedDevicePath(const std::string& root, const std::string& entry)
{
    std::error_code error;
    fs::path resolved = fs::canonical(entry, error);
    if (error) return {};
    std::string text = resolved.string();
    fs::path rootResolved = fs::canonical(root, error);
    if (error) return text;
    std::string prefix = rootResolved.string();
    // With root "/tmp/t/", "/tmp/t/sys/devices/x" becomes "/sys/devices/x". For "/" nothing is
    // cut, since that would remove the leading slash.
    if (prefix != "/" && text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

std::string BaseName(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The size is kept in 512-byte units whatever the logical block size. A product beyond 64 bits
// gives 0, which IsListableDisk turns down.
uint64_t SysfsBlockDevice::SizeBytes() const
{
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(sectors512, uint64_t{512}, &bytes)) return 0;
    return bytes;
}

// The record is built in a local and moved out only at the end, so a false return leaves *device
// untouched. Device numbers and size are required, and for a partition also its number, start and
// parent; the rest keeps its defaults when it cannot be read.
bool ReadSysfsBlockDevice(const std::string& name, SysfsBlockDevice* device, const std::string& root)
{
    if (device == nullptr || !IsPlainName(name)) return false;
    SysfsBlockDevice result;
    result.name = name;
    const std::string entry = ClassBlockFolder(root) + name;
    const std::string folder = entry + "/";

    std::string text;
    if (!ReadAttribute(folder + "dev", &text) || !ParseDeviceNumbers(text, &result.major, &result.minor)) {
        return false;
    }
    if (!ReadUnsignedAttribute(folder + "size", &result.sectors512)) return false;

    result.devicePath = ResolvedDevicePath(root, entry);
    // The presence of this attribute is what marks a partition; its text is the number.
    if (ReadAttribute(folder + "partition", &text)) {
        result.isPartition = true;
        if (!ParseUnsigned(text, &result.partitionNumber)) return false;
        if (!ReadUnsignedAttribute(folder + "start", &result.start512)) return false;
        // A partition's folder sits inside its disk's folder.
        std::string_view path = result.devicePath;
        // From ".../block/sda/sda1" the last component is cut off and "sda" remains. An
        // unresolved, empty path leaves the parent empty and fails the check below.
        size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) result.parentName = BaseName(path.substr(0, slash));
        if (!IsPlainName(result.parentName)) return false;
    }

    uint32_t value = 0;
    // Queue, removable and device attributes are taken from the whole disk, so a partition reports
    // its parent's values; "ro" is read from the entry's own folder.
    const std::string diskFolder =
        result.isPartition ? ClassBlockFolder(root) + result.parentName + "/" : folder;
    // Only powers of two from 512 up are accepted: 4096 & 4095 is 0, but 520 & 519 is 512, so 520
    // leaves the default in place.
    if (ReadUnsignedAttribute(diskFolder + "queue/logical_block_size", &value) && value >= 512 &&
        (value & (value - 1)) == 0) {
        result.logicalBlockSize = value;
    }
    if (ReadUnsignedAttribute(folder + "ro", &value)) result.readOnly = value != 0;
    if (ReadUnsignedAttribute(diskFolder + "removable", &value)) result.removable = value != 0;
    if (ReadAttribute(diskFolder + "device/type", &text)) {
        int32_t type = 0;
        if (ParseUnsigned(text, &type)) result.scsiType = type;
    }

    // What the disk calls itself: vendor and model, or the image behind a loop device. A bus id
    // ("0x1af4", what virtio disks give as vendor) names nothing a person knows and is left out.
    std::string vendor;
    std::string model;
    ReadAttribute(diskFolder + "device/vendor", &vendor);
    ReadAttribute(diskFolder + "device/model", &model);
    if (IsBusId(vendor)) vendor.clear();
    if (IsBusId(model)) model.clear();
    // A model that already begins with the vendor is used alone, so the vendor is not shown twice.
    if (!vendor.empty() && !model.empty() && model.compare(0, vendor.size(), vendor) != 0) {
        result.model = vendor + " " + model;
    } else if (!model.empty() || !vendor.empty()) {
        result.model = model.empty() ? vendor : model;
    } else if (ReadAttribute(diskFolder + "loop/backing_file", &text)) {
        result.model = BaseName(text);
    }
    *device = std::move(result);
    return true;
}

std::vector<SysfsBlockDevice> ReadSysfsBlockDevices(const std::string& root)
{
    std::vector<SysfsBlockDevice> devices;
    std::error_code error;
    fs::directory_iterator it(ClassBlockFolder(root), error);
    if (error) return devices;
    for (const fs::directory_entry& entry : it) {
        SysfsBlockDevice device;
        if (ReadSysfsBlockDevice(entry.path().filename().string(), &device, root)) {
            devices.push_back(std::move(device));
        }
    }
    // Directory order is unspecified, so sorting makes the result repeatable. The order is by
    // characters: "sda10" comes before "sda2".
    std::sort(devices.begin(), devices.end(),
              [](const SysfsBlockDevice& a, const SysfsBlockDevice& b) { return a.name < b.name; });
    return devices;
}

bool IsListableDisk(const SysfsBlockDevice& device)
{
    if (device.isPartition) return false;
    const std::string_view name = device.name;
    if (name.starts_with("ram") || name.starts_with("zram") || name.starts_with("sr")) return false;
    // A device without a known SCSI type compares unequal to 5 and stays listable.
    if (device.scsiType == 5) return false;  // CD/DVD drive
    const uint64_t bytes = device.SizeBytes();
    return bytes != 0 && bytes >= kMinimumDiskBytes;
}

uint32_t BusTypeFromDevicePath(std::string_view devicePath)
{
    // Walk the components: the first bus met from the root decides, as a USB
    // bridge to a SATA disk is a USB disk.
    bool scsiHost = false;
    // A SCSI host or loop component is only remembered, because a USB or ATA component further
    // along must still win. In ".../usb1/1-1/host6/..." the walk returns at "usb1"; a path with
    // "host0" but neither of those ends as SCSI.
    bool loop = false;
    size_t position = 0;
    while (position < devicePath.size()) {
        size_t next = devicePath.find('/', position);
        if (next == std::string_view::npos) next = devicePath.size();
        std::string_view part = devicePath.substr(position, next - position);
        position = next + 1;
        if (part.starts_with("usb")) return kDiskBusUSB;
        // The digit after the prefix is required so that other names beginning with "ata" do not
        // count as a port.
        if (part.starts_with("ata") && part.size() > 3 && part[3] >= '0' && part[3] <= '9')
            return kDiskBusSATA;
        if (part.starts_with("host") && part.size() > 4 && part[4] >= '0' && part[4] <= '9') scsiHost = true;
        if (part.starts_with("loop") && part.size() > 4 && part[4] >= '0' && part[4] <= '9') loop = true;
    }
    if (scsiHost) return kDiskBusSCSI;
    if (loop) return kDiskBusVirtual;
    return kDiskBusOther;
}

// Puts the major number above a 24-bit minor: 8 and 1 give 0x08000001.
uint32_t MakeDeviceNumber(uint32_t major, uint32_t minor)
{
    return (major << 24) | (minor & 0xffffffu);
}
