// Reads past the page cache left to a helper: a read of a block device opened with O_DIRECT waits in
// the kernel without a way out until the device answers, and a process whose thread waits so cannot
// end (it stays a zombie until the answer comes). Such a read is asked by a small helper process that
// shares this process's memory (clone with CLONE_VM, no thread of this process): the I/O thread waits
// for the helper's answer in a wait that ends when the process does, and a helper whose read hangs
// outlives the process, holding only its own copy of the device's descriptor, until the read comes
// back (it is killed then: its parent thread is gone).
//
// The helper runs without the C library's thread state: it makes system calls only, directly, and
// touches nothing but its slot, its stack and the buffer it reads into.

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "devices/DeviceIoInternal.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KV_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define KV_UNDER_VALGRIND() false
#endif

namespace deviceio_detail {

#if defined(__x86_64__)

namespace {

// What one read asks of its helper and what it answers. Lives on the asking thread's stack: that
// stays mapped while the helper may write into it (the helper shares the memory, and the asking
// thread waits for the answer unless the process ends).
struct DirectReadSlot {
    uint32_t state = 0;  // kAsked, then kAnswered
    int fd = -1;
    uint8_t* dest = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    int64_t result = 0;  // bytes read, or -errno
    pid_t helper = 0;    // set by clone, cleared by the kernel (and the wait ended) when the helper ends
};
constexpr uint32_t kAsked = 1;
constexpr uint32_t kAnswered = 2;
constexpr size_t kHelperStack = 64 * 1024;

#define KV_HELPER_CODE \
    __attribute__((always_inline, no_sanitize("address", "undefined", "thread"), no_stack_protector)) inline

KV_HELPER_CODE long HelperSyscall(long number, long a1, long a2, long a3, long a4)
{
    long result;
    register long r10 __asm__("r10") = a4;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

// The helper's whole life: it dies with the thread that made it, keeps no descriptor but the one it
// reads, reads once, answers, and ends.
__attribute__((no_sanitize("address", "undefined", "thread"), no_stack_protector)) int HelperMain(
    void* argument)
{
    auto* slot = static_cast<DirectReadSlot*>(argument);
    HelperSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0);
    // A name of its own: what looks for this program by its name (to signal it) never finds a helper.
    static const char kName[] = "kv-direct-read";
    HelperSyscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kName), 0, 0);
    // A descriptor held on here (a pipe the process writes its output to) would stay open as long as
    // a read that hangs does.
    const long fd = slot->fd;
    if (fd > 0) HelperSyscall(SYS_close_range, 0, fd - 1, 0, 0);
    HelperSyscall(SYS_close_range, fd + 1, ~0U, 0, 0);
    long got;
    do {
        got = HelperSyscall(SYS_pread64, fd, reinterpret_cast<long>(slot->dest),
                            static_cast<long>(slot->length), static_cast<long>(slot->offset));
    } while (got == -EINTR);
    __atomic_store_n(&slot->result, got, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->state, kAnswered, __ATOMIC_RELEASE);
    HelperSyscall(SYS_exit, 0, 0, 0, 0);
    return 0;
}

#undef KV_HELPER_CODE

}  // namespace

ssize_t ReadPastTheCacheInAHelper(int fd, uint8_t* dest, size_t length, uint64_t offset)
{
    // Valgrind runs no process that shares the memory but threads (it ends the program at such a
    // clone): under it, the read is the thread's own.
    static const bool underValgrind = KV_UNDER_VALGRIND();
    if (underValgrind) return pread(fd, dest, length, static_cast<off_t>(offset));
    // The helper's stack, one per I/O thread, used by one helper at a time (the thread reaps each before
    // it makes the next). A helper left reading when the process ends keeps it: the memory outlives
    // the process with the helper.
    thread_local void* stack = nullptr;
    if (!stack) {
        void* memory = mmap(nullptr, kHelperStack, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) return pread(fd, dest, length, static_cast<off_t>(offset));
        stack = memory;
    }
    DirectReadSlot slot;
    slot.state = kAsked;
    slot.fd = fd;
    slot.dest = dest;
    slot.length = length;
    slot.offset = offset;
    // No signal reaches the helper: it starts with every one blocked (but SIGKILL).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t helper = clone(HelperMain, static_cast<uint8_t*>(stack) + kHelperStack,
                               CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, &slot, &slot.helper,
                               nullptr, &slot.helper);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (helper < 0) return pread(fd, dest, length, static_cast<off_t>(offset));
    // It ends right after its answer; one killed before it answered gives none.
    for (pid_t alive; (alive = __atomic_load_n(&slot.helper, __ATOMIC_ACQUIRE)) != 0;)
        syscall(SYS_futex, &slot.helper, FUTEX_WAIT, alive, nullptr, nullptr, 0);
    while (waitpid(helper, nullptr, __WCLONE) < 0 && errno == EINTR) {
    }
    if (__atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) != kAnswered) {
        errno = EIO;
        return -1;
    }
    const int64_t result = __atomic_load_n(&slot.result, __ATOMIC_RELAXED);
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<ssize_t>(result);
}

#else

ssize_t ReadPastTheCacheInAHelper(int fd, uint8_t* dest, size_t length, uint64_t offset)
{
    return pread(fd, dest, length, static_cast<off_t>(offset));
}

#endif

bool IsReadPastTheCache(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

}  // namespace deviceio_detail
