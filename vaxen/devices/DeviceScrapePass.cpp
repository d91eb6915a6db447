// The scrapes. ScopedScrapeOfNotRead: a recovery's last pass asks the sectors still "not read" one at a
// time, as ddrescue's last pass does, until its reads meet a dead area. ScopedDeviceReadMode with a
// step: a read asks a step at a time and goes on past a step that fails, so that one read finds every
// step that fails.

#include <cerrno>
#include <chrono>
#include <cstring>

#include "devices/DeviceFaultMap.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceIoInternal.h"
#include "devices/DeviceRescue.h"

namespace deviceio_detail {

// ScopedScrapeOfNotRead
thread_local bool t_scrapingNotRead = false;

// The answer of a scrape's read of one sector not read (ScopedScrapeOfNotRead), of n bytes at offset
// into bytes, begun at start: the sector is marked read (its answer timed, and kept when slow), or bad
// when the read failed with a medium error; any other answer leaves it not read. Returns got, errno kept.
ssize_t TakeScrapedSector(ReadRequest& request, const uint8_t* bytes, size_t n, uint64_t offset, ssize_t got,
                          std::chrono::steady_clock::time_point start)
{
    const int error = errno;
    DeviceFaults& faults = *request.faults;
    if (got > 0 && static_cast<size_t>(got) == n && n == faults.unit) {
        NoteRescueAnswer(request, bytes, n, offset, start);
        faults.MarkRead(offset / faults.unit);
        faults.shared->NoteScraped(true);
    } else if (got < 0 && (error == EIO || error == ENODATA)) {
        faults.MarkBad(offset / faults.unit);
        faults.shared->NoteScraped(false);
    }
    errno = error;
    return got;
}

void RunScrape(ReadRequest& request)
{
    size_t done = 0;
    for (size_t index = 0; done < request.length; ++index) {
        const size_t step = std::min(request.step, request.length - done);
        size_t got = 0;
        if (request.abandoned.load()) break;
        while (got < step && !request.abandoned.load()) {
            const ssize_t n = CallPrimitive(request, done + got, step - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::min(static_cast<size_t>(n), step - got);
        }
        if (got < step) {
            std::memset(request.bytes + done + got, 0, step - got);
            request.failedAt[index] = got;
        }
        done += step;
        request.done.store(done);
        request.progress.Notify();
    }
    request.finished.store(true);
    request.progress.Notify();
    LetGoOfLine(request);
}

// The failed steps of a scrape below `final` bytes, in the report; true when there was one.
bool NoteFailedSteps(const ReadRequest& request, size_t final)
{
    if (!request.scrape) return false;
    bool any = false;
    for (size_t i = 0; i < request.failedAt.size() && i * request.step < final; ++i) {
        if (request.failedAt[i] == ReadRequest::kStepRead) continue;
        any = true;
        // The bytes a failing step read before it failed are data: only the rest is listed.
        const uint64_t from = t_pieceStart + i * request.step + request.failedAt[i];
        const uint64_t to = t_pieceStart + std::min(final, (i + 1) * request.step);
        if (from >= to) continue;
        auto& failed = t_report.failed;
        if (!failed.empty() && failed.back().second == from)
            failed.back().second = to;
        else
            failed.emplace_back(from, to);
    }
    return any;
}

// Under ScopedScrapeOfNotRead: whether a read of [offset, offset + length) of fd may go to the device,
// which it may when it is one sector not read that the scrapes may still ask (settings then says so).
// The report says when the device has nothing left to scrape.
bool ScrapeMayAsk(int fd, uint64_t offset, uint64_t length, ReadSettings* settings)
{
    bool nothingLeft = true;
    bool notRead = false;
    if (DeviceHasFailedFor(fd, settings)) {
        const uint64_t unit = settings->faults->unit;
        notRead = settings->faults->MayScrape(offset / unit, &nothingLeft);
        notRead = notRead && offset % unit == 0 && length == unit;
    }
    t_report.nothingToScrape = nothingLeft;
    settings->scrapeNotRead = notRead;
    return notRead;
}

}  // namespace deviceio_detail

using namespace deviceio_detail;

ScopedScrapeOfNotRead::ScopedScrapeOfNotRead() : m_old(t_scrapingNotRead)
{
    t_scrapingNotRead = true;
}

ScopedScrapeOfNotRead::~ScopedScrapeOfNotRead()
{
    t_scrapingNotRead = m_old;
}

bool ScrapingNotRead()
{
    return t_scrapingNotRead;
}
