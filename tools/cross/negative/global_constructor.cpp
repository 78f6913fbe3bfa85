// A fault the object check must catch: a global whose constructor would
// have to run before DriverEntry, which nothing in the kernel does.
struct NegativeCounter {
    NegativeCounter();
    unsigned value;
};

static volatile unsigned negativeSeed = 3;

NegativeCounter::NegativeCounter() : value(negativeSeed) {}

NegativeCounter negativeCounter;
