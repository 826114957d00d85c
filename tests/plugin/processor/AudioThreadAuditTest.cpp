// The audio callback while a real take preview plays through it: on the "audio thread" of this test
// it allocates nothing, takes no lock and makes no system call, while the preview's own thread
// reads the take from disk.
//
// Three audits on that thread alone: operator new and malloc are counted; every locking call of
// the threads library (mutexes, read-write locks, condition variables, semaphores) is counted by
// replacing it in this program; and a seccomp filter traps every system call the thread makes
// (reading the clock through the vDSO is no system call; its fallback clock_gettime is allowed),
// which a SIGSYS handler counts and answers with ENOSYS instead of running it.

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/takes/TakePlayer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <numbers>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

using namespace kestrelux::plugin;

// The replacements below pair malloc with free; GCC cannot see that through inlined new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool audited = false;
std::atomic<int> allocations{0};
std::atomic<int> locks{0};
std::atomic<int> systemCalls{0};
std::atomic<long> firstSystemCall{-1};

void countAllocation() {
    if (audited) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
void countLock() {
    if (audited) {
        locks.fetch_add(1, std::memory_order_relaxed);
    }
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

// Sanitizers bring their own allocator: there only operator new is counted.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* malloc(size_t n) {
    countAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    countAllocation();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    countAllocation();
    return __libc_realloc(p, n);
}
#endif

#define KX_COUNTED_LOCK(name, Ret, Params, Args)                                                             \
    Ret name Params {                                                                                        \
        countLock();                                                                                         \
        static const auto next = real<Ret(*) Params>(#name);                                                 \
        return next Args;                                                                                    \
    }
KX_COUNTED_LOCK(pthread_mutex_lock, int, (pthread_mutex_t * m), (m))
KX_COUNTED_LOCK(pthread_mutex_trylock, int, (pthread_mutex_t * m), (m))
KX_COUNTED_LOCK(pthread_mutex_timedlock, int, (pthread_mutex_t * m, const struct timespec* t), (m, t))
KX_COUNTED_LOCK(pthread_rwlock_rdlock, int, (pthread_rwlock_t * l), (l))
KX_COUNTED_LOCK(pthread_rwlock_wrlock, int, (pthread_rwlock_t * l), (l))
KX_COUNTED_LOCK(pthread_rwlock_tryrdlock, int, (pthread_rwlock_t * l), (l))
KX_COUNTED_LOCK(pthread_rwlock_trywrlock, int, (pthread_rwlock_t * l), (l))
KX_COUNTED_LOCK(pthread_cond_wait, int, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
KX_COUNTED_LOCK(pthread_cond_timedwait, int,
                (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
KX_COUNTED_LOCK(pthread_cond_signal, int, (pthread_cond_t * c), (c))
KX_COUNTED_LOCK(pthread_cond_broadcast, int, (pthread_cond_t * c), (c))
KX_COUNTED_LOCK(sem_wait, int, (sem_t * s), (s))
KX_COUNTED_LOCK(sem_post, int, (sem_t * s), (s))
#undef KX_COUNTED_LOCK
}

void* operator new(std::size_t n) {
    countAllocation();
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr long kMagic = 0x4b58415544495421; // lets the thread end itself once the audit is over

void onSigsys(int, siginfo_t* info, void* context) {
    if (firstSystemCall.load() < 0) {
        firstSystemCall.store(info->si_syscall);
    }
    systemCalls.fetch_add(1, std::memory_order_relaxed);
    auto* uc = static_cast<ucontext_t*>(context);
    uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS; // the call is not run
}

// Every system call of the calling thread is trapped from now on, except reading the clock, the
// return from the handler, and an exit that carries kMagic as its sixth argument.
bool trapSystemCalls(std::string& why) {
    struct sigaction sa {};
    sa.sa_sigaction = onSigsys;
    sa.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &sa, nullptr) != 0) {
        why = "sigaction";
        return false;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_gettime, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_gettimeofday, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // exit: only with the magic sixth argument
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[5])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kMagic), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        why = "no_new_privs";
        return false;
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        why = std::string("seccomp: ") + std::strerror(errno);
        return false;
    }
    return true;
}

juce::File writeTake(const kxtest::TempDir& dir, double rate, double seconds) {
    const juce::File file(juce::String((dir / "take.wav").string()));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), rate, 2, 24, {}, 0));
    const int frames = static_cast<int>(rate * seconds);
    juce::AudioBuffer<float> b(2, frames);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
        b.setSample(0, i, v);
        b.setSample(1, i, v);
    }
    writer->writeFromAudioSampleBuffer(b, 0, frames);
    return file;
}

} // namespace

// Record mode, a real preview of a take at another rate (44.1 kHz into a 48 kHz host), 2 s of
// blocks paced as a host paces them: no allocation, no lock, no system call on the audio thread,
// and the preview is heard throughout (the preview thread kept the buffer filled).
TEST(AudioThread, APlayingPreviewTakesNoLockMakesNoSystemCallAndAllocatesNothing) {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    kxtest::TempDir dir;
    const juce::File take = writeTake(dir, 44100.0, 4.0);

    ProcessorServices services;
    services.skipReporting = true;
    services.makePlayer = [] { return std::make_unique<TakePlayer>(); };
    KestreluxCapturePlugin plugin(CaptureVariant::Instrument, services);
    constexpr int kBlock = 512;
    plugin.setRateAndBufferSizeDetails(48000.0, kBlock);
    plugin.prepareToPlay(48000.0, kBlock);
    plugin.sessionState.captureMode.store(kRecordMode);
    auto* player = dynamic_cast<TakePlayer*>(plugin.player());
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(player->play(take));
    ASSERT_EQ(player->mode(), TakePlayer::Host);

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    // The preview thread's first fill, and one block rendered outside the audit.
    ASSERT_TRUE(kxtest::waitFor([&] { return player->bufferedFrames() >= kPreviewReadAhead / 2; },
                                std::chrono::seconds(20)));
    plugin.processBlock(buffer, midi);
    ASSERT_GT(buffer.getMagnitude(0, 0, kBlock), 0.4f);

    constexpr int kBlocks = 190; // about 2 s
    std::atomic<int> due{0};
    std::atomic<bool> finished{false};
    std::vector<float> peaks(kBlocks, 0.0f);
    std::string why;
    std::atomic<bool> trapping{false};
    std::thread audio([&] {
        const bool trapped = trapSystemCalls(why);
        trapping.store(trapped);
        for (int b = 0; b < kBlocks && trapped; ++b) {
            while (due.load() <= b) {
                // A host's audio thread waits for its device: here, spinning on the pacer's count.
            }
            audited = true;
            plugin.processBlock(buffer, midi);
            audited = false;
            peaks[static_cast<size_t>(b)] = buffer.getMagnitude(0, 0, kBlock);
        }
        finished.store(true);
        if (trapped) {
            ::syscall(SYS_exit, 0, 0, 0, 0, 0, kMagic); // the thread's normal end would call into the kernel
        }
    });
    // Blocks due as a 48 kHz device asks for them.
    const auto start = std::chrono::steady_clock::now();
    for (int b = 1; b <= kBlocks && !finished.load(); ++b) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(b * kBlock * 1000000LL / 48000));
        due.store(b);
    }
    audio.join();
    if (!trapping.load()) {
        GTEST_SKIP() << "this machine refuses a seccomp filter (" << why << ")";
    }
    player->stop();
    plugin.releaseResources();

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
    EXPECT_EQ(systemCalls.load(), 0) << "first: system call " << firstSystemCall.load();
    int heard = 0;
    for (float p : peaks) {
        heard += p > 0.4f && p < 0.55f ? 1 : 0;
    }
    EXPECT_EQ(heard, kBlocks) << "the preview was heard in every block";
}
