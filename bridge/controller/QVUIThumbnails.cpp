// Thumbnails of found files: pictures decoded from the file's own bytes (an embedded JPEG when the
// file has one) with an allocation limit, a few raw and layered formats through a temporary copy in a
// private folder, and the file type's icon for everything else and for whatever fails to decode.
#include <stdlib.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "controller/QVUIController.h"
#include "nodes/IFileNode.h"
#include "nodes/IFileReader.h"
#include "nodes/IRecoveryFilter.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "qt/QVUINotifier.h"
#include "qt/QVUIPublicQt.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRecoveryController.h"

namespace {

constexpr uint64_t kMaxPictureBytes = 0x6400000;  // 100 MiB
// The largest decoded picture, in MiB of pixels: a header claiming more is refused before any
// allocation (a 30000 x 30000 picture would need 3.4 GiB).
constexpr int kAllocationLimitMiB = 256;
constexpr uint32_t kCategoryPicture = 1;
constexpr uint32_t kCategoryVideo = 4;

const char* const kCopyThenDecode[] = {".rw2", ".sr2", ".cr2", ".dng", ".dcr"};
const char* const kCopyThenCategory[] = {".arw", ".psd"};

// The preview buffer: grown once up to the largest picture asked for (at most 100 MiB) and reused.
// The same mutex keeps a thumbnail's selection of a node (SetRecoverNode) together with the reads of
// that selection, so two thumbnails never read each other's file.
std::mutex g_previewMutex;
std::vector<uint8_t> g_previewBuffer;

std::mutex g_iconMutex;
std::map<QString, QImage> g_iconCache;

bool OnAppThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Text from the last "." of the node's path, lower-cased, dot included; "" without one.
std::string LowerExtensionOfPath(IFileNode* node)
{
    const std::string path = QVUIPublic::GetPathByFileNode(node);
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = path.substr(dot);
    if (ext.find('/') != std::string::npos) return {};
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

template <size_t N>
bool InList(const std::string& ext, const char* const (&list)[N])
{
    return std::any_of(std::begin(list), std::end(list), [&](const char* item) { return ext == item; });
}

IDataRecovery* NodeDataRecovery(IFileNode* node)
{
    IRecoveryController* controller = SharedUIScan().GetRecoveryController();
    if (!controller) return nullptr;
    if (controller->GetType() == 0) return SharedUIScan().GetNodeDataRecovery(node);
    return SharedUIRecovery().GetDataRecovery(SharedCPPPublic().GetFileSystemType(node));
}

bool Usable(const QImage& image)
{
    return !image.isNull() && image.width() > 0 && image.height() > 0;
}

QImage ReadWithLimit(QImageReader& reader)
{
    reader.setAllocationLimit(kAllocationLimitMiB);
    const QSize size = reader.size();
    // Refuse a header whose pixels alone pass the limit, also for formats that do not check it.
    if (size.isValid() && static_cast<uint64_t>(size.width()) * static_cast<uint64_t>(size.height()) * 4 >
                              static_cast<uint64_t>(kAllocationLimitMiB) * 1024 * 1024)
        return {};
    QImage image;
    if (!reader.read(&image)) return {};
    return image;
}

// A private folder (0700) for one temporary copy; removed with its content by the destructor.
class PrivateTempFolder {
public:
    PrivateTempFolder()
    {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && base[0] == '/' ? base : "/tmp") + "/kestrova-thumb-XXXXXX";
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) m_path = buffer.data();
    }
    ~PrivateTempFolder()
    {
        if (m_path.empty()) return;
        unlink(File().c_str());
        rmdir(m_path.c_str());
    }
    bool Ok() const { return !m_path.empty(); }
    // The one file inside; its name never comes from the disk.
    std::string File() const { return m_path + "/copy"; }

private:
    std::string m_path;
};

// Copies the first length bytes (0: all) of the node to a private temporary file and decodes it.
QImage DecodeTemporaryCopy(IFileNode* node, int32_t length)
{
    IDataRecovery* recovery = NodeDataRecovery(node);
    if (!recovery) return {};
    std::lock_guard<std::mutex> lock(g_previewMutex);
    IFileReader* reader = recovery->SetRecoverNode(node);
    if (!reader) return {};
    PrivateTempFolder folder;
    QImage image;
    if (folder.Ok() && recovery->RecoverTo(folder.File().c_str(), nullptr, length) == 0) {
        QImageReader file(QString::fromStdString(folder.File()));
        image = ReadWithLimit(file);
    }
    reader->Release();
    return image;
}

QImage CopyThumbnail(IFileNode* node)
{
    const uint64_t size = node->GetSize();
    if (size < 1 || size > kMaxPictureBytes) return {};
    return DecodeTemporaryCopy(node, static_cast<int32_t>(size));
}

QImage PictureThumbnail(IFileNode* node)
{
    const uint64_t size = node->GetSize();
    if (size == 0 || size > kMaxPictureBytes) return {};
    IDataRecovery* recovery = NodeDataRecovery(node);
    if (!recovery) return {};
    QImage image;
    IFileReader* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_previewMutex);
        reader = recovery->SetRecoverNode(node);
        if (!reader) return {};
        if (g_previewBuffer.size() < size) g_previewBuffer.resize(size);
        uint8_t* buffer = g_previewBuffer.data();
        std::memset(buffer, 0, size);
        uint32_t readError = 0;
        uint32_t n = recovery->GetThumbnail(buffer, static_cast<uint32_t>(size));
        bool whole = false;
        if (n == 0 || n > size) {
            n = reader->Read(0, buffer, static_cast<uint32_t>(size), &readError);
            whole = true;
        }
        if (n > size) n = 0;
        image =
            QVUIController::DecodePicture(QByteArray::fromRawData(reinterpret_cast<const char*>(buffer), n));
        if (!Usable(image) && !whole) {
            // The embedded picture did not decode: the file's full data may.
            n = reader->Read(0, buffer, static_cast<uint32_t>(size), &readError);
            if (n > size) n = 0;
            image = QVUIController::DecodePicture(
                QByteArray::fromRawData(reinterpret_cast<const char*>(buffer), n));
        }
        image.detach();  // the bytes belong to the shared buffer
    }
    reader->Release();
    return image;
}

QImage WithIconFallback(IFileNode* node, QImage image)
{
    if (Usable(image)) return image;
    return QVUIController::IconForNode(node);
}

}  // namespace

QImage QVUIController::DecodePicture(const QByteArray& bytes)
{
    if (bytes.isEmpty()) return {};
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image = ReadWithLimit(reader);
    return Usable(image) ? image : QImage();
}

QImage QVUIController::IconForNode(IFileNode* node)
{
    std::string ext = LowerExtensionOfPath(node);
    if (!ext.empty()) ext.erase(0, 1);
    const QString key = QString::fromStdString(ext);
    {
        std::lock_guard<std::mutex> lock(g_iconMutex);
        auto it = g_iconCache.find(key);
        if (it != g_iconCache.end()) return it->second;
    }
    if (OnAppThread()) {
        QImage icon = GetImageForExtension(key);
        std::lock_guard<std::mutex> lock(g_iconMutex);
        g_iconCache[key] = icon;
        return icon;
    }
    // Icons are drawn on the application's thread only: a loader thread gets none this time and the
    // icon is made there for the next request.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [key] {
                QImage icon = GetImageForExtension(key);
                std::lock_guard<std::mutex> lock(g_iconMutex);
                g_iconCache[key] = icon;
            },
            Qt::QueuedConnection);
    }
    return {};
}

QImage QVUIController::GetNSImageByFildNode(IFileNode* node)
{
    if (!node) return {};
    IRecoveryFilter* filter = SharedUIFilter().GetRecoveryFilter();
    if (!filter) return {};
    // The recovery's readers are made here only while no recovery runs: a running one uses them.
    if (SharedUIRecovery().IsDataRecoveryMapEmpty() && SharedUIScan().IsDeepScan() &&
        SharedUIRecovery().IsOperationStopped())
        SharedUIRecovery().Prepare();
    const uint32_t category = filter->GetCategoryBit(node);
    const std::string ext = LowerExtensionOfPath(node);
    if (category == kCategoryVideo) {
        // No video decoder here: a video's thumbnail is its type's icon; a path without an extension
        // gets none.
        if (ext.empty()) return {};
        return IconForNode(node);
    }
    if (ext.empty()) return IconForNode(node);
    if (InList(ext, kCopyThenDecode)) return WithIconFallback(node, CopyThumbnail(node));
    if (InList(ext, kCopyThenCategory)) {
        QImage image = CopyThumbnail(node);
        if (Usable(image)) return image;
    }
    if (category == kCategoryPicture) return WithIconFallback(node, PictureThumbnail(node));
    return IconForNode(node);
}

QImage QVUIController::GetNSImageByFildNodeNSNumber(qint64 fileRef)
{
    return GetNSImageByFildNode(reinterpret_cast<IFileNode*>(static_cast<intptr_t>(fileRef)));
}

QImage QVUIController::GetNSImageByNode(const OpNodeData* node)
{
    return node ? GetNSImageByFildNode(node->FileNode()) : QImage();
}
