// ReadDeviceAligned and the shared pieces of the descriptor devices.
//
// Every piece is read by an I/O thread into a buffer that belongs to the request,
// never into the caller's memory, and the caller waits for it with a deadline. A
// read that misses its deadline is abandoned with its buffer: the thread running
// it is retired and finishes on its own, writing only into that buffer, and the
// next piece gets a fresh thread. The caller copies the bytes over as they arrive,
// so the copy overlaps the read of the rest of the piece.

#include "devices/DeviceIo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"

namespace {

// The I/O thread hands the bytes over in steps of this size.
constexpr size_t kReadStep = 512u << 10;

struct ReadRequest {
    ReadRequest(int fdIn, uint64_t offsetIn, size_t lengthIn, std::unique_ptr<uint8_t[]> bufferIn,
                DeviceReadPrimitive primitiveIn)
        : fd(fdIn),
          offset(offsetIn),
          length(lengthIn),
          buffer(std::move(bufferIn)),
          primitive(std::move(primitiveIn))
    {
    }
    const int fd;
    const uint64_t offset;
    const size_t length;
    std::unique_ptr<uint8_t[]> buffer;  // written only by the I/O thread until finished
    const DeviceReadPrimitive primitive;

    std::mutex lock;
    std::condition_variable changed;
    size_t done = 0;        // bytes in buffer so far
    bool finished = false;  // the I/O thread no longer touches buffer
};

// One I/O thread; retired when a request it runs is abandoned.
struct IoWorker {
    std::mutex lock;
    std::condition_variable wake;
    std::shared_ptr<ReadRequest> pending;
    bool retired = false;
};

void RunRequest(ReadRequest& request)
{
    size_t done = 0;
    while (done < request.length) {
        size_t step = std::min(kReadStep, request.length - done);
        ssize_t got;
        if (request.primitive)
            got = request.primitive(request.fd, request.buffer.get() + done, step, request.offset + done);
        else
            got = pread(request.fd, request.buffer.get() + done, step,
                        static_cast<off_t>(request.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of the device or file, or an error: the piece stays short
        done += std::min(static_cast<size_t>(got), step);
        std::lock_guard<std::mutex> guard(request.lock);
        request.done = done;
        request.changed.notify_one();
    }
    std::lock_guard<std::mutex> guard(request.lock);
    request.finished = true;
    request.changed.notify_one();
}

void WorkerLoop(std::shared_ptr<IoWorker> worker)
{
    for (;;) {
        std::shared_ptr<ReadRequest> request;
        {
            std::unique_lock<std::mutex> guard(worker->lock);
            worker->wake.wait(guard, [&] { return worker->pending || worker->retired; });
            if (!worker->pending) return;
            request = std::move(worker->pending);
        }
        RunRequest(*request);
        std::lock_guard<std::mutex> guard(worker->lock);
        if (worker->retired) return;
    }
}

// Process-wide state of the aligned reader. Never destroyed: I/O threads may still
// run while the process ends.
struct AlignedReader {
    std::mutex readLock;  // one reader at a time
    std::shared_ptr<IoWorker> worker;
    std::unique_ptr<uint8_t[]> spare;  // a finished request's buffer, for the next one

    std::mutex settingsLock;
    DeviceReadPrimitive primitive;
    std::chrono::milliseconds timeout = kDefaultDeviceReadTimeout;
};

AlignedReader& Reader()
{
    static AlignedReader& reader = *new AlignedReader;
    return reader;
}

std::shared_ptr<IoWorker> CurrentWorker(AlignedReader& reader)
{
    if (!reader.worker) {
        auto worker = std::make_shared<IoWorker>();
        std::thread(WorkerLoop, worker).detach();
        reader.worker = std::move(worker);
    }
    return reader.worker;
}

// Reads one piece into dest. True only when every byte was read in time; bytes that
// were not read are zeros in dest.
bool ReadPiece(AlignedReader& reader, uint8_t* dest, int fd, uint64_t offset, size_t length,
               const DeviceReadPrimitive& primitive, std::chrono::milliseconds timeout)
{
    std::unique_ptr<uint8_t[]> buffer = std::move(reader.spare);
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[kAlignedReadPiece]);
    if (!buffer) {
        std::memset(dest, 0, length);
        return false;
    }
    auto request = std::make_shared<ReadRequest>(fd, offset, length, std::move(buffer), primitive);
    std::shared_ptr<IoWorker> worker = CurrentWorker(reader);
    {
        std::lock_guard<std::mutex> guard(worker->lock);
        worker->pending = request;
        worker->wake.notify_one();
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t copied = 0;
    bool finished = false;
    bool timedOut = false;
    while (!finished) {
        size_t ready;
        {
            std::unique_lock<std::mutex> guard(request->lock);
            if (!request->changed.wait_until(guard, deadline,
                                             [&] { return request->finished || request->done > copied; })) {
                timedOut = true;
                break;
            }
            ready = request->done;
            finished = request->finished;
        }
        // Bytes below done are complete and no longer written by the I/O thread.
        std::memcpy(dest + copied, request->buffer.get() + copied, ready - copied);
        copied = ready;
    }

    if (timedOut) {
        // Abandon the request with its buffer; the stalled thread retires when the read returns.
        {
            std::lock_guard<std::mutex> guard(worker->lock);
            worker->retired = true;
            worker->pending.reset();
            worker->wake.notify_one();
        }
        reader.worker.reset();
        std::memset(dest, 0, length);
        return false;
    }
    reader.spare = std::move(request->buffer);
    if (copied < length) {
        std::memset(dest + copied, 0, length - copied);
        return false;
    }
    return true;
}

}  // namespace

uint64_t ReadDeviceAligned(void* buffer, int fd, uint64_t offset, uint64_t length)
{
    constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!buffer || fd < 0 || offset > kMaxOffset || length > kMaxOffset) return 0;
    uint64_t end;
    if (!CheckedAdd(offset, length, &end) || end > kMaxOffset) return 0;
    if (length == 0) return 0;
    if (length > std::numeric_limits<size_t>::max()) return 0;

    AlignedReader& reader = Reader();
    DeviceReadPrimitive primitive;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard<std::mutex> guard(reader.settingsLock);
        primitive = reader.primitive;
        timeout = reader.timeout;
    }

    std::lock_guard<std::mutex> guard(reader.readLock);
    auto* dest = static_cast<uint8_t*>(buffer);
    bool allRead = true;
    for (uint64_t at = 0; at < length; at += kAlignedReadPiece) {
        size_t piece = static_cast<size_t>(std::min(kAlignedReadPiece, length - at));
        if (!ReadPiece(reader, dest + at, fd, offset + at, piece, primitive, timeout)) allRead = false;
    }
    return allRead ? length : 0;
}

void SetDeviceReadPrimitive(DeviceReadPrimitive primitive)
{
    AlignedReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    reader.primitive = std::move(primitive);
}

void SetDeviceReadTimeout(std::chrono::milliseconds timeout)
{
    AlignedReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    reader.timeout = timeout;
}

std::chrono::milliseconds GetDeviceReadTimeout()
{
    AlignedReader& reader = Reader();
    std::lock_guard<std::mutex> guard(reader.settingsLock);
    return reader.timeout;
}

DeviceOpenResult OpenDeviceReadOnly(const std::string& path)
{
    DeviceOpenResult result;
    result.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (result.fd < 0) {
        result.error = errno;
        result.accessDenied = result.error == EACCES || result.error == EPERM;
        return result;
    }
    struct stat st {};
    if (fstat(result.fd, &st) != 0) return result;
    if (S_ISBLK(st.st_mode)) {
        int blockSize = 0;
        if (ioctl(result.fd, BLKSSZGET, &blockSize) == 0 && blockSize > 0)
            result.sectorSize = static_cast<uint32_t>(blockSize);
        uint64_t bytes = 0;
        if (ioctl(result.fd, BLKGETSIZE64, &bytes) == 0) result.sectorCount = bytes / result.sectorSize;
    } else if (S_ISREG(st.st_mode)) {
        result.sectorCount = static_cast<uint64_t>(st.st_size) / result.sectorSize;
    }
    return result;
}

bool SectorByteRange(int64_t firstSector, uint64_t sectorCount, uint32_t sectorSize, uint64_t dataOffset,
                     uint64_t* byteOffset, uint64_t* byteLength)
{
    if (firstSector < 0 || sectorCount == 0 || sectorSize == 0) return false;
    uint64_t offset, length, end;
    if (!CheckedMul(static_cast<uint64_t>(firstSector), uint64_t{sectorSize}, &offset)) return false;
    if (!CheckedAdd(offset, dataOffset, &offset)) return false;
    if (!CheckedMul(sectorCount, uint64_t{sectorSize}, &length)) return false;
    if (!CheckedAdd(offset, length, &end)) return false;
    if (end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *byteOffset = offset;
    *byteLength = length;
    return true;
}
