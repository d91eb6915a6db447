/*
 * Reads title, author and date tags out of a ZIP member that holds an Office package's core
 * properties. A call finds the member's data in the scan window, unpacks it into one shared buffer
 * and parses that buffer as XML. A member whose data reaches past the window is held in the
 * caller's Pending record, to be tried again when later sectors are fed. Tags are written only for
 * elements that are present and have text.
 */
#include "raw/doctags/OfficeTagFromXML.h"

#include <tinyxml2.h>
#include <zlib.h>

#include <cstring>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"
#include "raw/RawScanContext.h"

namespace Tolvik {

// All callers share the one instance and its m_buffer, so two reads must not run at the same time.
OfficeTagFromXML& OfficeTagFromXML::Instance()
{
    static OfficeTagFromXML instance;
    return instance;
}

OfficeTagFromXML::OfficeTagFromXML() : m_buffer(new uint8_t[kBufferSize]()) {}

OfficeTagFromXML::~OfficeTagFromXML()
{
    delete[] m_buffer;
}

// A false result with the flag at 1 means the member is held and worth another call; with the flag
// at 0 it was dropped or could not be unpacked. On a later call memberOffset must still be the
// held member's, since it is counted from the held sector.
bool OfficeTagFromXML::ReadCoreMember(int64_t sectorNumber, uint32_t sectorSize, uint64_t memberOffset,
                                      const RawScanContext* context, const uint8_t savedHeader[30],
                                      DocumentTags* tags, Pending* pending, uint32_t* pendingFlag)
{
    if (!context || !savedHeader || !tags || !pending || sectorSize == 0 || context->window.empty())
        return false;
    const uint16_t method = LoadLE16(savedHeader + 8);
    const uint32_t packed = LoadLE32(savedHeader + 18);
    const uint32_t unpacked = LoadLE32(savedHeader + 22);
    // Zero sizes also turn away members whose header leaves the sizes to a record after the data.
    if (packed == 0 || unpacked == 0 || packed > kMaxMemberSize || unpacked > kMaxMemberSize || method > 10)
        return false;
    // The data follows the 30-byte local header, the name and the extra field: a member at 1000
    // with a 17-byte name and no extra field has its data at 1047.
    const uint64_t dataOffset = memberOffset + 30 + LoadLE16(savedHeader + 26) + LoadLE16(savedHeader + 28);

    // The held member lies in an earlier sector that is still in the window (the previous block
    // stays in front of the current one); otherwise the member is in the sector being fed.
    const uint64_t window = context->window.size();
    uint64_t base = context->sectorOffset;
    if (pending->sector != 0 && sectorNumber > pending->sector) {
        const uint64_t back = static_cast<uint64_t>(sectorNumber - pending->sector) * sectorSize;
        if (back > base || sectorNumber - pending->sector > 2 * 8192) {
            // Its bytes have left the window: it cannot be read any more.
            pending->sector = 0;
            pending->offset = 0;
            if (pendingFlag) *pendingFlag = 0;
            return false;
        }
        // Moves from the fed sector back to the held one: 16 sectors of 512 bytes take 8192 off
        // the base.
        base -= back;
    }
    if (base + dataOffset + packed > window) {
        if (pendingFlag) *pendingFlag = 1;
        // Only the first try records the place; sector 0 stands for nothing held.
        if (pending->sector == 0) {
            pending->sector = sectorNumber;
            pending->offset = memberOffset;
        }
        return false;
    }
    if (pendingFlag) *pendingFlag = 0;
    pending->sector = 0;
    pending->offset = 0;

    if (!InflateMember(context->window.subspan(base + dataOffset, packed), method, unpacked)) return false;
    try {
        // A parse that throws is ignored and tags already set stay, so true means the member was
        // unpacked, not that tags were found.
        ParseCoreXml(tags);
    } catch (...) {
    }
    return true;
}

bool OfficeTagFromXML::InflateMember(std::span<const uint8_t> data, uint16_t method,
                                     uint32_t uncompressedSize)
{
    // Clearing the buffer and keeping one byte free leaves a zero after the text, which
    // ParseCoreXml needs for its strlen.
    std::memset(m_buffer, 0, m_bufferSize);
    if (uncompressedSize > m_bufferSize - 1) return false;
    if (method == 0) {
        // Stored: the bytes are the part itself.
        if (data.size() < uncompressedSize) return false;
        std::memcpy(m_buffer, data.data(), uncompressedSize);
        return true;
    }
    z_stream stream{};
    // Negative window bits select raw deflate, as ZIP members carry no zlib header. Every method
    // but 0 comes this way.
    if (inflateInit2(&stream, -15) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = m_buffer;
    stream.avail_out = uncompressedSize;  // the output can never outgrow the buffer
    const int result = inflate(&stream, Z_NO_FLUSH);
    inflateEnd(&stream);
    // Zero counts as success too, so a part that stops before its stream end still reaches the
    // parser.
    return result >= 0;
}

namespace {

// UTF-8 text of an element through the locale conversion; texts of 1024 bytes or more give "".
std::string ConvertName(const char* text)
{
    const size_t length = std::strlen(text);
    if (length >= 1024) return {};
    char out[1024] = {};
    Utf8ToMultiByte(reinterpret_cast<const uint8_t*>(text), static_cast<int64_t>(length), out, sizeof(out));
    return out;
}

}  // namespace

void OfficeTagFromXML::ParseCoreXml(DocumentTags* tags)
{
    // Text that does not open with an XML declaration is skipped, even when only a byte order mark
    // stands before it.
    if (m_buffer[0] != '<' || m_buffer[1] != '?') return;
    tinyxml2::XMLDocument document;
    document.Parse(reinterpret_cast<const char*>(m_buffer),
                   std::strlen(reinterpret_cast<const char*>(m_buffer)));
    if (document.Error() || !document.FirstChildElement()) return;
    // The handle carries a missing root through as null, so each lookup below simply finds
    // nothing. Prefixes are compared as plain text.
    tinyxml2::XMLHandle properties = tinyxml2::XMLHandle(document).FirstChildElement("cp:coreProperties");
    auto text = [&](const char* name) -> const char* {
        tinyxml2::XMLElement* element = properties.FirstChildElement(name).ToElement();
        return element ? element->GetText() : nullptr;
    };
    struct Name {
        const char* element;
        std::string* field;
    };
    for (const Name& n : {Name{"dc:title", &tags->title}, Name{"dc:creator", &tags->author},
                          Name{"cp:lastModifiedBy", &tags->lastAuthor}}) {
        if (const char* t = text(n.element)) {
            std::string converted = ConvertName(t);
            // An empty conversion, as overlong text gives, leaves the field as it was.
            if (!converted.empty()) *n.field = converted;
        }
    }
    for (const Name& n :
         {Name{"dcterms:created", &tags->created}, Name{"dcterms:modified", &tags->modified}}) {
        const char* t = text(n.element);
        if (t && *t) *n.field = XmlDateToText(t);
    }
}

}  // namespace Tolvik

// Turns "2020-01-02T03:04:05Z" into "2020-01-02 03-04-05 ", with no colons left. The first
// character is never changed, and empty text comes back empty.
std::string XmlDateToText(const std::string& text)
{
    std::string out = text;
    for (size_t i = 1; i < out.size(); ++i) {
        const char c = out[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            out[i] = ' ';
        else if (c == ':')
            out[i] = '-';
    }
    return out;
}
