#include "fuzz/support/arena.h"

#include <sanitizer/asan_interface.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The variables of the driver, the stand-in and the model (state_sections.h).
extern "C" {
extern char __start_hba_state_data[] __attribute__((weak));
extern char __stop_hba_state_data[] __attribute__((weak));
extern char __start_hba_state_bss[] __attribute__((weak));
extern char __stop_hba_state_bss[] __attribute__((weak));
}

#define HBA_NO_ASAN __attribute__((no_sanitize("address")))

namespace hbafuzz {

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;
constexpr size_t kRedzone = 16;
constexpr size_t kSmallLimit = 4096;
constexpr size_t kSmallClasses = kSmallLimit / kAlign + 1;
constexpr size_t kPage = 4096;
constexpr uint32_t kLive = 0x4556494Cu; // "LIVE"
constexpr uint32_t kFree = 0x45455246u; // "FREE"
constexpr unsigned kMaxArenas = 8;
// An arena starts on a boundary whose shadow starts a page of its own, so
// that the pages of its shadow hold nothing else's.
constexpr size_t kArenaAlign = kPage << 3;

size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// Precedes every payload; poisoned, read only by the allocator.
struct Chunk {
    uint64_t capacity;
    uint32_t requested;
    uint32_t magic;
};
static_assert(sizeof(Chunk) == kHeader, "the chunk header is one granule pair");

// The allocator's own state, at the start of the arena, so that a snapshot
// of the arena holds it too.
struct State {
    char* top;
    char* end;
    char* freeSmall[kSmallClasses];
    char* freeLarge;
};

// A range of memory saved with its shadow.
struct Saved {
    char* begin = nullptr;
    size_t length = 0;
    std::vector<char> bytes;
    std::vector<char> shadow;
};

size_t gShadowScale = 3;
size_t gShadowOffset = 0;

char* shadowOf(const char* p) {
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) >> gShadowScale) +
                                   gShadowOffset);
}

// The shadow is copied by hand: the sanitizer's own copy routines would
// check the shadow's shadow, which does not exist.
HBA_NO_ASAN void copyShadow(char* to, const char* from, size_t n) {
    volatile uint64_t* t = reinterpret_cast<volatile uint64_t*>(to);
    const volatile uint64_t* f = reinterpret_cast<const volatile uint64_t*>(from);
    size_t words = n / 8;
    for (size_t i = 0; i < words; i++) {
        t[i] = f[i];
    }
    for (size_t i = words * 8; i < n; i++) {
        reinterpret_cast<volatile char*>(to)[i] = reinterpret_cast<const volatile char*>(from)[i];
    }
}

void save(Saved& s, char* begin, size_t length) {
    s.begin = begin;
    s.length = length;
    s.bytes.resize(length);
    s.shadow.resize(length >> gShadowScale);
    copyShadow(s.shadow.data(), shadowOf(begin), s.shadow.size());
    __asan_unpoison_memory_region(begin, length);
    std::memcpy(s.bytes.data(), begin, length);
    copyShadow(shadowOf(begin), s.shadow.data(), s.shadow.size());
}

void restore(const Saved& s) {
    if (s.length == 0) {
        return;
    }
    __asan_unpoison_memory_region(s.begin, s.length);
    std::memcpy(s.begin, s.bytes.data(), s.length);
    copyShadow(shadowOf(s.begin), s.shadow.data(), s.shadow.size());
}

struct Sections {
    Saved data, bss;
};

void saveSections(Sections& s) {
    if (__start_hba_state_data != nullptr) {
        save(s.data, __start_hba_state_data,
             size_t(__stop_hba_state_data - __start_hba_state_data));
    }
    if (__start_hba_state_bss != nullptr) {
        save(s.bss, __start_hba_state_bss, size_t(__stop_hba_state_bss - __start_hba_state_bss));
    }
}

void restoreSections(const Sections& s) {
    restore(s.data);
    restore(s.bss);
}

// The pages of a range that inputs write. The range starts read-only; the
// first write to a page faults, and the handler notes the page and opens
// it for good. A restore copies back the pages noted so far and no other:
// an input writes a few dozen pages of a world of megabytes, mostly the
// same ones, so that after the first inputs nothing faults any more and a
// restore is the copy of those pages alone.
struct Tracked {
    char* begin = nullptr;
    size_t pages = 0;
    uint8_t* open = nullptr; // one byte per page
    uint32_t* written = nullptr;
    size_t writtenCount = 0;
};

// Notes the page of `p` and opens it; false when `p` is not tracked.
bool trackedOpen(Tracked& t, char* p) {
    if (t.open == nullptr || p < t.begin || p >= t.begin + t.pages * kPage) {
        return false;
    }
    size_t page = size_t(p - t.begin) / kPage;
    if (t.open[page] == 0) {
        t.open[page] = 1;
        t.written[t.writtenCount++] = static_cast<uint32_t>(page);
    }
    return mprotect(t.begin + page * kPage, kPage, PROT_READ | PROT_WRITE) == 0;
}

// Closes the whole range, to note what is written from now on.
void trackedStart(Tracked& t, char* begin, size_t pages) {
    t.begin = begin;
    t.pages = pages;
    t.open = static_cast<uint8_t*>(std::calloc(pages == 0 ? 1 : pages, 1));
    t.written = static_cast<uint32_t*>(std::calloc(pages == 0 ? 1 : pages, sizeof(uint32_t)));
    t.writtenCount = 0;
    if (t.open == nullptr || t.written == nullptr ||
        (pages > 0 && mprotect(begin, pages * kPage, PROT_READ) != 0)) {
        std::abort();
    }
}

[[noreturn]] void fatal(const char* what, const void* p) {
    std::fprintf(stderr, "arena: %s (%p)\n", what, p);
    std::abort();
}

} // namespace

class Arena {
  public:
    char* base = nullptr;
    size_t reserve = 0;
    State* state = nullptr;
    Saved saved;
    Sections sections;
    bool hasSnapshot = false;
    // The saved part of the arena and its shadow, read-only between
    // restores (arena.h: restoreSnapshot).
    Tracked bytes;
    Tracked shadow;

    bool contains(const void* p) const {
        const char* c = static_cast<const char*>(p);
        return c >= base && c < base + reserve;
    }

    HBA_NO_ASAN void* allocate(size_t n) {
        if (n > 0xFFFFFFFFu) {
            fatal("allocation above 4 GiB", nullptr);
        }
        size_t capacity = n == 0 ? kAlign : roundUp(n, kAlign);
        char* chunk = nullptr;
        if (capacity <= kSmallLimit) {
            char** list = &state->freeSmall[capacity / kAlign];
            if (*list != nullptr) {
                chunk = *list - kHeader;
                *list = *reinterpret_cast<char**>(*list);
            }
        } else {
            capacity = roundUp(capacity, kPage);
            for (char** link = &state->freeLarge; *link != nullptr;
                 link = reinterpret_cast<char**>(*link)) {
                Chunk* c = reinterpret_cast<Chunk*>(*link - kHeader);
                if (c->capacity >= capacity && c->capacity <= 2 * capacity) {
                    chunk = *link - kHeader;
                    capacity = c->capacity;
                    *link = *reinterpret_cast<char**>(*link);
                    break;
                }
            }
        }
        if (chunk == nullptr) {
            chunk = state->top;
            if (size_t(state->end - chunk) < kHeader + capacity + kRedzone) {
                fatal("out of space", chunk);
            }
            state->top = chunk + kHeader + capacity + kRedzone;
        }
        Chunk* c = reinterpret_cast<Chunk*>(chunk);
        c->capacity = capacity;
        c->requested = static_cast<uint32_t>(n);
        c->magic = kLive;
        char* payload = chunk + kHeader;
        __asan_poison_memory_region(chunk, kHeader + capacity + kRedzone);
        __asan_unpoison_memory_region(payload, n);
        return payload;
    }

    HBA_NO_ASAN void release(void* p) {
        char* payload = static_cast<char*>(p);
        Chunk* c = reinterpret_cast<Chunk*>(payload - kHeader);
        if ((reinterpret_cast<uintptr_t>(payload) & (kAlign - 1)) != 0 ||
            payload < reinterpret_cast<char*>(state + 1) + kHeader) {
            fatal("free of an address no allocation returned", p);
        }
        if (c->magic == kFree) {
            fatal("double free", p);
        }
        if (c->magic != kLive) {
            fatal("free of an address no allocation returned", p);
        }
        c->magic = kFree;
        __asan_poison_memory_region(payload, c->capacity);
        char** list = c->capacity <= kSmallLimit ? &state->freeSmall[c->capacity / kAlign]
                                                 : &state->freeLarge;
        *reinterpret_cast<char**>(payload) = *list;
        *list = payload;
    }
};

namespace {

Arena* gArenas[kMaxArenas];
unsigned gArenaCount = 0;
Arena* gCurrent = nullptr;
Sections gPristine;

Arena* owner(const void* p) {
    for (unsigned i = 0; i < gArenaCount; i++) {
        if (gArenas[i]->contains(p)) {
            return gArenas[i];
        }
    }
    return nullptr;
}

struct sigaction gPreviousSegv;
bool gSegvInstalled = false;

// A write to a tracked page opens it; any other fault goes to the handler
// that was there before (the sanitizer's, which reports it).
void onSegv(int sig, siginfo_t* info, void* context) {
    char* p = static_cast<char*>(info->si_addr);
    if (info->si_code == SEGV_ACCERR) {
        for (unsigned i = 0; i < gArenaCount; i++) {
            if (trackedOpen(gArenas[i]->bytes, p) || trackedOpen(gArenas[i]->shadow, p)) {
                return;
            }
        }
    }
    if (gPreviousSegv.sa_flags & SA_SIGINFO) {
        gPreviousSegv.sa_sigaction(sig, info, context);
        return;
    }
    if (gPreviousSegv.sa_handler != SIG_DFL && gPreviousSegv.sa_handler != SIG_IGN) {
        gPreviousSegv.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL); // the fault comes again and ends the process
}

void installSegv() {
    if (gSegvInstalled) {
        return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = onSegv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &gPreviousSegv) != 0) {
        fatal("cannot install the write tracking", nullptr);
    }
    gSegvInstalled = true;
}

// Puts back the pages an input wrote, their bytes and their shadow, and
// closes them again.
// Puts back the pages inputs wrote so far, their bytes and their shadow.
void restoreTracked(Arena* a) {
    const Saved& s = a->saved;
    // Bytes first: unpoisoning them may open more pages of the shadow,
    // which the second loop then puts back too.
    const Tracked& b = a->bytes;
    for (size_t i = 0; i < b.writtenCount; i++) {
        char* page = b.begin + size_t(b.written[i]) * kPage;
        __asan_unpoison_memory_region(page, kPage);
        std::memcpy(page, s.bytes.data() + (page - s.begin), kPage);
    }
    const Tracked& sh = a->shadow;
    for (size_t i = 0; i < sh.writtenCount; i++) {
        char* page = sh.begin + size_t(sh.written[i]) * kPage;
        copyShadow(page, s.shadow.data() + (page - shadowOf(s.begin)), kPage);
    }
}

} // namespace

bool snapshotsAvailable() {
    static const bool available = [] {
        const char* fresh = std::getenv("HBA_FUZZ_FRESH");
        if (fresh != nullptr && fresh[0] != '\0' && fresh[0] != '0') {
            return false;
        }
        __asan_get_shadow_mapping(&gShadowScale, &gShadowOffset);
        return __start_hba_state_data != nullptr || __start_hba_state_bss != nullptr;
    }();
    return available;
}

Arena* newArena(size_t reserve) {
    if (gArenaCount == kMaxArenas) {
        fatal("too many arenas", nullptr);
    }
    void* mapped = mmap(nullptr, reserve + kArenaAlign, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        fatal("cannot reserve address space", nullptr);
    }
    void* base = reinterpret_cast<void*>(roundUp(reinterpret_cast<uintptr_t>(mapped), kArenaAlign));
    Arena* a = static_cast<Arena*>(std::malloc(sizeof(Arena)));
    new (a) Arena();
    a->base = static_cast<char*>(base);
    a->reserve = reserve;
    a->state = reinterpret_cast<State*>(base);
    std::memset(a->state, 0, sizeof(State));
    a->state->top = a->base + roundUp(sizeof(State), kAlign);
    a->state->end = a->base + reserve;
    gArenas[gArenaCount++] = a;
    return a;
}

void setCurrentArena(Arena* arena) {
    gCurrent = arena;
}

Arena* currentArena() {
    return gCurrent;
}

void takeSnapshot(Arena* arena) {
    Arena* current = gCurrent;
    gCurrent = nullptr;
    // Whole pages, so that the tracked pages are saved whole; the shadow
    // of whole pages is whole pages again (kArenaAlign).
    size_t length = roundUp(size_t(arena->state->top - arena->base), kArenaAlign);
    save(arena->saved, arena->base, length);
    saveSections(arena->sections);
    arena->hasSnapshot = true;
    const char* copy = std::getenv("HBA_FUZZ_COPY_RESTORE");
    if (copy == nullptr || copy[0] == '\0' || copy[0] == '0') {
        installSegv();
        trackedStart(arena->bytes, arena->base, length / kPage);
        trackedStart(arena->shadow, shadowOf(arena->base), (length >> gShadowScale) / kPage);
    }
    gCurrent = current;
}

void restoreSnapshot(Arena* arena) {
    if (!arena->hasSnapshot) {
        fatal("restore without a snapshot", arena->base);
    }
    if (arena->bytes.open != nullptr) {
        restoreTracked(arena);
    } else {
        restore(arena->saved);
    }
    restoreSections(arena->sections);
}

void savePristineSections() {
    Arena* current = gCurrent;
    gCurrent = nullptr;
    saveSections(gPristine);
    gCurrent = current;
}

void restorePristineSections() {
    restoreSections(gPristine);
}

size_t arenaUsed(const Arena* arena) {
    return size_t(arena->state->top - arena->base);
}

} // namespace hbafuzz

// ---- the global allocation functions -----------------------------------------------------------

namespace {

void* allocate(size_t n) {
    if (hbafuzz::gCurrent != nullptr) {
        return hbafuzz::gCurrent->allocate(n);
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateAligned(size_t n, std::align_val_t align) {
    size_t a = static_cast<size_t>(align);
    if (hbafuzz::gCurrent != nullptr) {
        if (a > hbafuzz::kAlign) {
            hbafuzz::fatal("alignment above 16 inside an arena", nullptr);
        }
        return hbafuzz::gCurrent->allocate(n);
    }
    void* p = nullptr;
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n == 0 ? 1 : n) != 0) {
        throw std::bad_alloc();
    }
    return p;
}

void release(void* p) {
    if (p == nullptr) {
        return;
    }
    if (hbafuzz::Arena* a = hbafuzz::owner(p)) {
        a->release(p);
        return;
    }
    std::free(p);
}

} // namespace

void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t n, std::align_val_t a) {
    return allocateAligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return allocateAligned(n, a);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(n, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(n, a);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
