// What the C++ runtime of the static exe would otherwise take from winpthreads:
// the guards of its own function-local statics (libstdc++'s shared_ptr lock pool),
// the per-thread data of emulated thread_local variables (the exception runtime's
// globals), and clock_gettime (std::chrono's clocks). Each of winpthreads' objects
// behind them pulls in its thread and condition code, while the product's threads
// are base/thread.h's. These are objects of the link, so the linker has them before
// it searches the toolchain's libraries; should it ever take winpthreads' as well,
// the link fails with two definitions instead of mixing them. Written for GCC 12's
// libstdc++ and libgcc with the posix thread model (src/runtime/CMakeLists.txt
// checks the compiler).

#include <cxxabi.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <windows.h>

#include <cstdint>

namespace {

// ---- Guards of function-local statics (the Itanium C++ ABI) ----------------------
// A guard is 64 bits: its first byte is set once the static is made (the compiler
// reads it before calling in), its second while a thread makes it. One lock and
// one condition serve every guard: they are rarely contended, and only while a
// static is made.

SRWLOCK g_guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_guardDone = CONDITION_VARIABLE_INIT;

unsigned char* GuardBytes(__cxxabiv1::__guard* g) { return reinterpret_cast<unsigned char*>(g); }

// ---- Emulated thread_local variables (GCC's emutls interface) --------------------
// Each variable has a control object; the first use anywhere gives it an index,
// and each thread keeps its own copies in an array by index, made on the thread's
// first use from the variable's initial bytes and freed when the thread ends.

struct EmutlsObject {
  std::uintptr_t size;
  std::uintptr_t align;
  std::uintptr_t index;  // 0 until the first use gives it one
  const void* initial;   // nullptr: all zero
};

// A thread's copies are an array: its first entry holds how many slots follow,
// each slot the copy of the variable with that index, or nullptr.
std::uintptr_t SlotsOf(void* const* copies) { return reinterpret_cast<std::uintptr_t>(copies[0]); }

SRWLOCK g_emutlsLock = SRWLOCK_INIT;
std::uintptr_t g_emutlsCount = 0;        // indexes given; guarded by g_emutlsLock
DWORD g_emutlsFls = FLS_OUT_OF_INDEXES;  // set under g_emutlsLock before any index

// Each copy's block begins, just before the copy, with the pointer to free.
void* MakeCopy(const EmutlsObject& obj) {
  const std::uintptr_t align = obj.align > sizeof(void*) ? obj.align : sizeof(void*);
  auto* block = static_cast<unsigned char*>(malloc(obj.size + sizeof(void*) + align - 1));
  if (block == nullptr) abort();
  const std::uintptr_t at =
      (reinterpret_cast<std::uintptr_t>(block) + sizeof(void*) + align - 1) & ~(align - 1);
  void* copy = reinterpret_cast<void*>(at);
  static_cast<void**>(copy)[-1] = block;
  if (obj.initial != nullptr) {
    memcpy(copy, obj.initial, obj.size);
  } else {
    memset(copy, 0, obj.size);
  }
  return copy;
}

// The fiber-local storage callback: the thread ends.
void NTAPI FreeCopies(void* p) {
  auto** copies = static_cast<void**>(p);
  if (copies == nullptr) return;
  for (std::uintptr_t i = 1; i <= SlotsOf(copies); ++i) {
    if (copies[i] != nullptr) free(static_cast<void**>(copies[i])[-1]);
  }
  free(copies);
}

std::uintptr_t EmutlsIndex(EmutlsObject* obj) {
  std::uintptr_t index = __atomic_load_n(&obj->index, __ATOMIC_ACQUIRE);
  if (index != 0) return index;
  AcquireSRWLockExclusive(&g_emutlsLock);
  if (g_emutlsFls == FLS_OUT_OF_INDEXES) {
    g_emutlsFls = FlsAlloc(FreeCopies);
    if (g_emutlsFls == FLS_OUT_OF_INDEXES) abort();
  }
  index = __atomic_load_n(&obj->index, __ATOMIC_RELAXED);
  if (index == 0) {
    index = ++g_emutlsCount;
    __atomic_store_n(&obj->index, index, __ATOMIC_RELEASE);
  }
  ReleaseSRWLockExclusive(&g_emutlsLock);
  return index;
}

// ---- clock_gettime ---------------------------------------------------------------

constexpr std::int64_t kNanosPerSecond = 1000000000;
// From 1601-01-01 (FILETIME's start) to 1970-01-01, in 100 ns.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

}  // namespace

namespace __cxxabiv1 {

extern "C" int __cxa_guard_acquire(__guard* g) {
  unsigned char* b = GuardBytes(g);
  if (__atomic_load_n(&b[0], __ATOMIC_ACQUIRE) != 0) return 0;
  AcquireSRWLockExclusive(&g_guardLock);
  while (b[1] != 0) SleepConditionVariableSRW(&g_guardDone, &g_guardLock, INFINITE, 0);
  const bool make = __atomic_load_n(&b[0], __ATOMIC_RELAXED) == 0;
  if (make) b[1] = 1;
  ReleaseSRWLockExclusive(&g_guardLock);
  return make ? 1 : 0;
}

extern "C" void __cxa_guard_release(__guard* g) noexcept {
  unsigned char* b = GuardBytes(g);
  AcquireSRWLockExclusive(&g_guardLock);
  b[1] = 0;
  __atomic_store_n(&b[0], 1, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&g_guardLock);
  WakeAllConditionVariable(&g_guardDone);
}

// The static's constructor did not finish: the next thread tries again.
extern "C" void __cxa_guard_abort(__guard* g) noexcept {
  AcquireSRWLockExclusive(&g_guardLock);
  GuardBytes(g)[1] = 0;
  ReleaseSRWLockExclusive(&g_guardLock);
  WakeAllConditionVariable(&g_guardDone);
}

}  // namespace __cxxabiv1

extern "C" void* __emutls_get_address(EmutlsObject* obj) {
  const std::uintptr_t index = EmutlsIndex(obj);
  // Like a thread-local variable, this leaves the thread's last error as it was.
  const DWORD last_error = GetLastError();
  auto** copies = static_cast<void**>(FlsGetValue(g_emutlsFls));
  if (copies == nullptr || SlotsOf(copies) < index) {
    const std::uintptr_t had = copies == nullptr ? 0 : SlotsOf(copies);
    const std::uintptr_t slots = index + 32;  // room for the variables still to come
    auto** grown = static_cast<void**>(realloc(copies, (slots + 1) * sizeof(void*)));
    if (grown == nullptr) abort();
    memset(grown + 1 + had, 0, (slots - had) * sizeof(void*));
    grown[0] = reinterpret_cast<void*>(slots);
    copies = grown;
    if (!FlsSetValue(g_emutlsFls, copies)) abort();
  }
  void*& slot = copies[index];
  if (slot == nullptr) slot = MakeCopy(*obj);
  SetLastError(last_error);
  return slot;
}

// For thread-local variables that the compiler left "common" (C's -fcommon): the
// largest size and alignment that any object file declares wins.
extern "C" void __emutls_register_common(EmutlsObject* obj, std::uintptr_t size,
                                         std::uintptr_t align, const void* initial) {
  if (obj->size < size) {
    obj->size = size;
    obj->initial = nullptr;
  }
  if (obj->align < align) obj->align = align;
  if (initial != nullptr && size == obj->size) obj->initial = initial;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* tp) {
  if (tp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  switch (clock) {
    case CLOCK_REALTIME: {
      FILETIME ft;
      GetSystemTimePreciseAsFileTime(&ft);
      const std::uint64_t ticks =
          ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
          kUnixEpochTicks;
      tp->tv_sec = static_cast<time_t>(ticks / 10000000);
      tp->tv_nsec = static_cast<long>(ticks % 10000000 * 100);
      return 0;
    }
    case CLOCK_MONOTONIC: {
      // Both succeed on every Windows since XP; the frequency is fixed at boot.
      LARGE_INTEGER frequency;
      LARGE_INTEGER counter;
      QueryPerformanceFrequency(&frequency);
      QueryPerformanceCounter(&counter);
      const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
      const auto c = static_cast<std::uint64_t>(counter.QuadPart);
      tp->tv_sec = static_cast<time_t>(c / f);
      // c % f < f, and f is at most some GHz: the product fits 64 bits.
      tp->tv_nsec = static_cast<long>(c % f * static_cast<std::uint64_t>(kNanosPerSecond) / f);
      return 0;
    }
    default:
      errno = EINVAL;
      return -1;
  }
}
