// A fault the image check must catch: a call to a kernel routine that the
// x64 kernel does not export. KeAcquireSpinLock is a macro over
// KeAcquireSpinLockRaiseToDpc there; declared as a routine of its own (as a
// hand-written declaration might), it links against an import list that
// names it, and the loader would refuse the image.
extern "C" __declspec(dllimport) void KeAcquireSpinLock(unsigned long long* SpinLock,
                                                        unsigned char* OldIrql);

unsigned long long negativeLock;

extern "C" unsigned char negative_take_lock(void) {
    unsigned char irql = 0;
    KeAcquireSpinLock(&negativeLock, &irql);
    return irql;
}
