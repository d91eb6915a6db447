// Thumbnails of found files: pictures decoded from the file's own bytes (an embedded JPEG when the
// file has one) with an allocation limit, a few raw and layered formats through a temporary copy in a
// private folder, and the file type's icon for everything else and for whatever fails to decode.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
#include "ops/QVResultTreeLock.h"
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
// Taken before the tree lock. A thumbnail reads only through the reader SetRecoverNode hands it (a
// place in the file's runs of its own), never through the data recovery's selection, which a
// recovery running beside it changes with every file it copies.
std::mutex g_previewMutex;
std::vector<uint8_t> g_previewBuffer;

// A thumbnail's reads go a piece at a time, each under the tree lock (shared) and only while the
// trees are those its file reference came from: a new scan frees the nodes, and the readers made
// from them, under the exclusive lock. Between pieces the lock is let go, so the scan's linking and
// the pages' check marks do not wait for a whole picture.
constexpr uint32_t kReadPiece = 4u << 20;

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
    // A quick result's file reads through its tree's reader: the result's own, or, while a deep scan
    // runs, that of the quick result it deepens.
    if (IDataRecovery* own = SharedUIScan().GetNodeDataRecovery(node)) return own;
    IRecoveryController* controller = SharedUIScan().GetRecoveryController();
    if (!controller || controller->GetType() == 0) return nullptr;
    return SharedUIRecovery().GetDataRecovery(SharedCPPPublic().GetFileSystemType(node));
}

// Runs step(recovery, reader) with the node selected, under the shared tree lock, if the trees are
// still of the generation; false when they are not or the node cannot be read.
template <typename Step>
bool WithNodeSelected(IFileNode* node, uint64_t generation, Step step)
{
    QVResultTreeLock::ReadGuard trees;
    if (QVResultTreeLock::Generation() != generation) return false;
    IDataRecovery* recovery = NodeDataRecovery(node);
    if (!recovery) return false;
    IFileReader* reader = recovery->SetRecoverNode(node);
    if (!reader) return false;
    const bool ok = step(recovery, reader);
    reader->Release();
    return ok;
}

// Reads the node's first size bytes into buffer, a piece at a time; the bytes delivered (short at a
// read failure), 0 when the trees changed meanwhile.
uint64_t ReadNodeBytes(IFileNode* node, uint64_t generation, uint8_t* buffer, uint64_t size)
{
    uint64_t done = 0;
    while (done < size) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - done));
        uint32_t got = 0;
        const bool ok = WithNodeSelected(node, generation, [&](IDataRecovery*, IFileReader* reader) {
            uint32_t readError = 0;
            got = reader->Read(static_cast<int64_t>(done), buffer + done, want, &readError);
            return true;
        });
        if (!ok) return 0;
        if (got == 0 || got > want) break;
        done += got;
        if (got < want) break;
    }
    return done;
}

// What a thumbnail decides by, copied from the node under the lock: a node of older trees gives none.
struct NodeFacts {
    uint64_t size = 0;
    uint32_t category = 0;
    std::string extension;  // lower-cased, with its dot
};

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

// Copies the node's bytes to a private temporary file (no dates are set on it or its folders) and
// decodes it.
QImage DecodeTemporaryCopy(IFileNode* node, uint64_t generation, uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_previewMutex);
    if (g_previewBuffer.size() < size) g_previewBuffer.resize(size);
    const uint64_t n = ReadNodeBytes(node, generation, g_previewBuffer.data(), size);
    if (n == 0) return {};
    PrivateTempFolder folder;
    if (!folder.Ok()) return {};
    const int fd = open(folder.File().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    bool written = true;
    for (uint64_t put = 0; put < n && written;) {
        const ssize_t r = write(fd, g_previewBuffer.data() + put, static_cast<size_t>(n - put));
        if (r < 0 && errno == EINTR) continue;
        written = r > 0;
        if (written) put += static_cast<uint64_t>(r);
    }
    close(fd);
    if (!written) return {};
    QImageReader file(QString::fromStdString(folder.File()));
    return ReadWithLimit(file);
}

QImage CopyThumbnail(IFileNode* node, uint64_t generation, const NodeFacts& facts)
{
    if (facts.size < 1 || facts.size > kMaxPictureBytes) return {};
    return DecodeTemporaryCopy(node, generation, facts.size);
}

// embeddedFirst: a picture the file embeds (a camera's small one) serves when it decodes; else the
// file's own picture, whole.
QImage PictureThumbnail(IFileNode* node, uint64_t generation, const NodeFacts& facts,
                        bool embeddedFirst = true)
{
    const uint64_t size = facts.size;
    if (size == 0 || size > kMaxPictureBytes) return {};
    std::lock_guard<std::mutex> lock(g_previewMutex);
    if (g_previewBuffer.size() < size) g_previewBuffer.resize(size);
    uint8_t* buffer = g_previewBuffer.data();
    std::memset(buffer, 0, size);
    // An embedded picture first (one small read), else the file's data. Both through the reader
    // handed out for this node: a recovery selects its own files in the same data recovery, and
    // one may fall between this selection and a read through the data recovery's own reader.
    uint32_t embedded = 0;
    if (embeddedFirst && !WithNodeSelected(node, generation, [&](IDataRecovery*, IFileReader* reader) {
            embedded = ReadEmbeddedThumbnail(reader, buffer, static_cast<uint32_t>(size));
            return true;
        }))
        return {};
    QImage image;
    if (embedded != 0 && embedded <= size)
        image = QVUIController::DecodePicture(
            QByteArray::fromRawData(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(embedded)));
    if (!Usable(image)) {
        // No embedded picture, or it did not decode: the file's full data may.
        const uint64_t n = ReadNodeBytes(node, generation, buffer, size);
        image = QVUIController::DecodePicture(
            QByteArray::fromRawData(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(n)));
    }
    image.detach();  // the bytes belong to the shared buffer
    return image;
}

// The node of a file reference with what its thumbnail decides by; null when there is no node, no
// filter yet, or the trees are newer than the caller's. The recovery's readers are made here only
// while no recovery runs (a running one uses them) and no scan runs (its searchers are still fed).
// Outside the tree lock: making them takes it exclusively.
IFileNode* NodeWithFacts(qint64 fileRef, uint64_t generation, NodeFacts& facts)
{
    IFileNode* node = reinterpret_cast<IFileNode*>(static_cast<intptr_t>(fileRef));
    if (!node) return nullptr;
    IRecoveryFilter* filter = SharedUIFilter().GetRecoveryFilter();
    if (!filter) return nullptr;
    if (SharedUIRecovery().IsDataRecoveryMapEmpty() && SharedUIScan().IsDeepScan())
        SharedUIRecovery().PrepareWhileIdle();
    QVResultTreeLock::ReadGuard trees;
    if (QVResultTreeLock::Generation() != generation) return nullptr;
    facts.size = node->GetSize();
    facts.category = filter->GetCategoryBit(node);
    facts.extension = LowerExtensionOfPath(node);
    return node;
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
    if (!node) return {};
    return IconForExtension(LowerExtensionOfPath(node));
}

QImage QVUIController::IconForExtension(std::string ext)
{
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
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

uint64_t QVUIController::ResultTreeGeneration()
{
    return QVResultTreeLock::Generation();
}

QImage QVUIController::PictureForFileRef(qint64 fileRef, uint64_t generation)
{
    NodeFacts facts;
    IFileNode* node = NodeWithFacts(fileRef, generation, facts);
    if (!node) return {};
    // Pictures only: for anything else the thumbnail is all there is to show.
    if (facts.category != kCategoryPicture || facts.extension.empty() ||
        InList(facts.extension, kCopyThenDecode))
        return {};
    return PictureThumbnail(node, generation, facts, false);
}

QImage QVUIController::ThumbnailForFileRef(qint64 fileRef, uint64_t generation)
{
    NodeFacts facts;
    IFileNode* node = NodeWithFacts(fileRef, generation, facts);
    if (!node) return {};
    if (facts.category == kCategoryVideo) {
        // No video decoder here: a video's thumbnail is its type's icon; a path without an extension
        // gets none.
        if (facts.extension.empty()) return {};
        return IconForExtension(facts.extension);
    }
    auto withIcon = [&](QImage image) { return Usable(image) ? image : IconForExtension(facts.extension); };
    if (facts.extension.empty()) return IconForExtension(facts.extension);
    if (InList(facts.extension, kCopyThenDecode)) return withIcon(CopyThumbnail(node, generation, facts));
    if (InList(facts.extension, kCopyThenCategory)) {
        QImage image = CopyThumbnail(node, generation, facts);
        if (Usable(image)) return image;
    }
    if (facts.category == kCategoryPicture) return withIcon(PictureThumbnail(node, generation, facts));
    return IconForExtension(facts.extension);
}

QImage QVUIController::GetNSImageByFildNode(IFileNode* node)
{
    return GetNSImageByFildNodeNSNumber(static_cast<qint64>(reinterpret_cast<intptr_t>(node)));
}

QImage QVUIController::GetNSImageByFildNodeNSNumber(qint64 fileRef)
{
    return ThumbnailForFileRef(fileRef, QVResultTreeLock::Generation());
}

QImage QVUIController::GetNSImageByNode(const OpNodeData* node)
{
    return node ? GetNSImageByFildNode(node->FileNode()) : QImage();
}
