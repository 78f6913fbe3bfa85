// A fault the object check must catch: floating-point arithmetic, whose
// state the kernel does not keep for the driver.
extern "C" unsigned negative_scale(unsigned value, unsigned percent) {
    double scaled = static_cast<double>(value) * percent / 100.0;
    return static_cast<unsigned>(scaled);
}
