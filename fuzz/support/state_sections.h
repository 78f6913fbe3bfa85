// Forced into every translation unit of the driver, the stand-in and the
// model in the fuzz build: their variables with static storage live in two
// sections of their own, so that a snapshot of a running world can save and
// restore them whole (arena.cpp) without touching the fuzzer's own state.
#pragma once
#if defined(__clang__)
#pragma clang section bss = "hba_state_bss" data = "hba_state_data"
#endif
