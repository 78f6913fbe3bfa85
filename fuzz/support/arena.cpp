#include "fuzz/support/arena.h"

#include <sanitizer/asan_interface.h>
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
    void* base = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        fatal("cannot reserve address space", nullptr);
    }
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
    save(arena->saved, arena->base, size_t(arena->state->top - arena->base));
    saveSections(arena->sections);
    arena->hasSnapshot = true;
    gCurrent = current;
}

void restoreSnapshot(Arena* arena) {
    if (!arena->hasSnapshot) {
        fatal("restore without a snapshot", arena->base);
    }
    restore(arena->saved);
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
